// The LV2 plug-in: the glue between LV2 and the processor. A model file chosen through a patch
// parameter is built on the host's worker and handed to the processor, which plays it; the mono and
// stereo variants differ only in their channel count. run() and work_response() are the audio
// thread: they never allocate, lock, wait or do I/O. Engines are built and destroyed in work(), or in
// restore() when the host offers no worker there.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include <ryk/load.h>

#include "float_environment.h"
#include "paths.h"
#include "ports.h"
#include "processor.h"

// A macro rather than a constant, so that the compiler can join it to literals such as "#model"
// below.
#define RYK_LV2_URI "https://ryk.dev/lv2/ryk"

namespace ryk::plugin {
namespace {

constexpr const char* model_parameter_uri = RYK_LV2_URI "#model";
using processor::Cabinet;
using processor::Engine;
using processor::LibraryFloatEnvironment;
using processor::Parameter;
using processor::piece_frames;
using processor::unusable_file_path;
constexpr const char* ir_parameter_uri = RYK_LV2_URI "#ir";
// The two name URIs are for reading: a patch:Get may ask for them and notifications carry them,
// but a patch:Set of either is ignored by read_messages().
constexpr const char* model_name_uri = RYK_LV2_URI "#model_name";
constexpr const char* ir_name_uri = RYK_LV2_URI "#ir_name";
// The longest path taken from a message is therefore 4095 bytes; one of 4096 is refused.
constexpr std::size_t max_path_bytes = 4096; // with its terminating zero

enum Port : uint32_t {
    CONTROL = control_port,
    NOTIFY = notify_port,
    LATENCY = latency_port,
    // In mono the input is at FIRST_AUDIO and the output at FIRST_AUDIO + 1; in stereo the inputs
    // are at + 0 and + 1, the outputs at + 2 and + 3.
    FIRST_AUDIO = first_audio_port, // inputs first, then outputs; the later parameters and meters after them
};

// Defaults of the control ports, for hosts that leave one unconnected.
constexpr float default_size = 1.0f;

// Without the host's map every id stays 0, which is no valid URID. Code that uses these ids tests
// the map for null first.
struct Uris {
    LV2_URID atom_path = 0;
    LV2_URID atom_string = 0;
    LV2_URID atom_urid = 0;
    LV2_URID atom_object = 0;
    // Blank is the older, deprecated type for objects, which some hosts still send; it is read in
    // the same way.
    LV2_URID atom_blank = 0;
    LV2_URID patch_set = 0;
    LV2_URID patch_get = 0;
    LV2_URID patch_property = 0;
    LV2_URID patch_value = 0;
    LV2_URID model = 0;
    LV2_URID ir = 0;
    LV2_URID model_name = 0;
    LV2_URID ir_name = 0;

    explicit Uris(const LV2_URID_Map* map)
    {
        if (map == nullptr)
            return;
        auto m = [map](const char* uri) { return map->map(map->handle, uri); };
        atom_path = m(LV2_ATOM__Path);
        atom_string = m(LV2_ATOM__String);
        atom_urid = m(LV2_ATOM__URID);
        atom_object = m(LV2_ATOM__Object);
        atom_blank = m(LV2_ATOM__Blank);
        patch_set = m(LV2_PATCH__Set);
        patch_get = m(LV2_PATCH__Get);
        patch_property = m(LV2_PATCH__property);
        patch_value = m(LV2_PATCH__value);
        model = m(model_parameter_uri);
        ir = m(ir_parameter_uri);
        model_name = m(model_name_uri);
        ir_name = m(ir_name_uri);
    }
};

// Messages to and from the worker, copied by the host. A build request carries its path after it;
// BUILD_IR builds a cabinet, normalised when `size` is 1; a refusal (a path too long to take) carries
// the first bytes of the path it refused.
enum class JobKind : uint32_t { BUILD, FREE, BUILD_IR, REFUSE, REFUSE_IR };
// Travels as raw bytes through the host's queue, so it must stay trivially copyable. The receiver
// copies it out with memcpy, and so needs no alignment from the host's buffer.
struct Job {
    JobKind kind;
    uint32_t generation;
    double size;
    int same_form_skips; // the form of the engine a size change would replace; -1: always swap
    int restored;        // scheduled by restore(): installed whatever was asked since
    Engine* engine;      // unused
    uint32_t path_bytes; // BUILD: with the terminating zero; REFUSE: of the whole refused path
};
// The start of a refused path that its message shows.
constexpr std::size_t refused_path_shown = 64;
// UNCHANGED answers a size change whose new engine has the same form as the one playing; work()
// has already destroyed that engine.
enum class ReplyKind : uint32_t { READY, UNCHANGED, FAILED, IR_READY, IR_FAILED };
// The pointers carry ownership from the worker to the audio thread, where work_response() puts
// them in a unique_ptr. At most one of them is set, and a failure sets neither.
struct Reply {
    ReplyKind kind;
    uint32_t generation;
    int restored;
    Engine* engine;
    Cabinet* cabinet;
};

const void* find_feature(const LV2_Feature* const* features, const char* uri)
{
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
        if (std::strcmp(features[i]->URI, uri) == 0)
            return features[i]->data;
    return nullptr;
}

// The path of the model in use, written by the audio thread and read by save(), which a host may
// call during run(): a sequence lock, so that the writer never waits and a reader retries a torn copy.
class SharedPath {
  public:
    // Called from run() and work_response(), which do not overlap, so there is one writer at a
    // time. A path beyond 4095 bytes is cut to fit.
    void write(const std::string& path)
    {
        const std::size_t length = std::min(path.size(), max_path_bytes - 1);
        sequence.fetch_add(1, std::memory_order_acq_rel); // odd: being written
        for (std::size_t i = 0; i < length; ++i)
            text[i].store(path[i], std::memory_order_relaxed);
        text[length].store('\0', std::memory_order_relaxed);
        sequence.fetch_add(1, std::memory_order_acq_rel);
    }
    // An odd count means a write is under way. If the count was 4 before copying and 5 or 6 after
    // it, the characters may mix two paths, so the copy is thrown away and made again.
    std::string read() const
    {
        std::string copy;
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            copy.clear();
            for (std::size_t i = 0; i < max_path_bytes; ++i) {
                const char c = text[i].load(std::memory_order_relaxed);
                if (c == '\0')
                    break;
                copy.push_back(c);
            }
            // Keeps the character loads above from being ordered after the second look at the
            // count; otherwise a torn copy could pass the test.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && sequence.load(std::memory_order_relaxed) == before)
                return copy;
        }
    }

