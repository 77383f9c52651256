/*
 * Drives one LV2 plug-in instance through lilv, doing in turn on the calling thread what a real
 * host spreads over audio and worker threads. A call such as set_model() forges patch messages
 * into the control buffer and runs an empty block; run() then empties that buffer, reads what the
 * plug-in wrote to the notify buffer and gives the worker its turn. Jobs and responses pass
 * through two fixed queues in Shared, which the plug-in reaches through the handles in its
 * features. The lilv world and the URID table serve the whole process, while port values and
 * logged lines belong to one host.
 */
#include "lv2_host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "test_support.h"

namespace ryk::test {
namespace {

constexpr const char* model_parameter = "https://ryk.dev/lv2/ryk#model";
constexpr const char* ir_parameter = "https://ryk.dev/lv2/ryk#ir";
constexpr std::size_t atom_capacity = 16384;
constexpr std::size_t job_capacity = 1 << 16;

// One world for the process: loading the LV2 schemas and the bundle is the slow part.
LilvWorld* world()
{
    // Made on first use and not freed, so plug-in and port pointers taken from it last as long as
    // the process. LV2_PATH is read in this one load, so changing it later does not affect hosts
    // made afterwards.
    static LilvWorld* w = [] {
        LilvWorld* made = lilv_world_new();
        lilv_world_load_all(made);
        return made;
    }();
    return w;
}

// Numbers URIs from 1 in the order they are first mapped, because LV2 keeps 0 for "no id". A URI's
// name sits at names[id - 1], so both containers must grow together under the one lock.
class UridTable {
  public:
    LV2_URID map(const char* uri)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // emplace() leaves an existing entry alone, so a URI mapped again keeps its id. With two
        // names stored, a new URI gets 3 and its name goes to names[2].
        auto [it, added] = ids.emplace(uri, static_cast<LV2_URID>(names.size() + 1));
        if (added)
            names.push_back(uri);
        return it->second;
    }
    const char* unmap(LV2_URID id)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return id >= 1 && id <= names.size() ? names[id - 1].c_str() : nullptr;
    }

  private:
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> names;
};

UridTable& urids()
{
    static UridTable table;
    return table;
}

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri)
{
    return urids().map(uri);
}
const char* unmap_uri(LV2_URID_Unmap_Handle, LV2_URID id)
{
    return urids().unmap(id);
}

// The ids the host itself compares with on every block, mapped once: a lookup builds a string.
struct KnownUrids {
    LV2_URID sequence = urids().map(LV2_ATOM__Sequence);
    LV2_URID object = urids().map(LV2_ATOM__Object);
    LV2_URID path = urids().map(LV2_ATOM__Path);
    LV2_URID float_type = urids().map(LV2_ATOM__Float);
    LV2_URID patch_set = urids().map(LV2_PATCH__Set);
    LV2_URID patch_value = urids().map(LV2_PATCH__value);
    LV2_URID error = urids().map(LV2_LOG__Error);
    LV2_URID note = urids().map(LV2_LOG__Note);
};

const KnownUrids& known()
{
    static const KnownUrids ids;
    return ids;
}

// A fixed store of messages, so that scheduling from the audio side allocates nothing.
struct MessageQueue {
    // Messages lie end to end without headers; a reader finds where one starts by adding up the
    // sizes before it.
    std::vector<char> bytes = std::vector<char>(job_capacity);
    std::vector<uint32_t> sizes = std::vector<uint32_t>(256);
    std::size_t used = 0;
    std::size_t count = 0;

    bool push(uint32_t size, const void* data)
    {
        // A message is taken whole or refused, and a refusal leaves the queue as it was. With
        // 65000 of the 65536 bytes used, 536 more fit but 537 do not; a 257th message is refused
        // whatever its size.
        if (used + size > bytes.size() || count == sizes.size())
            return false;
        std::memcpy(bytes.data() + used, data, size);
        used += size;
        sizes[count++] = size;
        return true;
    }
};

} // namespace

