// The VST3, CLAP and JACK glue: the processor behind the DISTRHO Plugin Framework. Parameters come
// from the processor's table (inputs in its order, then the meters and the status as outputs); the
// model and the impulse response are file-path states. Files are loaded on the thread that sets the
// state (the host's main thread) or on the glue's worker thread (size and normalisation changes,
// freeing), never in run(), which only reads atomics and calls the processor.
#include "DistrhoPlugin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <ryk/load.h>
#include <ryk/version.h>

#include "float_environment.h"
#include "paths.h"
#include "processor.h"
#include "startup.h"
#include "units.h"

namespace ryk::dpf {

// Function-local static: the record is made on the first call, and every later call returns the
// same object by reference, so what a caller stores in it before a plugin is constructed is what
// that constructor loads.
StartupFiles& startup_files()
{
    static StartupFiles files;
    return files;
}

} // namespace ryk::dpf

START_NAMESPACE_DISTRHO

namespace {

using ryk::processor::Cabinet;
using ryk::processor::Engine;
using ryk::processor::LibraryFloatEnvironment;
using ryk::processor::unusable_file_path;
using Knob = ryk::processor::Parameter;
using ryk::processor::meter_count;
using ryk::processor::parameter_count;
using ryk::processor::piece_frames;

constexpr int channel_count = DISTRHO_PLUGIN_NUM_OUTPUTS;
constexpr uint32_t status_index = parameter_count + static_cast<uint32_t>(ryk::processor::Meter::status);
// Two more outputs for the window, after the processor's meters: the latency and the processor's cost.
constexpr uint32_t latency_index = parameter_count + meter_count;
// With parameter_count inputs first and meter_count meters after them, these two indices minus
// parameter_count give slots meter_count and meter_count + 1 of the outputs array. run() writes
// those slots as the literals 3 and 4, which holds only while meter_count is 3.
constexpr uint32_t cost_index = latency_index + 1;
constexpr int output_count = meter_count + 2;
enum StateIndex : uint32_t { model_state, ir_state, state_count };
constexpr const char* model_key = "model";
constexpr const char* ir_key = "ir";

// What the glue's threads tell run(): the processor's status flags belong to the audio thread.
enum class StatusEvent : int { none, loading, settled, failed };

// Loading and audio meet without a lock. A finished model or cabinet is handed over through the
// processor's offer calls, status news goes to run() through status_event, and meter values come
// back through outputs. The mutex serialises the loading threads among themselves; run() must
// never take it, because a build can hold it for as long as a file takes to load.
class RykPlugin : public Plugin {
  public:
    RykPlugin() : Plugin(parameter_count + output_count, 0, state_count)
    {
        // Comes before the start-up loads, so that the processor already has its rate, piece size
        // and channel count when a model or cabinet is offered to it.
        processor.prepare(getSampleRate(), piece_frames, channel_count);
        const ryk::dpf::StartupFiles& startup = ryk::dpf::startup_files();
        if (!startup.model.empty())
            load_model(startup.model);
        if (!startup.ir.empty())
            load_ir(startup.ir);
        // Slots 0 and 1 are the input and output levels in dB. Their zero initial value would read
        // as 0 dB until the first block, so they start at the meter floor.
        for (int m = 0; m < 2; ++m)
            outputs[m].store(ryk::processor::meter_floor_db);
        // Started last: work() reads the processor and the paths, which are set up by now.
        worker = std::thread([this] { work(); });
    }