  private:
    std::atomic<uint32_t> sequence{0};
    std::atomic<char> text[max_path_bytes] = {};
};

// A path from a message becomes a numbered request, schedule_latest() sends it to work(), which
// builds the engine, and work_response() offers the result to the processor. follow_installs()
// then notices the installation and begin_notifications() reports it. Cabinets take the same route
// with their own counters. What save() and restore() share with the audio thread goes through
// atomics and SharedPath.
class Plugin {
  public:
    Plugin(int channel_count, double rate, const LV2_Feature* const* features)
        : channels(channel_count), host_rate(rate),
          map(static_cast<const LV2_URID_Map*>(find_feature(features, LV2_URID__map))),
          schedule(static_cast<const LV2_Worker_Schedule*>(find_feature(features, LV2_WORKER__schedule))),
          map_path(static_cast<const LV2_State_Map_Path*>(find_feature(features, LV2_STATE__mapPath))), uris(map)
    {
        // Without the host's log feature the LV2 logger prints to standard error.
        lv2_log_logger_init(&logger, const_cast<LV2_URID_Map*>(map),
                            static_cast<LV2_Log_Log*>(const_cast<void*>(find_feature(features, LV2_LOG__log))));
        if (map != nullptr)
            lv2_atom_forge_init(&forge, const_cast<LV2_URID_Map*>(map));
        processor.prepare(rate, piece_frames, channel_count);
    }

    // Holds what restore() built but no run() has taken yet. Either pointer may be null, which
    // delete ignores.
    ~Plugin()
    {
        delete handoff.load();
        delete ir_handoff.load();
    }

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void connect(uint32_t port, void* data)
    {
        switch (port) {
        case CONTROL:
            control = static_cast<const LV2_Atom_Sequence*>(data);
            break;
        case NOTIFY:
            notify = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case LATENCY:
            latency_output = static_cast<float*>(data);
            break;
        default:
            // The audio tests run upwards: a stereo plug-in's FIRST_AUDIO + 2 fails the input test
            // and becomes output 2 - 2 = 0. A port that matches nothing is ignored.
            if (const int p = parameter_at(port, channels); p >= 0)
                controls[p] = static_cast<const float*>(data);
            else if (const int m = meter_at(port, channels); m >= 0)
                meter_outputs[m] = static_cast<float*>(data);
            else if (port >= FIRST_AUDIO && port < FIRST_AUDIO + static_cast<uint32_t>(channels))
                audio_in[port - FIRST_AUDIO] = static_cast<const float*>(data);
            else if (port >= FIRST_AUDIO && port < FIRST_AUDIO + 2u * static_cast<uint32_t>(channels))
                audio_out[port - FIRST_AUDIO - channels] = static_cast<float*>(data);
        }
    }

    // The order matters. Requests are gathered before they are scheduled, so that they leave in
    // the same block, and the installs are followed before the notifications are written, so that
    // a new model is reported in the block that installed it.
    void run(uint32_t frames)
    {
        // Held for the whole call, so that the audio is processed in the same floating-point
        // environment that build() uses for loading.
        const LibraryFloatEnvironment environment;
        // The exchange takes the engine and leaves null in one step, so it cannot be taken twice,
        // nor also be deleted by a restore() running at the same time.
        if (Engine* restored = handoff.exchange(nullptr))
            processor.offer_model(std::unique_ptr<Engine>(restored));
        if (Cabinet* restored = ir_handoff.exchange(nullptr))
            processor.offer_cabinet(std::unique_ptr<Cabinet>(restored));
        follow_size(); // first, so that a model asked for in this block is built at this size
        read_messages();
        follow_controls();
        schedule_latest();
        schedule_latest_ir();
        processor.process(audio_in, audio_out, static_cast<int>(frames));
        follow_installs();
        // Clears the pending flags it answers, so it has to follow everything in the block that
        // sets them.
        begin_notifications();
        schedule_collection();
        if (latency_output != nullptr)
            *latency_output = static_cast<float>(processor.latency());
        write_meters();
    }