// What the plug-in holds pointers to. The feature members point at their neighbours in the same
// struct, so it must stay at one address: it is built in place on the heap and must not be copied
// or moved.
struct Lv2Host::Shared {
    LV2_URID_Map map{nullptr, map_uri};
    LV2_URID_Unmap unmap{nullptr, unmap_uri};
    LV2_Log_Log log{};
    LV2_Worker_Schedule schedule{};
    LV2_Feature map_feature{LV2_URID__map, &map};
    LV2_Feature unmap_feature{LV2_URID__unmap, &unmap};
    LV2_Feature log_feature{LV2_LOG__log, &log};
    LV2_Feature schedule_feature{LV2_WORKER__schedule, &schedule};
    std::vector<const LV2_Feature*> features;
    MessageQueue jobs;
    MessageQueue responses;
    std::vector<std::string>* errors = nullptr;
    std::vector<std::string>* notes = nullptr;
    // Atoms must start on 8-byte boundaries, which a plain byte array does not promise.
    alignas(8) uint8_t control[atom_capacity] = {};
    alignas(8) uint8_t notify[atom_capacity] = {};
    LV2_Atom_Forge forge{};
};

namespace {

int log_vprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args)
{
    auto* shared = static_cast<Lv2Host::Shared*>(handle);
    char line[8192];
    // Text beyond 8191 characters is cut, yet n is the length of the full message, as printf-style
    // callers expect. Of the log types only errors and notes are kept below.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (type == known().error)
        shared->errors->push_back(text);
    else if (type == known().note)
        shared->notes->push_back(text);
    return n;
}

int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = log_vprintf(handle, type, format, args);
    va_end(args);
    return n;
}

LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
{
    // Only copies the job; do_work() runs it later. A full queue comes back to the plug-in as an
    // error instead of growing the buffer.
    return static_cast<Lv2Host::Shared*>(handle)->jobs.push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    // The handle here is the responses queue that do_work() passes to work(), not Shared as in
    // schedule_work().
    return static_cast<MessageQueue*>(handle)->push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// The size means two things. For a buffer the plug-in writes, it is the room after the atom
// header; for one it reads, it is the content, and the bare size of the sequence body means no
// events.
void reset_sequence(uint8_t* buffer, uint32_t capacity_for_plugin)
{
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer);
    sequence->atom.size = capacity_for_plugin;
    sequence->atom.type = known().sequence;
    sequence->body.unit = 0;
    sequence->body.pad = 0;
}

// Fills a control sequence with patch messages about the model: a patch:Get when `paths` is empty,
// else a patch:Set for each path, all at frame 0.
void forge_messages(LV2_Atom_Forge& forge, uint8_t* buffer, const std::vector<std::string>& paths,
                    const char* property = model_parameter)
{
    lv2_atom_forge_set_buffer(&forge, buffer, atom_capacity);
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    // An empty list still takes one pass, which writes the Get; paths[i] is read only when there
    // are paths.
    const std::size_t count = std::max<std::size_t>(paths.size(), 1);
    for (std::size_t i = 0; i < count; ++i) {
        lv2_atom_forge_frame_time(&forge, 0);
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object(&forge, &object, 0, paths.empty() ? urids().map(LV2_PATCH__Get) : known().patch_set);
        lv2_atom_forge_key(&forge, urids().map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, urids().map(property));
        if (!paths.empty()) {
            lv2_atom_forge_key(&forge, known().patch_value);
            lv2_atom_forge_path(&forge, paths[i].c_str(), static_cast<uint32_t>(paths[i].size()));
        }
        // Popping closes the object before the next event starts, and the sequence is popped last.
        // A frame left open would make later writes count towards its size.
        lv2_atom_forge_pop(&forge, &object);
    }
    lv2_atom_forge_pop(&forge, &sequence);
}