    ~RykPlugin() override
    {
        {
            // Set under the mutex so that the worker cannot miss it between testing the flag and
            // starting to wait. The inner scope releases the lock before join(); holding it there
            // would deadlock, since the worker needs it to leave its wait.
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }

  protected:
    const char* getLabel() const override { return channel_count == 1 ? "ryk_mono" : "ryk"; }
    const char* getDescription() const override
    {
        return "Neural-network models of amplifiers and pedals, with a gate, a tone stack and a cabinet.";
    }
    const char* getMaker() const override { return "ryk"; }
    const char* getHomePage() const override { return "https://ryk.dev"; }
    const char* getLicense() const override { return "MIT"; }
    uint32_t getVersion() const override { return d_version(RYK_VERSION_MAJOR, RYK_VERSION_MINOR, RYK_VERSION_PATCH); }
    // The last character differs between the mono and stereo builds, so a host can tell the two
    // apart when both are installed.
    int64_t getUniqueId() const override { return d_cconst('r', 'y', 'k', channel_count == 1 ? 'm' : 's'); }

    void initParameter(uint32_t index, Parameter& parameter) override
    {
        // The index falls in one of three ranges: inputs, then meters, then latency and cost. The
        // last range is tested before the meters, because its indices lie past the end of the
        // meter table.
        if (index < parameter_count) {
            const ryk::processor::ParameterInfo& p = ryk::processor::parameters[index];
            parameter.hints = kParameterIsAutomatable;
            if (p.kind == ryk::processor::Kind::toggle)
                parameter.hints |= kParameterIsBoolean | kParameterIsInteger;
            parameter.name = p.name;
            parameter.symbol = p.symbol;
            parameter.unit = ryk::dpf::unit_label(p.unit);
            if (p.comment != nullptr)
                parameter.description = p.comment;
            parameter.ranges = ParameterRanges(p.fallback, p.minimum, p.maximum);
            return;
        }
        if (index >= latency_index) {
            parameter.hints = kParameterIsOutput;
            parameter.name = index == latency_index ? "Latency" : "Cost";
            parameter.symbol = index == latency_index ? "latency" : "cost";
            parameter.unit = index == latency_index ? "samples" : "%";
            parameter.description = index == latency_index
                                        ? "Samples by which the output lags the input."
                                        : "The processor's time as a share of the block's duration, smoothed.";
            parameter.ranges = ParameterRanges(0.0f, 0.0f, index == latency_index ? 65536.0f : 1000.0f);
            return;
        }
        const ryk::processor::MeterInfo& m = ryk::processor::meters[index - parameter_count];
        parameter.hints = kParameterIsOutput;
        parameter.name = m.name;
        parameter.symbol = m.symbol;
        parameter.unit = ryk::dpf::unit_label(m.unit);
        parameter.description = m.comment;
        parameter.ranges = ParameterRanges(m.minimum, m.minimum, m.maximum);
        // The status is a whole number that indexes status_labels, so value i is shown as label i
        // and the host is restricted to those values.
        if (index == status_index) {
            parameter.hints |= kParameterIsInteger;
            constexpr int labels = static_cast<int>(std::size(ryk::processor::status_labels));
            parameter.enumValues.count = labels;
            parameter.enumValues.restrictedMode = true;
            parameter.enumValues.values = new ParameterEnumerationValue[labels];
            for (int i = 0; i < labels; ++i)
                parameter.enumValues.values[i] =
                    ParameterEnumerationValue(static_cast<float>(i), ryk::processor::status_labels[i]);
        }
    }

    void initState(uint32_t index, State& state) override
    {
        state.hints = kStateIsFilenamePath;
        state.key = index == model_state ? model_key : ir_key;
        state.label = index == model_state ? "Model" : "Impulse response";
        state.defaultValue = "";
    }

    float getParameterValue(uint32_t index) const override
    {
        if (index < parameter_count)
            return processor.get(static_cast<Knob>(index));
        // Relaxed order is enough: each output is a number on its own, and no other data is read
        // on the strength of it.
        return outputs[index - parameter_count].load(std::memory_order_relaxed);
    }

    void setParameterValue(uint32_t index, float value) override
    {
        // Writes to output parameters are ignored. Changing the size or the normalisation only
        // stores the value here; the worker compares it with the last one tried and does the
        // rebuilding.
        if (index < parameter_count)
            processor.set(static_cast<Knob>(index), value);
    }

    String getState(const char* key) const override
    {
        // The worker can assign either path during a rebuild, so the string is built under the
        // lock. Any key other than the model's gets the impulse response's path.
        const std::lock_guard<std::mutex> lock(mutex);
        return String(std::strcmp(key, model_key) == 0 ? model_path.c_str() : ir_path.c_str());
    }

    void setState(const char* key, const char* value) override
    {
        // An empty value is the states' default. It leaves what is loaded in place rather than
        // unloading it.
        if (value == nullptr || value[0] == '\0')
            return;
        if (std::strcmp(key, model_key) == 0)
            load_model(value);
        else if (std::strcmp(key, ir_key) == 0)
            load_ir(value);
    }

    void sampleRateChanged(double rate) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        processor.prepare(rate, piece_frames, channel_count);
        // The model and the impulse response are both built for one sample rate, so both are built
        // again from the paths that last loaded. The model keeps the last size tried; if the knob
        // has moved since, the worker picks that up afterwards. With no model loaded the path is
        // empty and the call returns at once.
        rebuild_locked(model_path, built_size);
        if (!ir_path.empty())
            build_ir_locked(ir_path);
    }