    // Runs outside the audio thread, one message at a time. A message too short for its Job, or
    // for the path it announces, is rejected before anything is read from it.
    LV2_Worker_Status work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle, uint32_t size,
                           const void* data)
    {
        if (size < sizeof(Job))
            return LV2_WORKER_ERR_UNKNOWN;
        Job job;
        std::memcpy(&job, data, sizeof job);
        if (job.kind == JobKind::FREE) {
            // Cleared before collecting, so that run() can queue another job for garbage that
            // turns up while this one works.
            collection_scheduled.store(false);
            processor.collect();
            return LV2_WORKER_SUCCESS;
        }
        if (job.kind == JobKind::REFUSE || job.kind == JobKind::REFUSE_IR) {
            // The subtraction cannot wrap, because the size was checked against the Job above. The
            // precision limits the print to the bytes that were sent, which have no terminating
            // zero.
            const int shown = static_cast<int>(std::min<std::size_t>(size - sizeof(Job), refused_path_shown));
            lv2_log_error(&logger, "Failed to load %s %.*s...: a path of %u bytes, more than the limit of %zu\n",
                          job.kind == JobKind::REFUSE ? "model" : "impulse response", shown,
                          static_cast<const char*>(data) + sizeof(Job), job.path_bytes, max_path_bytes - 1);
            return LV2_WORKER_SUCCESS;
        }
        // A count of 0 would wrap in the path_bytes - 1 below, and the second test keeps the path
        // inside the message.
        if (job.path_bytes == 0 || size < sizeof(Job) + job.path_bytes)
            return LV2_WORKER_ERR_UNKNOWN;
        const std::string path(static_cast<const char*>(data) + sizeof(Job), job.path_bytes - 1);
        if (job.kind == JobKind::BUILD_IR) {
            Cabinet* built = build_cabinet(path, job.size == 1.0);
            const Reply reply{built != nullptr ? ReplyKind::IR_READY : ReplyKind::IR_FAILED, job.generation,
                              job.restored, nullptr, built};
            respond(handle, sizeof reply, &reply);
            return LV2_WORKER_SUCCESS;
        }
        // The reply starts out as FAILED and becomes READY only if build() gave an engine.
        Reply reply{ReplyKind::FAILED, job.generation, job.restored, build(path, job.size), nullptr};
        if (reply.engine != nullptr) {
            reply.kind = ReplyKind::READY;
            // A knob moved from 0.6 to 0.7 may select the form already playing, say 2. Then form()
            // equals same_form_skips and the new engine is dropped here, on the worker, because
            // the audio thread may not free it. With -1 the engine is always handed over.
            if (job.same_form_skips >= 0 && reply.engine->form() == job.same_form_skips) {
                delete reply.engine;
                reply = Reply{ReplyKind::UNCHANGED, job.generation, job.restored, nullptr, nullptr};
            }
        }
        respond(handle, sizeof reply, &reply);
        return LV2_WORKER_SUCCESS;
    }

    // Runs in the audio thread's context. It therefore passes pointers on and copies paths into
    // fixed buffers, but frees nothing itself.
    LV2_Worker_Status work_response(uint32_t size, const void* data)
    {
        if (size != sizeof(Reply))
            return LV2_WORKER_ERR_UNKNOWN;
        Reply reply;
        std::memcpy(&reply, data, sizeof reply);
        if (reply.kind == ReplyKind::IR_READY || reply.kind == ReplyKind::IR_FAILED) {
            // A job from restore() did not go through schedule_latest_ir(), so its answer must not
            // release the slot that an ordinary request may still hold.
            if (reply.restored == 0)
                ir_in_flight = false;
            if (reply.kind == ReplyKind::IR_READY) {
                // Recorded before the processor takes the cabinet, so that a save made in between
                // already holds the new path.
                ir_in_use.write(reply.cabinet->path());
                processor.offer_cabinet(std::unique_ptr<Cabinet>(reply.cabinet));
            } else {
                ir_notify_pending = true; // the path still in use
            }
            // A request that came while this one was being built has been waiting for the slot,
            // and goes out now.
            schedule_latest_ir();
            return LV2_WORKER_SUCCESS;
        }
        if (reply.restored == 0)
            in_flight = false;
        // Restored jobs carry generation 0, which is also the counter's first value, so the number
        // alone could mistake one for the latest request. A stale answer, say 3 when 4 is asked
        // for, does not report the model as settled or failed, since request 4 is still to come.
        const bool latest = reply.restored == 0 && reply.generation == generation;
        switch (reply.kind) {
        // A stale engine is offered too, and plays until the newer one replaces it.
        case ReplyKind::READY:
            path_in_use.write(reply.engine->path()); // what a save from now on should hold
            processor.offer_model(std::unique_ptr<Engine>(reply.engine));
            if (latest || reply.restored != 0)
                processor.model_settled();
            if (latest)
                path_pending = false;
            break;
        // Only size changes can end here, and they are asked for while no path is pending, so
        // path_pending needs no reset.
        case ReplyKind::UNCHANGED:
            if (latest)
                processor.model_settled();
            break;
        case ReplyKind::FAILED:
            notify_pending = true; // the path still in use
            if (latest || reply.restored != 0)
                processor.model_failed();
            if (latest)
                path_pending = false;
            break;
        default:
            break;
        }
        // in_flight must be cleared by now, or the newest request would stay behind until the next
        // block.
        schedule_latest();
        return LV2_WORKER_SUCCESS;
    }

