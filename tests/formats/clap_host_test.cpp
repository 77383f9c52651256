// ryk.clap in a small host of ours on the CLAP headers (the framework's copy): it opens the module
// through clap_entry, makes the plug-in, offers the host extensions the framework asks for
// (params, latency, thread-check), loads the state, sends parameter events, processes blocks and
// reads the parameters back as a host shows them. Checked as the VST3 host checks its format.
#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/plugin-factory.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "format_rows.h"
#include "lv2_host.h"
#include "parameters.h"
#include "test_support.h"

namespace ryk::test {
namespace {

// Drives the CLAP modules from a single thread as a host would, and checks what they play, show
// and save. open_module loads a module and returns its entry; ClapPlugin makes one instance from
// the entry's factory, queues parameter events and passes them on with flush or the next block.
// The usual order is construct, load a state, set parameters, then process, which activates the
// plug-in at its first call. Output is compared with the LV2 plug-in's or with another instance's,
// in places bit for bit.
const clap_plugin_entry_t* open_module(int channels)
{
    // The entry's init must succeed before its factory may be asked for. The library stays open
    // after this returns, because the entry and all that comes from it live inside it.
    const auto open = [](const std::string& path) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error(dlerror());
        const auto* found = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
        if (found == nullptr || !found->init(path.c_str()))
            throw std::runtime_error("no clap_entry in " + path);
        return found;
    };
    // Static locals, so each module is opened and initialised once for the whole program. The
    // first call opens both whatever its argument: if the mono module cannot be loaded, the stereo
    // tests fail too.
    static const clap_plugin_entry_t* stereo = open(module_path("RYK_TEST_CLAP_MODULE", RYK_CLAP_MODULE));
    static const clap_plugin_entry_t* mono = open(module_path("RYK_TEST_CLAP_MONO_MODULE", RYK_CLAP_MONO_MODULE));
    return channels == 1 ? mono : stereo;
}

// Owns one plug-in instance and plays the host for it. The instance keeps the address of the host
// member, and host_data points back to this object, so the object must stay where it is while the
// plug-in lives.
class ClapPlugin {
  public:
    explicit ClapPlugin(double sample_rate, int channel_count = 2) : channels(channel_count), rate(sample_rate)
    {
        // Set before create_plugin, because the plug-in may call the host back during creation or
        // init, and the callbacks find this object through host_data.
        host.host_data = this;
        const auto* factory =
            static_cast<const clap_plugin_factory_t*>(open_module(channels)->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) != 1)
            throw std::runtime_error("the module offers no single plug-in");
        descriptor = factory->get_plugin_descriptor(factory, 0);
        plugin = factory->create_plugin(factory, &host, descriptor->id);
        if (plugin == nullptr || !plugin->init(plugin))
            throw std::runtime_error("the plug-in did not initialise");
        // CLAP forbids get_extension before init, so the queries come after it. The pointers
        // belong to the plug-in and need no release.
        params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        ports = static_cast<const clap_plugin_audio_ports_t*>(plugin->get_extension(plugin, CLAP_EXT_AUDIO_PORTS));
        if (params == nullptr || state == nullptr || ports == nullptr)
            throw std::runtime_error("the plug-in lacks params, state or audio-ports");
    }
    ~ClapPlugin()
    {
        // CLAP requires stop_processing, then deactivate, then destroy. An instance that has not
        // processed a block was not activated and goes straight to destroy.
        if (active) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
        }
        plugin->destroy(plugin);
    }
    // A copy would destroy the same plug-in twice, and its host_data would still point to the
    // original.
    ClapPlugin(const ClapPlugin&) = delete;
    ClapPlugin& operator=(const ClapPlugin&) = delete;

    // The parameter's id and information, by the name hosts show; false when there is none.
    bool find(const std::string& name, clap_param_info_t& info) const
    {
        // info serves as the scratch buffer of the search: after a false return it may hold the
        // last parameter looked at, so callers must check the result before using it.
        for (uint32_t i = 0; i < params->count(plugin); ++i)
            if (params->get_info(plugin, i, &info) && name == info.name)
                return true;
        return false;
    }
    std::string shown(const std::string& name) const
    {
        // Fetches the value and has the plug-in format it, as a host's display does. Failures come
        // back as text, so a comparison in a test fails with a readable message.
        clap_param_info_t info{};
        double value = 0.0;
        char text[256] = {};
        if (!find(name, info) || !params->get_value(plugin, info.id, &value) ||
            !params->value_to_text(plugin, info.id, value, text, sizeof text))
            return "(no " + name + " parameter)";
        return text;
    }

    void load(const std::string& bytes)
    {
        // The cursor lives on this stack frame, which is enough because the plug-in reads the
        // stream within state->load.
        struct Reader {
            const std::string* bytes;
            std::size_t at = 0;
        } reader{&bytes};
        clap_istream_t stream{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                                  auto* r = static_cast<Reader*>(s->ctx);
                                  // Hands out at most what is left and returns 0 at the end, which
                                  // CLAP takes as the end of the stream. A state of 100 bytes read
                                  // in pieces of 64 gives 64, 36 and 0.
                                  const std::size_t n = std::min<std::size_t>(size, r->bytes->size() - r->at);
                                  std::memcpy(buffer, r->bytes->data() + r->at, n);
                                  r->at += n;
                                  return static_cast<int64_t>(n);
                              }};
        ASSERT_TRUE(state->load(plugin, &stream));
    }
    std::string save() const
    {
        std::string bytes;
        clap_ostream_t stream{&bytes, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                                  // Takes all the bytes offered and says so; a smaller return
                                  // value would tell the plug-in to write the rest again.
                                  static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
                                  return static_cast<int64_t>(size);
                              }};
        EXPECT_TRUE(state->save(plugin, &stream));
        return bytes;
    }

    // Sent with the first block processed from now on, at its first frame.
    void set(const std::string& name, double value)
    {
        clap_param_info_t info{};
        ASSERT_TRUE(find(name, info)) << name;
        clap_event_param_value_t event{};
        event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        event.param_id = info.id;
        // The cookie is the plug-in's own pointer from get_info, handed back so that it can find
        // the parameter quickly.
        event.cookie = info.cookie;
        // -1 is CLAP's wildcard: the value applies to the whole plug-in, not to one note, port,
        // channel or key.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = value;
        pending.push_back(event);
    }

    // Parameter events through params.flush, as hosts send them while the plug-in does not process.
    void flush()
    {
        const clap_input_events_t in_events = events_of(pending);
        // Accepts each event the plug-in sends and drops it; returning false would signal a full
        // queue.
        const clap_output_events_t out_events{
            nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
        params->flush(plugin, &in_events, &out_events);
        // Cleared after the call, since in_events reads this very list, and so that process does
        // not deliver the same events again.
        pending.clear();
    }

    // Plays the input in blocks whose sizes cycle through plan: 100 frames with {64, 32} give 64,
    // 32 and 4. Each size must lie between 1 and 512, the range announced at activation, and a 0
    // would never advance. The input needs one or two channels of equal length. The plug-in keeps
    // its state between calls, so a second call continues the first.
    Channels process(const Channels& input, const std::vector<int>& plan, std::size_t* allocations = nullptr)
    {
        // Activation waits for the first block, so that states and flushed parameters can reach
        // the plug-in while it is still inactive.
        if (!active) {
            EXPECT_TRUE(plugin->activate(plugin, rate, 1, 512));
            EXPECT_TRUE(plugin->start_processing(plugin));
            active = true;
        }
        const int frames = static_cast<int>(input[0].size());
        Channels output(input.size(), std::vector<float>(static_cast<std::size_t>(frames)));
        // CLAP takes inputs through pointers to non-const samples; the copy keeps the caller's
        // signal unchanged for later comparison.
        Channels in_copy = input;
        const auto count = static_cast<uint32_t>(input.size());
        // A live view of pending, not a snapshot: once the list is cleared after the first block,
        // the later blocks see no events.
        const clap_input_events_t in_events = events_of(pending);
        const clap_output_events_t out_events{
            nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
        std::size_t counted = 0;
        for (int at = 0, k = 0; at < frames; ++k) {
            const int n = std::min(plan[static_cast<std::size_t>(k) % plan.size()], frames - at);
            float* in_channels[2] = {};
            float* out_channels[2] = {};
            for (uint32_t c = 0; c < count; ++c) {
                in_channels[c] = in_copy[c].data() + at;
                out_channels[c] = output[c].data() + at;
            }
            clap_audio_buffer_t in_buffer{in_channels, nullptr, count, 0, 0};
            clap_audio_buffer_t out_buffer{out_channels, nullptr, count, 0, 0};
            clap_process_t process{};
            process.steady_time = at;
            process.frames_count = static_cast<uint32_t>(n);
            process.audio_inputs = &in_buffer;
            process.audio_outputs = &out_buffer;
            process.audio_inputs_count = 1;
            process.audio_outputs_count = 1;
            process.in_events = &in_events;
            process.out_events = &out_events;
            {
                // The scope encloses the process call and its check, so the host's own buffers and
                // event list stay out of the count.
                const NoAllocationScope scope;
                EXPECT_NE(plugin->process(plugin, &process), CLAP_PROCESS_ERROR);
                counted += scope.count();
            }
            pending.clear();
            at += n;
        }
        if (allocations != nullptr)
            *allocations = counted;
        return output;
    }

    const clap_plugin_descriptor_t* descriptor = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_audio_ports_t* ports = nullptr;
    int latency_changes = 0;

  private:
    // Stores the address of the list, which must outlive the returned struct. The two callbacks
    // are CLAP's size and get; get returns the header, the event's first member, from which the
    // plug-in reaches the whole event by its type.
    static clap_input_events_t events_of(std::vector<clap_event_param_value_t>& list)
    {
        return {&list,
                [](const clap_input_events_t* e) {
                    return static_cast<uint32_t>(static_cast<std::vector<clap_event_param_value_t>*>(e->ctx)->size());
                },
                [](const clap_input_events_t* e, uint32_t i) -> const clap_event_header_t* {
                    return &(*static_cast<std::vector<clap_event_param_value_t>*>(e->ctx))[i].header;
                }};
    }
    static ClapPlugin* self(const clap_host_t* h) { return static_cast<ClapPlugin*>(h->host_data); }
    static const void* extension(const clap_host_t*, const char* id)
    {
        // These tables are static because the plug-in may keep the pointers for as long as it
        // lives. The params callbacks do nothing: the tests read values afresh whenever they need
        // them.
        static const clap_host_params_t host_params{[](const clap_host_t*, clap_param_rescan_flags) {},
                                                    [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
                                                    [](const clap_host_t*) {}};
        static const clap_host_latency_t host_latency{[](const clap_host_t* h) { ++self(h)->latency_changes; }};
        // Both questions, main thread and audio thread, are answered yes on the thread that made
        // this object, since it plays both parts here. The plug-in's own worker gets no to both.
        static const clap_host_thread_check_t thread_check{
            [](const clap_host_t* h) { return std::this_thread::get_id() == self(h)->main_thread; },
            [](const clap_host_t* h) { return std::this_thread::get_id() == self(h)->main_thread; }};
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0)
            return &host_params;
        if (std::strcmp(id, CLAP_EXT_LATENCY) == 0)
            return &host_latency;
        if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0)
            return &thread_check;
        // A null pointer tells the plug-in that this host does not offer the extension.
        return nullptr;
    }

    const int channels;
    double rate;
    bool active = false;
    // Taken by the member initialiser, hence already set when the constructor body lets the
    // plug-in ask about threads.
    std::thread::id main_thread = std::this_thread::get_id();
    std::vector<clap_event_param_value_t> pending;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    // The last three callbacks, the requests for a restart, for processing and for a main-thread
    // call, are ignored: the tests decide what is called and when.
    clap_host_t host{CLAP_VERSION,
                     nullptr,
                     "ryk test host",
                     "ryk",
                     "https://ryk.dev",
                     "0.1.0",
                     extension,
                     [](const clap_host_t*) {},
                     [](const clap_host_t*) {},
                     [](const clap_host_t*) {}};
};