const void* port_value(const char* symbol, void* user_data, uint32_t* size, uint32_t* type)
{
    // Shared by lilv's state saving and set_control(): user_data pairs the plug-in with its port
    // values. The result points into the host's vector, and null means there is no such symbol.
    auto* host = static_cast<std::pair<const LilvPlugin*, std::vector<float>*>*>(user_data);
    LilvNode* name = lilv_new_string(world(), symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(host->first, name);
    lilv_node_free(name);
    if (port == nullptr)
        return nullptr;
    *size = sizeof(float);
    *type = known().float_type;
    return &(*host->second)[lilv_port_get_index(host->first, port)];
}

void set_port_value(const char* symbol, void* user_data, const void* value, uint32_t size, uint32_t type)
{
    // Values that are not floats and unknown symbols are passed over silently, so a state that
    // holds some still restores its other values.
    if (size != sizeof(float) || type != known().float_type)
        return;
    auto* host = static_cast<std::pair<const LilvPlugin*, std::vector<float>*>*>(user_data);
    LilvNode* name = lilv_new_string(world(), symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(host->first, name);
    lilv_node_free(name);
    if (port != nullptr)
        std::memcpy(&(*host->second)[lilv_port_get_index(host->first, port)], value, sizeof(float));
}

} // namespace

Lv2Host::Lv2Host(const std::string& plugin_uri, double sample_rate, HostFeatures offered)
    : shared(std::make_unique<Shared>()), counting(offered.count_allocations && NoAllocationScope::available())
{
    // The handles are the address of Shared itself, so these can be filled only once it exists.
    shared->log = LV2_Log_Log{shared.get(), log_printf, log_vprintf};
    shared->schedule = LV2_Worker_Schedule{shared.get(), schedule_work};
    shared->errors = &error_lines;
    shared->notes = &note_lines;
    if (offered.map)
        shared->features.insert(shared->features.end(), {&shared->map_feature, &shared->unmap_feature});
    shared->features.push_back(&shared->log_feature);
    if (offered.worker)
        shared->features.push_back(&shared->schedule_feature);
    // LV2 feature lists end with a null pointer, so nothing may be added after this.
    shared->features.push_back(nullptr);
    // The host's own forge uses the map directly and works even when the map feature is not
    // offered to the plug-in.
    lv2_atom_forge_init(&shared->forge, &shared->map);

    LilvNode* uri = lilv_new_uri(world(), plugin_uri.c_str());
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), uri);
    lilv_node_free(uri);
    if (plugin == nullptr)
        throw std::runtime_error("plug-in not found (is LV2_PATH set?): " + plugin_uri);
    instance = lilv_plugin_instantiate(plugin, sample_rate, shared->features.data());
    if (instance == nullptr)
        throw std::runtime_error("instantiation failed: " + plugin_uri);
    // Null when the plug-in has no worker interface; do_work() then returns at once.
    worker =
        static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));

    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    // Sized once, before any port is connected: the plug-in keeps the addresses of these elements,
    // and a later resize would leave it with dangling pointers.
    control_values.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    LilvNode* audio = lilv_new_uri(world(), LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world(), LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(world(), LV2_CORE__InputPort);
    LilvNode* atom = lilv_new_uri(world(), LV2_ATOM__AtomPort);
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const bool is_input = lilv_port_is_a(plugin, port, input);
        if (lilv_port_is_a(plugin, port, audio)) {
            (is_input ? audio_in_ports : audio_out_ports).push_back(i);
        } else if (lilv_port_is_a(plugin, port, control)) {
            // lilv reports a port without a default as NaN, which must not reach the plug-in as a
            // control value.
            control_values[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            lilv_instance_connect_port(instance, i, &control_values[i]);
            if (!is_input && std::string(lilv_node_as_string(lilv_port_get_symbol(plugin, port))) == "latency")
                latency_port = i;
        } else if (lilv_port_is_a(plugin, port, atom)) {
            lilv_instance_connect_port(instance, i, is_input ? shared->control : shared->notify);
        }
    }
    for (LilvNode* n : {audio, control, input, atom})
        lilv_node_free(n);
    // run() uses this one count to index both port lists, so the plug-in needs at least as many
    // audio outputs as inputs.
    channel_count = static_cast<int>(audio_in_ports.size());
    reset_sequence(shared->control, sizeof(LV2_Atom_Sequence_Body));
    lilv_instance_activate(instance);
}

Lv2Host::~Lv2Host()
{
    lilv_instance_deactivate(instance);
    do_work(); // engines handed back for destruction, and what their responses scheduled
    // Responses may schedule further jobs, so this repeats until none are left. The worker test
    // matters: without a worker do_work() empties nothing and the loop would not end.
    while (worker != nullptr && shared->jobs.count > 0)
        do_work();
    // Last, because work() and work_response() above still use the instance's handle.
    lilv_instance_free(instance);
}

void Lv2Host::set_control(const std::string& symbol, float value)
{
    uint32_t size = 0;
    uint32_t type = 0;
    std::pair<const LilvPlugin*, std::vector<float>*> host{plugin, &control_values};
    // The lookup comes first because set_port_value() says nothing about an unknown symbol. The
    // plug-in sees the new value in the next run().
    if (port_value(symbol.c_str(), &host, &size, &type) == nullptr)
        throw std::runtime_error("no port " + symbol);
    set_port_value(symbol.c_str(), &host, &value, sizeof value, known().float_type);
}