    // May run at the same time as run(), so it reads the shared copies of the paths and leaves the
    // processor alone.
    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle, const LV2_Feature* const* features)
    {
        if (map == nullptr)
            return LV2_STATE_SUCCESS;
        // The mapper passed to this call comes before the one from instantiation; with neither,
        // the path is stored as it is.
        const auto* mapper = static_cast<const LV2_State_Map_Path*>(find_feature(features, LV2_STATE__mapPath));
        if (mapper == nullptr)
            mapper = map_path;
        LV2_State_Status status = LV2_STATE_SUCCESS;
        for (const auto& [key, shared] : {std::pair{uris.model, &path_in_use}, std::pair{uris.ir, &ir_in_use}}) {
            const std::string path = shared->read();
            // An empty slot stores nothing, and restore() then finds no value under that key.
            if (path.empty())
                continue;
            char* abstract = mapper != nullptr ? mapper->abstract_path(mapper->handle, path.c_str()) : nullptr;
            const char* stored = abstract != nullptr ? abstract : path.c_str();
            // The stored size counts the terminating zero.
            const LV2_State_Status stored_status = store(handle, key, stored, std::strlen(stored) + 1, uris.atom_path,
                                                         LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
            // Only after the store call, because `stored` may point into this string.
            free_state_path(features, abstract);
            // One failure does not stop the other path from being stored, but it is what the host
            // gets told.
            if (stored_status != LV2_STATE_SUCCESS)
                status = stored_status;
        }
        return status;
    }

    // A missing file is logged and still counts as success, and a state without a model leaves the
    // current one playing.
    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                             const LV2_Feature* const* features)
    {
        // Without a worker schedule_collection() never sends a job, so the engines and cabinets
        // the processor let go are freed here.
        if (schedule == nullptr)
            processor.collect();
        if (map == nullptr)
            return LV2_STATE_SUCCESS;
        // Comes before the model because the early returns below would otherwise skip the cabinet.
        restore_ir(retrieve, handle, features);
        const std::string path = stored_path(retrieve, handle, uris.model, features);
        if (path.empty())
            return LV2_STATE_SUCCESS;

        std::error_code error;
        // The overload with an error code does not throw; a path that cannot be examined simply
        // counts as missing.
        if (!std::filesystem::is_regular_file(path, error)) {
            lv2_log_error(&logger, "Model file not found: %s\n", path.c_str());
            return LV2_STATE_SUCCESS;
        }
        // The knob's last value as run() saw it, or 1.0 if no block has run yet.
        const double size_now = restored_size.load();
        const auto* restore_worker =
            static_cast<const LV2_Worker_Schedule*>(find_feature(features, LV2_WORKER__schedule));
        // This must be the worker given to restore() itself; the one from instantiation is meant
        // for run(). With it the engine returns through work_response(), without it through
        // `handoff`.
        if (restore_worker != nullptr) {
            std::string job = build_job(path.c_str(), path.size(), size_now, -1, 0, 1);
            restore_worker->schedule_work(restore_worker->handle, static_cast<uint32_t>(job.size()), job.data());
        } else if (Engine* engine = build(path, size_now)) {
            // If an earlier restore's engine was never picked up, the exchange returns it and it
            // is deleted here; otherwise this deletes null.
            delete handoff.exchange(engine);
        }
        return LV2_STATE_SUCCESS;
    }

  private:
    // The absolute path saved under `key`, or "" when the state holds none.
    std::string stored_path(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, LV2_URID key,
                            const LV2_Feature* const* features)
    {
        std::size_t size = 0;
        uint32_t type = 0;
        uint32_t flags = 0;
        const void* value = retrieve(handle, key, &size, &type, &flags);
        // A value of another type, or an empty one, is treated as if nothing had been saved.
        if (value == nullptr || type != uris.atom_path || size == 0)
            return {};
        // Bounded by the stored size, in case the value has no terminating zero.
        const std::string stored(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
        const auto* mapper = static_cast<const LV2_State_Map_Path*>(find_feature(features, LV2_STATE__mapPath));
        if (mapper == nullptr)
            mapper = map_path;
        char* absolute = mapper != nullptr ? mapper->absolute_path(mapper->handle, stored.c_str()) : nullptr;
        const std::string path = absolute != nullptr ? absolute : stored;
        // Both results are std::string copies by now, so the host's string can go.
        free_state_path(features, absolute);
        return path;
    }

    // The cabinet saved with the session, built as its model is (a missing file is logged).
    void restore_ir(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, const LV2_Feature* const* features)
    {
        const std::string path = stored_path(retrieve, handle, uris.ir, features);
        if (path.empty())
            return;
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            lv2_log_error(&logger, "Impulse response file not found: %s\n", path.c_str());
            return;
        }
        // The switch as run() last saw it. If it has changed by the time the cabinet is installed,
        // follow_controls() loads the cabinet again.
        const bool normalise = restored_ir_normalise.load();
        const auto* restore_worker =
            static_cast<const LV2_Worker_Schedule*>(find_feature(features, LV2_WORKER__schedule));
        if (restore_worker != nullptr) {
            std::string job = build_job(path.c_str(), path.size(), normalise ? 1.0 : 0.0, -1, 0, 1, JobKind::BUILD_IR);
            restore_worker->schedule_work(restore_worker->handle, static_cast<uint32_t>(job.size()), job.data());
        } else if (Cabinet* built = build_cabinet(path, normalise)) {
            delete ir_handoff.exchange(built);
        }
    }

    // The caller owns the result. On failure the reason is logged and null returned, so no
    // exception from the loader leaves this function.
    Cabinet* build_cabinet(const std::string& path, bool normalise)
    {
        const std::string unusable = unusable_file_path(path);
        if (!unusable.empty()) {
            lv2_log_error(&logger, "Failed to load impulse response %s: %s\n", path.c_str(), unusable.c_str());
            return nullptr;
        }
        const LibraryFloatEnvironment environment;
        try {
            return new Cabinet(path, host_rate, channels, normalise, piece_frames);
        } catch (const std::exception& e) {
            lv2_log_error(&logger, "Failed to load impulse response %s: %s\n", path.c_str(), e.what());
        } catch (...) {
            lv2_log_error(&logger, "Failed to load impulse response %s\n", path.c_str());
        }
        return nullptr;
    }
    // Loads run their warm-up in the library's floating-point environment too, whatever the
    // worker's thread was given, so that the state they leave is the one render's leaves.
    Engine* build(const std::string& path, double size)
    {
        // Tested before the constructor runs, so that an unusable path gets its own message.
        const std::string unusable = unusable_file_path(path);
        if (!unusable.empty()) {
            lv2_log_error(&logger, "Failed to load model %s: %s\n", path.c_str(), unusable.c_str());
            return nullptr;
        }
        const LibraryFloatEnvironment environment;
        try {
            // What the library says while it loads goes to the host's log as notes, which is
            // allowed because build() never runs on the audio thread.
            const LogSink sink = [this](const std::string& line) { lv2_log_note(&logger, "%s\n", line.c_str()); };
            return new Engine(path, host_rate, channels, size, sink);
        } catch (const std::exception& e) {
            lv2_log_error(&logger, "Failed to load model %s\n", model_file_failure(path, e).c_str());
        } catch (...) {
            lv2_log_error(&logger, "Failed to load model %s\n", path.c_str());
        }
        return nullptr;
    }

    // Not on the audio thread: a build request in a fresh buffer.
    static std::string build_job(const char* path, std::size_t length, double size, int same_form_skips,
                                 uint32_t generation, int restored, JobKind kind = JobKind::BUILD)
    {
        // The layout work() expects: the Job, then the path, then a zero. A path of 10 bytes gives
        // path_bytes 11 and a message of sizeof(Job) + 11.
        const Job job{kind, generation, size, same_form_skips, restored, nullptr, static_cast<uint32_t>(length + 1)};
        std::string bytes(reinterpret_cast<const char*>(&job), sizeof job);
        bytes.append(path, length);
        bytes.push_back('\0');
        return bytes;
    }

    // A string from the host's mapper has to go back to the allocator it came from: through
    // freePath when the host offers it, otherwise through free(). Null, from a missing mapper, is
    // ignored.
    void free_state_path(const LV2_Feature* const* features, char* path)
    {
        if (path == nullptr)
            return;
        const auto* freer = static_cast<const LV2_State_Free_Path*>(find_feature(features, LV2_STATE__freePath));
        if (freer != nullptr)
            freer->free_path(freer->handle, path);
        else
            std::free(path);
    }

    float control_value(Parameter p) const
    {
        // An unconnected port, an infinity or a NaN gives the parameter's fallback from the
        // processor's table, so callers get a finite port value or that default.
        const float* value = controls[static_cast<int>(p)];
        return value != nullptr && std::isfinite(*value) ? *value : processor::info(p).fallback;
    }

    void write_meters()
    {
        // The order must match the indices of meter_at(), because connect() stores the outputs by
        // them.
        const float values[processor::meter_count] = {processor.input_level(), processor.output_level(),
                                                      static_cast<float>(processor.status())};
        for (int m = 0; m < processor::meter_count; ++m)
            if (meter_outputs[m] != nullptr)
                *meter_outputs[m] = values[m];
    }

    // Writes one patch:Set event into the sequence that begin_notifications() has opened, so it
    // must be called between that function's head and its pop.
    void forge_set(LV2_URID property, LV2_URID type, const char* text)
    {
        const auto length = static_cast<uint32_t>(std::strlen(text));
        LV2_Atom_Forge_Frame object;
        // Frame 0 puts the event at the start of the block.
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &object, 0, uris.patch_set);
        lv2_atom_forge_key(&forge, uris.patch_property);
        lv2_atom_forge_urid(&forge, property);
        lv2_atom_forge_key(&forge, uris.patch_value);
        if (type == uris.atom_path)
            lv2_atom_forge_path(&forge, text, length);
        else
            lv2_atom_forge_string(&forge, text, length);
        lv2_atom_forge_pop(&forge, &object);
    }

    void begin_notifications()
    {
        if (notify == nullptr)
            return;
        // Without a map the forge was never set up, so an empty sequence is written by hand: its
        // size covers the body's header alone.
        if (map == nullptr) {
            notify->atom.size = sizeof(LV2_Atom_Sequence_Body);
            notify->atom.type = 0;
            return;
        }
        // On entry the host's atom.size is the capacity of the buffer. It has to be read now,
        // because writing the sequence head replaces it with the size of the content.
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(notify), notify->atom.size);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        if (notify_pending) {
            notify_pending = false;
            const Engine* current = processor.model();
            // An empty path tells the UI that no model is loaded. After a failed load this sends
            // the path that still plays, which puts the display back.
            forge_set(uris.model, uris.atom_path, current != nullptr ? current->path().c_str() : "");
            forge_set(uris.model_name, uris.atom_string, current != nullptr ? current->name().c_str() : "");
        }
        if (ir_notify_pending) {
            ir_notify_pending = false;
            const Cabinet* cabinet = processor.cabinet();
            forge_set(uris.ir, uris.atom_path, cabinet != nullptr ? cabinet->path().c_str() : "");
            forge_set(uris.ir_name, uris.atom_string, cabinet != nullptr ? cabinet->name().c_str() : "");
        }
        lv2_atom_forge_pop(&forge, &frame);
    }

    void read_messages()
    {
        if (control == nullptr || map == nullptr)
            return;
        LV2_ATOM_SEQUENCE_FOREACH(control, event)
        {
            if (event->body.type != uris.atom_object && event->body.type != uris.atom_blank)
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get(object, uris.patch_property, &property, uris.patch_value, &value, 0);
            // A missing property, or one that is not a URID, gives key 0.
            const LV2_URID key = property != nullptr && property->type == uris.atom_urid
                                     ? reinterpret_cast<const LV2_Atom_URID*>(property)->body
                                     : 0;
            // A message without any property concerns both files: the UI's opening patch:Get is
            // one, and sets both flags below.
            const bool about_model = property == nullptr || key == uris.model || key == uris.model_name;
            const bool about_ir = property == nullptr || key == uris.ir || key == uris.ir_name;
            if (object->body.otype == uris.patch_get) {
                // Or-ed in, so that a question about one file does not cancel an answer already
                // due. The answer goes out at the end of this same block.
                notify_pending |= about_model;
                ir_notify_pending |= about_ir;
            } else if (object->body.otype == uris.patch_set && property != nullptr &&
                       (key == uris.model || key == uris.ir) && value != nullptr &&
                       (value->type == uris.atom_path || value->type == uris.atom_string)) {
                const char* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
                // Bounded by the atom's size, since the text may lack its terminating zero.
                const std::size_t length = strnlen(text, value->size);
                // An empty path is ignored. Of several in one block the last wins, because each
                // overwrites the wanted path before anything is scheduled.
                if (length > 0 && length < max_path_bytes) {
                    if (key == uris.model)
                        request_path(text, length);
                    else
                        request_ir(text, length);
                } else if (length >= max_path_bytes) {
                    refuse_path(text, length, key == uris.model);
                }
            }
        }
    }

    // Expects a length below max_path_bytes, and copies into a fixed buffer so that the audio
    // thread does not allocate.
    void request_path(const char* path, std::size_t length)
    {
        std::memcpy(wanted_path, path, length);
        wanted_path[length] = '\0';
        wanted_size = requested_size;
        // A file that was asked for must replace the current one even when both have the same
        // form.
        same_form_skips = -1;
        // While this is set, follow_size() changes the size of the pending request and does not
        // ask for the old model again.
        path_pending = true;
        ++generation;
    }

    // A path too long to take: the worker says so (this thread may not log), and the host hears
    // that the path in use stays.
    void refuse_path(const char* path, std::size_t length, bool model)
    {
        (model ? notify_pending : ir_notify_pending) = true;
        if (schedule == nullptr)
            return;
        const Job job{
            model ? JobKind::REFUSE : JobKind::REFUSE_IR, 0, 0.0, -1, 0, nullptr, static_cast<uint32_t>(length)};
        // On the stack, as the audio thread may not allocate. Copying a fixed 64 bytes stays
        // inside the path, because a refused one has at least 4096.
        alignas(Job) char bytes[sizeof(Job) + refused_path_shown];
        std::memcpy(bytes, &job, sizeof job);
        std::memcpy(bytes + sizeof job, path, refused_path_shown);
        schedule->schedule_work(schedule->handle, sizeof bytes, bytes);
    }

    // The size knob: a request for the path in use, or a new size for the one pending.
    void follow_size()
    {
        const float size = std::clamp(control_value(Parameter::size), 0.0f, 1.0f);
        restored_size.store(size);
        // The exact comparison makes a resting knob cost nothing; each new value counts as one
        // request.
        if (size != requested_size) {
            requested_size = size;
            if (path_pending) {
                wanted_size = size;
                // The new number makes a build already running at the old size stale, so another
                // one follows it.
                ++generation;
            } else if (const Engine* current = processor.model(); current != nullptr && current->has_sizes()) {
                // A model without sizes is left alone. The current form goes along, so that the
                // worker can drop a rebuild that would change nothing.
                request_current(size, current->form());
            }
        }
    }

    // A broken engine's rebuild, and the processor's parameters from the control ports.
    void follow_controls()
    {
        const Engine* current = processor.model();
        // The flag stops a request in every block while the rebuild is under way, and is cleared
        // by the next install. If a new path is pending, its engine will replace the broken one
        // anyway.
        if (current != nullptr && current->broken() && !rebuild_requested && !path_pending) {
            rebuild_requested = true;
            // With -1, because the replacement has the same form as the broken engine and must
            // still be swapped in.
            request_current(current->size(), -1);
        }
        for (int i = 0; i < processor::parameter_count; ++i) {
            const Parameter p = processor::parameters[i].id;
            processor.set(p, control_value(p));
        }
        // The cabinet is normalised when it is loaded: one that differs from the switch, once nothing
        // else is on its way, is loaded again (once per cabinet and setting, should that fail).
        ir_normalise = control_value(Parameter::ir_normalise) > 0.5f;
        restored_ir_normalise.store(ir_normalise);
        const Cabinet* cabinet = processor.cabinet();
        // One number for the cabinet and the switch together: after 3 installs it is 7 with the
        // switch on and 6 with it off. A reload that failed as 7 is not tried again until the
        // switch moves or another cabinet is installed.
        const unsigned attempt = 2 * processor.cabinet_installs() + (ir_normalise ? 1 : 0);
        if (cabinet != nullptr && cabinet->normalised() != ir_normalise && !ir_in_flight &&
            ir_generation == ir_scheduled_generation && attempt != renormalised_attempt &&
            cabinet->path().size() < max_path_bytes) {
            renormalised_attempt = attempt;
            request_ir(cabinet->path().c_str(), cabinet->path().size());
        }
    }

    void request_ir(const char* path, std::size_t length)
    {
        // The caller has checked that the length is below max_path_bytes. The normalise switch is
        // not recorded here; schedule_latest_ir() takes its value when the job is sent.
        std::memcpy(wanted_ir, path, length);
        wanted_ir[length] = '\0';
        ++ir_generation;
    }

    void schedule_latest_ir()
    {
        // One cabinet build runs at a time. Without a worker, requests stay where they are.
        if (schedule == nullptr || ir_in_flight || ir_generation == ir_scheduled_generation)
            return;
        const std::size_t length = std::strlen(wanted_ir);
        const Job job{JobKind::BUILD_IR,
                      ir_generation,
                      ir_normalise ? 1.0 : 0.0,
                      -1,
                      0,
                      nullptr,
                      static_cast<uint32_t>(length + 1)};
        std::memcpy(ir_job_bytes, &job, sizeof job);
        std::memcpy(ir_job_bytes + sizeof job, wanted_ir, length + 1);
        // If the host's queue is full, nothing is marked as sent and the next block tries again.
        if (schedule->schedule_work(schedule->handle, static_cast<uint32_t>(sizeof job + length + 1), ir_job_bytes) ==
            LV2_WORKER_SUCCESS) {
            ir_in_flight = true;
            ir_scheduled_generation = ir_generation;
        }
    }

    // What the processor took from its mailbox since the last block: the path saved and notified.
    void follow_installs()
    {
        // The counter shows an install even when the new cabinet has the same path as the old one.
        if (processor.cabinet_installs() != notified_cabinets) {
            notified_cabinets = processor.cabinet_installs();
            ir_in_use.write(processor.cabinet()->path());
            ir_notify_pending = true;
        }
        // Returns early, so anything that must happen in every block belongs above this line.
        if (processor.model_installs() == notified_models)
            return;
        notified_models = processor.model_installs();
        // For an engine that came through `handoff` this is the first time its path is recorded;
        // one from the worker was recorded in work_response().
        path_in_use.write(processor.model()->path());
        rebuild_requested = false;
        notify_pending = true;
    }

    // The engines the processor let go are freed on the worker.
    void schedule_collection()
    {
        if (schedule == nullptr || collection_scheduled.load() || !processor.has_garbage())
            return;
        const Job job{JobKind::FREE, 0, 0.0, -1, 0, nullptr, 0};
        // Set before scheduling, because the worker may start at once and clear it. Set
        // afterwards, it would stay true with no job left, and nothing more would be collected.
        collection_scheduled.store(true);
        if (schedule->schedule_work(schedule->handle, sizeof job, &job) != LV2_WORKER_SUCCESS)
            collection_scheduled.store(false);
    }

    // The processor must have a model, which both callers check.
    void request_current(double size, int form)
    {
        const std::string& path = processor.model()->path();
        // restore() takes paths of any length, so the one in use may not fit the buffer; such a
        // model is not rebuilt.
        if (path.size() >= max_path_bytes)
            return;
        std::memcpy(wanted_path, path.c_str(), path.size() + 1);
        wanted_size = size;
        same_form_skips = form;
        ++generation;
    }

    void schedule_latest()
    {
        // One build at a time. If requests 5, 6 and 7 arrive while 4 is being built, the
        // generation is 7 when 4 returns, and 7 alone is sent.
        if (schedule == nullptr || in_flight || generation == scheduled_generation)
            return;
        const std::size_t length = std::strlen(wanted_path);
        const Job job{
            JobKind::BUILD, generation, wanted_size, same_form_skips, 0, nullptr, static_cast<uint32_t>(length + 1)};
        std::memcpy(job_bytes, &job, sizeof job);
        std::memcpy(job_bytes + sizeof job, wanted_path, length + 1);
        // A refused job leaves the counters as they were, so run() tries again in the next block.
        if (schedule->schedule_work(schedule->handle, static_cast<uint32_t>(sizeof job + length + 1), job_bytes) ==
            LV2_WORKER_SUCCESS) {
            in_flight = true;
            scheduled_generation = generation;
            processor.model_loading();
        }
    }

    const int channels;
    const double host_rate;
    // Declared before `uris`, which is initialised from it.
    const LV2_URID_Map* map;
    const LV2_Worker_Schedule* schedule;
    const LV2_State_Map_Path* map_path;
    const Uris uris;
    LV2_Log_Logger logger{};
    LV2_Atom_Forge forge{};

    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    // Null means unconnected, for the controls, the meters and the latency alike.
    const float* controls[processor::parameter_count] = {};
    float* meter_outputs[processor::meter_count] = {};
    float* latency_output = nullptr;
    const float* audio_in[2] = {};
    float* audio_out[2] = {};

    processor::Processor processor;

    // Audio-thread state.
    unsigned notified_models = 0; // the processor's installs whose paths were saved and notified
    unsigned notified_cabinets = 0;
    bool notify_pending = false;
    bool ir_notify_pending = false;
    bool rebuild_requested = false;

    // What is asked for: generation counts requests, so that what arrives while one is being built
    // collapses into the latest.
    char wanted_path[max_path_bytes] = {};
    // The size the next build will use, while requested_size is the knob's last value.
    double wanted_size = default_size;
    int same_form_skips = -1;
    bool path_pending = false;
    float requested_size = default_size;
    uint32_t generation = 0;
    uint32_t scheduled_generation = 0;
    bool in_flight = false;
    // A member rather than a local, which keeps more than 4 KB off the audio thread's stack.
    alignas(Job) char job_bytes[sizeof(Job) + max_path_bytes] = {};

    // The cabinet asked for, as the model (its latest request wins).
    char wanted_ir[max_path_bytes] = {};
    bool ir_normalise = true;
    unsigned renormalised_attempt = 0; // see follow_controls()
    uint32_t ir_generation = 0;
    uint32_t ir_scheduled_generation = 0;
    bool ir_in_flight = false;
    alignas(Job) char ir_job_bytes[sizeof(Job) + max_path_bytes] = {};

    SharedPath path_in_use;
    SharedPath ir_in_use;
    std::atomic<bool> restored_ir_normalise{true};
    std::atomic<Cabinet*> ir_handoff{nullptr}; // built by restore() without a worker
    std::atomic<double> restored_size{default_size};
    std::atomic<Engine*> handoff{nullptr}; // built by restore() without a worker
    // Set by run() and cleared by the worker, so at most one collection job is waiting.
    std::atomic<bool> collection_scheduled{false};
};