constexpr int signal_frames = 4800;

// Runs once for each "clap" row of the shared format table, which supplies the rate, the channels
// and the block plan.
class ClapRow : public ::testing::TestWithParam<FormatRow> {};

TEST_P(ClapRow, PlaysTheModelAndCabinetAsTheLv2PluginDoesWithoutAllocating)
{
    const FormatRow& row = GetParam();
    const Channels input = test_signal(row.channels, signal_frames, row.rate);
    ClapPlugin plugin(row.rate, row.channels);
    plugin.load(dpf_state(example_model(), example_ir()));
    // The knob travels as an event with the first block, after the state has been loaded.
    plugin.set(row_knob, row_knob_value);
    // Starts away from zero, so that a count left unwritten cannot pass for no allocations.
    std::size_t allocations = 99;
    const Channels output = plugin.process(input, row.plan, &allocations);
    expect_row_output(row, input, output, allocations);
    EXPECT_EQ(plugin.shown("Status"), "Loaded");
}

INSTANTIATE_TEST_SUITE_P(Formats, ClapRow, ::testing::ValuesIn(rows_of("clap")),
                         [](const auto& test) { return row_name(test.param); });

TEST(Clap, DescribesOneMonoOrStereoEffectWithEveryParameterOfTheTable)
{
    for (const int channels : {1, 2}) {
        ClapPlugin plugin(48000.0, channels);
        EXPECT_STREQ(plugin.descriptor->name, channels == 1 ? "ryk mono" : "ryk");
        for (const bool is_input : {true, false}) {
            ASSERT_EQ(plugin.ports->count(plugin.plugin, is_input), 1u);
            clap_audio_port_info_t port{};
            ASSERT_TRUE(plugin.ports->get(plugin.plugin, 0, is_input, &port));
            EXPECT_EQ(port.channel_count, static_cast<uint32_t>(channels));
        }
        for (const processor::ParameterInfo& info : processor::parameters) {
            clap_param_info_t p{};
            ASSERT_TRUE(plugin.find(info.name, p)) << info.name;
            EXPECT_EQ(p.min_value, info.minimum) << info.name;
            EXPECT_EQ(p.max_value, info.maximum) << info.name;
            EXPECT_EQ(p.default_value, info.fallback) << info.name;
            // The table's parameters must be writable by the host and the meters below read-only;
            // the flag is what tells the two apart.
            EXPECT_EQ(p.flags & CLAP_PARAM_IS_READONLY, 0u) << info.name;
        }
        for (const processor::MeterInfo& meter : processor::meters) {
            clap_param_info_t p{};
            ASSERT_TRUE(plugin.find(meter.name, p)) << meter.name;
            EXPECT_NE(p.flags & CLAP_PARAM_IS_READONLY, 0u) << meter.name;
        }
        EXPECT_EQ(plugin.shown("Status"), "No model");
    }
}