    void run(const float** inputs, float** outs, uint32_t frames) override
    {
        const LibraryFloatEnvironment environment;
        // The exchange takes the event and clears it in one step, so each is acted on once. Only
        // the newest is kept: if loading and settled are both stored between two blocks, this
        // block sees settled alone.
        switch (static_cast<StatusEvent>(status_event.exchange(static_cast<int>(StatusEvent::none)))) {
        case StatusEvent::loading:
            processor.model_loading();
            break;
        case StatusEvent::settled:
            processor.model_settled();
            break;
        case StatusEvent::failed:
            processor.model_failed();
            break;
        case StatusEvent::none:
            break;
        }
        // Two clock reads per block: the cost the window shows, smoothed over about a second.
        const auto started = std::chrono::steady_clock::now();
        processor.process(inputs, outs, static_cast<int>(frames));
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // An empty block has no duration to divide by. The weight is the block's length in
        // seconds, capped at 1 so that a longer block cannot overshoot. For example, 480 frames at
        // 48000 Hz last 0.01 s; if they took 0.002 s the block's cost is 20 %, and a smoothed
        // value of 10 moves to 10 + 0.01 * (20 - 10) = 10.1.
        if (frames > 0) {
            const double block = frames / getSampleRate();
            const double weight = std::min(1.0, block);
            cost = cost + weight * (100.0 * spent / block - cost);
        }
        const uint32_t latency = static_cast<uint32_t>(processor.latency());
        // The host is told only of changes. The record starts at 0, so a processor that never has
        // latency never causes a call.
        if (latency != reported_latency) {
            reported_latency = latency;
            setLatency(latency);
        }
        outputs[0].store(processor.input_level(), std::memory_order_relaxed);
        outputs[1].store(processor.output_level(), std::memory_order_relaxed);
        outputs[2].store(static_cast<float>(processor.status()), std::memory_order_relaxed);
        outputs[3].store(static_cast<float>(latency), std::memory_order_relaxed);
        outputs[4].store(static_cast<float>(cost), std::memory_order_relaxed);
    }

  private:
    void load_model(const std::string& path)
    {
        // The mutex is not recursive: the functions ending in _locked expect it held and must not
        // call load_model() or load_ir().
        const std::lock_guard<std::mutex> lock(mutex);
        rebuild_locked(path, processor.get(Knob::size));
    }

    void load_ir(const std::string& path)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        build_ir_locked(path);
    }