float Lv2Host::latency() const
{
    // Holds what the plug-in wrote in its latest run(); before the first one it is still the value
    // set at connection.
    return control_values[latency_port];
}

float Lv2Host::control(const std::string& symbol) const
{
    LilvNode* name = lilv_new_string(world(), symbol.c_str());
    const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, name);
    lilv_node_free(name);
    if (port == nullptr)
        throw std::runtime_error("no port " + symbol);
    return control_values[lilv_port_get_index(plugin, port)];
}

void Lv2Host::set_ir(const std::string& path)
{
    forge_messages(shared->forge, shared->control, {path}, ir_parameter);
    cycle();
}

const std::string& Lv2Host::notified_value(const std::string& property) const
{
    // Gives the returned reference something that outlives the call when the property is absent;
    // find() also avoids adding an entry.
    static const std::string none;
    const auto it = notified_values.find(property);
    return it != notified_values.end() ? it->second : none;
}

void Lv2Host::set_model(const std::string& path)
{
    set_models({path});
}

void Lv2Host::set_models(const std::vector<std::string>& paths)
{
    // An empty list sends a patch:Get, just as request_model() does.
    forge_messages(shared->forge, shared->control, paths);
    cycle();
}

void Lv2Host::request_model()
{
    forge_messages(shared->forge, shared->control, {});
    cycle();
}

bool Lv2Host::take_notification()
{
    // Reading clears the flag, so several notifications between two calls count as one.
    const bool was = notified;
    notified = false;
    return was;
}

void Lv2Host::run(const float* const* in, float* const* out, int frames)
{
    for (int c = 0; c < channel_count; ++c) {
        // Buffers may differ from block to block, so they are connected each time. cycle() passes
        // null with 0 frames, when there are no samples to touch.
        lilv_instance_connect_port(instance, audio_in_ports[c], in != nullptr ? const_cast<float*>(in[c]) : nullptr);
        lilv_instance_connect_port(instance, audio_out_ports[c], out != nullptr ? out[c] : nullptr);
    }
    // The plug-in replaces this size with that of what it wrote, so the full room, 16384 - 8 =
    // 16376 bytes, is given back before each block.
    reset_sequence(shared->notify, atom_capacity - sizeof(LV2_Atom));
    {
        // The braces end the watch before read_notifications(), which builds strings on the heap.
        std::unique_ptr<NoAllocationScope> scope;
        if (counting)
            scope = std::make_unique<NoAllocationScope>();
        lilv_instance_run(instance, static_cast<uint32_t>(frames));
        if (scope)
            allocations += scope->count();
    }
    // Emptied after the block so that each message is delivered once; otherwise the next run()
    // would send it again.
    reset_sequence(shared->control, sizeof(LV2_Atom_Sequence_Body));
    // Comes before the worker's turn, so a notification that follows from a response is picked up
    // only after a later run().
    read_notifications();
    do_work();
}

void Lv2Host::do_work()
{
    if (worker == nullptr)
        return;
    MessageQueue& jobs = shared->jobs;
    MessageQueue& responses = shared->responses;
    // Jobs are copied out and the queue cleared before any runs. What work_response() schedules
    // then lands in an empty queue and waits for the next call; clearing at the end would lose it.
    const std::vector<char> pending(jobs.bytes.begin(), jobs.bytes.begin() + static_cast<long>(jobs.used));
    const std::vector<uint32_t> sizes(jobs.sizes.begin(), jobs.sizes.begin() + static_cast<long>(jobs.count));
    jobs.used = jobs.count = 0;
    std::size_t at = 0;
    for (uint32_t size : sizes) {
        worker->work(lilv_instance_get_handle(instance), respond, &responses, size, pending.data() + at);
        ++jobs_done;
        at += size;
    }
    // The responses are the audio side again.
    std::unique_ptr<NoAllocationScope> scope;
    // Opened only now, so allocations made in work() are not counted.
    if (counting)
        scope = std::make_unique<NoAllocationScope>();
    at = 0;
    for (std::size_t i = 0; i < responses.count; ++i) {
        worker->work_response(lilv_instance_get_handle(instance), responses.sizes[i], responses.bytes.data() + at);
        at += responses.sizes[i];
    }
    // Cleared only after the loop, since the responses are read in place.
    responses.used = responses.count = 0;
    if (scope)
        allocations += scope->count();
}