Plugin* self(LV2_Handle handle)
{
    return static_cast<Plugin*>(handle);
}

// The host calls this through a plain function pointer, so the channel count is fixed per
// descriptor as a template argument. Exceptions must not cross the C interface; a null handle
// reports the failure.
template <int channel_count>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
{
    try {
        return new Plugin(channel_count, rate, features);
    } catch (...) {
        return nullptr;
    }
}

void connect_port(LV2_Handle handle, uint32_t port, void* data)
{
    self(handle)->connect(port, data);
}
// Nothing to do: the constructor has already prepared the processor.
void activate(LV2_Handle) {}
void run(LV2_Handle handle, uint32_t frames)
{
    self(handle)->run(frames);
}
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle handle)
{
    delete self(handle);
}

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle respond_handle,
                       uint32_t size, const void* data)
{
    try {
        return self(handle)->work(respond, respond_handle, size, data);
    } catch (...) {
        // Copying the path or collecting may throw, and the host's C code could not handle that.
        return LV2_WORKER_ERR_UNKNOWN;
    }
}

LV2_Worker_Status work_response(LV2_Handle handle, uint32_t size, const void* data)
{
    return self(handle)->work_response(size, data);
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features)
{
    try {
        return self(handle)->save(store, state, features);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features)
{
    try {
        return self(handle)->restore(retrieve, state, features);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

const void* extension_data(const char* uri)
{
    // The null stands for end_run, which is optional. Both interfaces are static, because the host
    // keeps the pointers.
    static const LV2_Worker_Interface worker{work, work_response, nullptr};
    static const LV2_State_Interface state{save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0)
        return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    return nullptr;
}

// The position is the index the host asks for: 0 is mono and 1 is stereo. The bound in
// lv2_descriptor() must grow with this table.
const LV2_Descriptor descriptors[] = {
    {RYK_LV2_URI "#mono", instantiate<1>, connect_port, activate, run, deactivate, cleanup, extension_data},
    {RYK_LV2_URI "#stereo", instantiate<2>, connect_port, activate, run, deactivate, cleanup, extension_data},
};

} // namespace
} // namespace ryk::plugin

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index < 2 ? &ryk::plugin::descriptors[index] : nullptr;
}