    // Builds and offers the model; the path saved is the one of the last model that loaded.
    void rebuild_locked(const std::string& path, double size)
    {
        if (path.empty())
            return;
        processor.collect();
        // Recorded before the attempt because the worker rebuilds whenever the knob differs from
        // it; a size that fails would otherwise be tried again at every poll.
        built_size = size; // tried once, whatever comes of it
        status_event.store(static_cast<int>(StatusEvent::loading));
        if (const std::string unusable = unusable_file_path(path); !unusable.empty()) {
            std::fprintf(stderr, "ryk: Failed to load model %s: %s\n", path.c_str(), unusable.c_str());
            status_event.store(static_cast<int>(StatusEvent::failed));
            return;
        }
        const LibraryFloatEnvironment environment;
        try {
            const ryk::LogSink sink = [](const std::string& line) { std::fprintf(stderr, "ryk: %s\n", line.c_str()); };
            auto engine = std::make_unique<Engine>(path, getSampleRate(), channel_count, size, sink);
            model_has_sizes = engine->has_sizes();
            // Reached only when the engine was built, so a failed load leaves the earlier path for
            // getState() and for later rebuilds. The argument may be model_path itself, in which
            // case this assigns it to itself.
            model_path = path;
            processor.offer_model(std::move(engine));
            // Stored after the offer, so a block that reads settled runs when the new model has
            // already been handed over.
            status_event.store(static_cast<int>(StatusEvent::settled));
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ryk: Failed to load model %s\n", ryk::model_file_failure(path, e).c_str());
        }
        status_event.store(static_cast<int>(StatusEvent::failed));
    }

    void build_ir_locked(const std::string& path)
    {
        // Works as rebuild_locked() does, except that it sends no status event: a failure shows
        // only on standard error, and ir_path keeps the last file that loaded.
        processor.collect();
        const bool normalise = processor.get(Knob::ir_normalise) > 0.5f;
        ir_normalised = normalise; // tried once, whatever comes of it
        if (const std::string unusable = unusable_file_path(path); !unusable.empty()) {
            std::fprintf(stderr, "ryk: Failed to load impulse response %s: %s\n", path.c_str(), unusable.c_str());
            return;
        }
        const LibraryFloatEnvironment environment;
        try {
            processor.offer_cabinet(
                std::make_unique<Cabinet>(path, getSampleRate(), channel_count, normalise, piece_frames));
            ir_path = path;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ryk: Failed to load impulse response %s: %s\n", path.c_str(), e.what());
        }
    }

    // The worker: what a knob asks to be built again, and the freeing of what the audio thread let go.
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // The wait releases the mutex, which lets other threads load or read the paths between
            // polls. Knob changes send no notification, so they are noticed by the timeout, within
            // about 20 ms; an early wake-up merely polls sooner.
            wake.wait_for(lock, std::chrono::milliseconds(20));
            if (stopping)
                break;
            const double size = processor.get(Knob::size);
            // A model without sizes is left alone however the knob moves, as rebuilding it would
            // give the same form.
            if (!model_path.empty() && model_has_sizes && size != built_size)
                rebuild_locked(model_path, size);
            const bool normalise = processor.get(Knob::ir_normalise) > 0.5f;
            if (!ir_path.empty() && normalise != ir_normalised)
                build_ir_locked(ir_path);
            if (processor.has_garbage())
                processor.collect();
        }
    }

    ryk::processor::Processor processor;
    std::atomic<int> status_event{static_cast<int>(StatusEvent::none)};
    std::atomic<float> outputs[output_count] = {};
    uint32_t reported_latency = 0; // audio thread
    double cost = 0.0;             // audio thread: percent

    // Off the audio thread, under the mutex.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::string model_path;
    std::string ir_path;
    // The size last tried, which after a failed build is not the size of the model still in use.
    // ir_normalised has the same meaning for the impulse response.
    double built_size = 1.0;
    bool model_has_sizes = false;
    bool ir_normalised = true;
    std::thread worker;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RykPlugin)
};

} // namespace

Plugin* createPlugin()
{
    return new RykPlugin();
}

END_NAMESPACE_DISTRHO