void Lv2Host::read_notifications()
{
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(shared->notify);
    if (sequence->atom.type != known().sequence)
        return;
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event)
    {
        if (event->body.type != known().object)
            continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (object->body.otype != known().patch_set)
            continue;
        const LV2_Atom* value = nullptr;
        const LV2_Atom* property = nullptr;
        // A key that is not found leaves its pointer null, hence the check below; the final 0 ends
        // the argument list.
        lv2_atom_object_get(object, known().patch_value, &value, urids().map(LV2_PATCH__property), &property, 0);
        if (value == nullptr || property == nullptr || property->type != urids().map(LV2_ATOM__URID))
            continue;
        const std::string key = urids().unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
        // The bodies of atom strings and paths include their terminating null, so they can be read
        // as C strings.
        const std::string text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
        notified_values[key] = text;
        // Other properties, such as the impulse response, reach only notified_values and do not
        // set the flag.
        if (key == model_parameter && value->type == known().path) {
            last_notified = text;
            notified = true;
        }
    }
}

std::vector<std::vector<float>> Lv2Host::process(const std::vector<std::vector<float>>& input,
                                                 const std::vector<int>& pattern)
{
    const std::size_t length = input.at(0).size();
    std::vector<std::vector<float>> output(static_cast<std::size_t>(channel_count), std::vector<float>(length));
    std::vector<const float*> in(static_cast<std::size_t>(channel_count));
    std::vector<float*> out(static_cast<std::size_t>(channel_count));
    std::size_t done = 0;
    // With 150 frames and a pattern of {64, 32} the blocks are 64, 32 and the remaining 54. The
    // pattern needs at least one positive size, or done would never reach length.
    for (std::size_t block = 0; done < length; ++block) {
        const auto frames =
            std::min<std::size_t>(static_cast<std::size_t>(pattern[block % pattern.size()]), length - done);
        for (int c = 0; c < channel_count; ++c) {
            // Input channels are reused when there are too few: one signal feeds both sides of a
            // stereo plug-in.
            in[c] = input[static_cast<std::size_t>(c) % input.size()].data() + done;
            out[c] = output[c].data() + done;
        }
        run(in.data(), out.data(), static_cast<int>(frames));
        done += frames;
    }
    return output;
}

std::string Lv2Host::save_state()
{
    std::pair<const LilvPlugin*, std::vector<float>*> host{plugin, &control_values};
    // lilv asks port_value() for the control values and the plug-in itself for the rest of its
    // state.
    LilvState* state = lilv_state_new_from_instance(plugin, instance, &shared->map, nullptr, nullptr, nullptr, nullptr,
                                                    port_value, &host, 0, shared->features.data());
    char* text = lilv_state_to_string(world(), &shared->map, &shared->unmap, state, "urn:ryk:test-state", nullptr);
    std::string result = text != nullptr ? text : "";
    std::free(text);
    lilv_state_free(state);
    return result;
}

void Lv2Host::restore_state(const std::string& text)
{
    LilvState* state = lilv_state_new_from_string(world(), &shared->map, text.c_str());
    if (state == nullptr)
        throw std::runtime_error("unreadable state");
    std::pair<const LilvPlugin*, std::vector<float>*> host{plugin, &control_values};
    // Writes the port values straight into control_values, and the features let the plug-in
    // schedule work, so both are in place for the first cycle().
    lilv_state_restore(state, instance, set_port_value, &host, 0, shared->features.data());
    lilv_state_free(state);
    cycle(); // what restore() scheduled
    cycle(); // its notification
}

void Lv2Host::load_preset(const std::string& uri)
{
    LilvNode* node = lilv_new_uri(world(), uri.c_str());
    // Reads the preset's own data into the world; without it the state lookup below would lack the
    // content. The world is shared, so it stays loaded for later hosts.
    lilv_world_load_resource(world(), node);
    LilvState* state = lilv_state_new_from_world(world(), &shared->map, node);
    lilv_node_free(node);
    if (state == nullptr)
        throw std::runtime_error("no preset " + uri);
    std::pair<const LilvPlugin*, std::vector<float>*> host{plugin, &control_values};
    lilv_state_restore(state, instance, set_port_value, &host, 0, shared->features.data());
    lilv_state_free(state);
    cycle(); // what restore() scheduled
    cycle(); // its notification
}

} // namespace ryk::test