TEST(Clap, SavesThePathsAndARestoredInstancePlaysAlike)
{
    const Channels input = test_signal(2, 2048, 48000.0);
    ClapPlugin first(48000.0);
    first.load(dpf_state(example_model(), example_ir()));
    const Channels played = first.process(input, {64});
    const std::string saved = first.save();
    EXPECT_EQ(dpf_state_value(saved, "model"), example_model());
    EXPECT_EQ(dpf_state_value(saved, "ir"), example_ir());

    // A fresh instance, so filters and gate start from the same state as the first one's did;
    // equal bits then show that the saved state carries all that shapes the sound.
    ClapPlugin second(48000.0);
    second.load(saved);
    EXPECT_TRUE(bit_equal(second.process(input, {64}), played));
    // Saving what was just loaded must give the same bytes, even after audio has been processed.
    EXPECT_EQ(second.save(), saved);
}

// The switch asks for the cabinet to be built again, on the plug-in's worker: the first block then
// plays it as the LV2 plug-in plays a cabinet loaded with the switch off.
TEST(Clap, TheNormalisationSwitchRebuildsTheCabinetOffTheAudioThread)
{
    const Channels input = test_signal(2, 2048, 48000.0);
    Lv2Host host(stereo_plugin_uri, 48000.0);
    // The switch is off before the cabinet is loaded, so this reference never holds a normalised
    // one.
    host.set_control("ir_normalise", 0.0f);
    host.set_model(example_model());
    host.set_ir(example_ir());
    const Channels reference = host.process(input, {64});

    ClapPlugin plugin(48000.0);
    plugin.load(dpf_state(example_model(), example_ir()));
    plugin.set("Cabinet normalisation", 0.0);
    // The plug-in is not active yet, so the change goes through params.flush and no audio block
    // carries it.
    plugin.flush();
    // The wait spans about 25 of the worker's rounds, leaving time for the rebuild as well; a
    // shorter one could let the first block play the old cabinet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the worker looks every 20 ms
    const Channels output = plugin.process(input, {64});
    EXPECT_TRUE(bit_equal(output, reference)) << relative_difference(output, reference);
}

TEST(Clap, ABadModelIsReportedAndTheInputPassesThrough)
{
    const Channels input = test_signal(2, 1024, 48000.0);
    ClapPlugin plugin(48000.0);
    // Only the load is captured, so the message has to appear before load returns.
    const std::string log = capture_stderr([&] { plugin.load(dpf_state(bad_model(), "")); });
    EXPECT_NE(log.find("Failed to load model"), std::string::npos) << log;
    EXPECT_TRUE(bit_equal(plugin.process(input, {64}), input));
    EXPECT_EQ(plugin.shown("Status"), "Failed");
    // The path that failed is not kept: the saved state has an empty model.
    EXPECT_EQ(dpf_state_value(plugin.save(), "model"), "");
}

} // namespace
} // namespace ryk::test
