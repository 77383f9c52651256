// The plug-in inside a host built on lilv: the same bits as render and render-slim once a fade has
// ended, whatever the host's block sizes; resampling with the latency it reports; nothing allocated on
// the audio side through swaps, size changes and bypass; failures that keep the model in use; state.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "audio_input/wav_reader.h"
#include "lv2_host.h"
#include "program_run.h"
#include "test_support.h"

using nlohmann::json;
using ryk::test::Lv2Host;

namespace {

const std::string example_model = RYK_SOURCE_DIR "/examples/example.ryk";
const std::string example_input = RYK_SOURCE_DIR "/examples/example_input.wav";
const std::string example_cabinet = RYK_SOURCE_DIR "/examples/example_cabinet.wav";
constexpr const char* model_name_property = "https://ryk.dev/lv2/ryk#model_name";
constexpr const char* ir_property = "https://ryk.dev/lv2/ryk#ir";
constexpr const char* ir_name_property = "https://ryk.dev/lv2/ryk#ir_name";
// Frames before this index mix the dry signal with the model, so comparisons with a rendered file
// start here. It holds only at 48 kHz; tests at other rates choose their own start.
constexpr int fade_frames_48k = 480; // 10 ms

// A failed load is recorded as a test failure but does not stop the caller, which goes on with
// whatever is in `samples`. The file's own rate is dropped, so callers must know it.
std::vector<float> read_wav(const std::string& path)
{
    std::vector<float> samples;
    double rate = 0.0;
    EXPECT_EQ(ryk::load_wav_file(path, samples, rate), ryk::WavLoadResult::Success) << path;
    return samples;
}

// What a program writes for the example input, read back.
std::vector<float> program_output(const std::string& program, std::vector<std::string> args, const std::string& name)
{
    // The output path goes last, after the options and inputs given by the caller, so `args` must
    // hold everything the program expects before it.
    const std::string out = ryk::test::temp_path(name + ".wav");
    args.push_back(out);
    const ryk::test::ProgramResult result = ryk::test::run_program({program, args, "", {}});
    EXPECT_EQ(result.status, 0) << result.err;
    return read_wav(out);
}

std::string write_model(const std::string& name, const json& document)
{
    const std::string path = ryk::test::temp_path(name + ".ryk");
    ryk::test::write_text_file(path, document.dump());
    return path;
}

std::string identity_model()
{
    // One weight of 1.0, no bias and a receptive field of one sample give y = x. Any difference
    // between input and output therefore comes from the plug-in's resampling, gains or fades and
    // not from the model.
    return write_model("identity",
                       ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}));
}

// The test support's small slimmable WaveNet, as a file.
std::string slimmable_model()
{
    return write_model("slimmable", ryk::test::small_slimmable_wavenet());
}

// The first index from `from` at which the two differ in their bits, or -1.
long first_difference(const std::vector<float>& got, const std::vector<float>& want, std::size_t from)
{
    // A length mismatch is reported here, because the loop stops at the shorter vector and would
    // otherwise return -1 for a truncated output. The same -1 comes back when `from` is past the
    // end, so the signals must be longer than the skipped part.
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t i = from; i < std::min(got.size(), want.size()); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return static_cast<long>(i);
    return -1;
}

TEST(Plugin, MatchesRenderAfterTheFadeInWhateverTheBlocks)
{
    const std::vector<float> input = read_wav(example_input);
    const std::vector<float> rendered = program_output(RYK_RENDER_PROGRAM, {example_model, example_input}, "render");
    struct Case {
        const char* uri;
        std::vector<int> blocks;
    };
    // The patterns make the 480-frame fade end inside a block: with 64 it ends halfway through the
    // eighth block (7 * 64 = 448), with 1, 7, 64, 300 inside the eighth, which covers frames 444
    // to 743.
    const Case cases[] = {
        {ryk::test::mono_plugin_uri, {64}},
        {ryk::test::mono_plugin_uri, {1, 7, 64, 300}},
        {ryk::test::stereo_plugin_uri, {300, 7, 1, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " blocks from " + std::to_string(c.blocks[0]));
        Lv2Host host(c.uri, 48000.0);
        host.set_model(example_model);
        const auto output = host.process({input}, c.blocks);
        // Both channels of the stereo plug-in are held to the same mono render.
        for (const auto& channel : output)
            EXPECT_EQ(first_difference(channel, rendered, fade_frames_48k), -1);
        EXPECT_EQ(host.notified_path(), example_model);
        // Clears the flag left by loading the model. Without it the check after patch:Get would
        // pass on the old notification.
        host.take_notification();
        host.request_model(); // patch:Get, answered in the next block
        host.cycle();
        EXPECT_TRUE(host.take_notification());
        EXPECT_EQ(host.notified_path(), example_model);
        // The host runs at the model's rate here, so no resampler may add delay.
        EXPECT_EQ(host.latency(), 0.0f);
        EXPECT_EQ(host.audio_allocations(), 0u);
    }
}

// A band-limited noise: white noise through a windowed-sinc low-pass at `cutoff` Hz.
std::vector<float> band_limited_noise(double rate, double cutoff, std::size_t length)
{
    // An odd count puts the centre on a sample: t is exactly 0.0 at i = 255, which is why the
    // comparison with 0.0 below is reliable.
    constexpr int taps = 511;
    std::vector<double> kernel(taps);
    for (int i = 0; i < taps; ++i) {
        const double t = i - (taps - 1) / 2.0;
        const double x = 2.0 * M_PI * i / (taps - 1);
        // A four-term Blackman-Harris window, whose side lobes lie around -92 dB. What leaks past
        // the cutoff stays below the -80 dB residual that the resampling test allows.
        const double window = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        // The cutoff as a fraction of half the rate, for example 32000 / 44100 = 0.726. It is also
        // the limit of sin(pi * w * t) / (pi * t) at t = 0, where the formula itself would divide
        // zero by zero.
        const double w = 2.0 * cutoff / rate;
        kernel[i] = window * (t == 0.0 ? w : std::sin(M_PI * w * t) / (M_PI * t));
    }
    // The fixed seed repeats the same noise in each run, so a measured residual can be compared
    // between runs.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    // The extra `taps` samples let even the last output use the whole kernel: the highest index
    // read is length + taps - 2. The output thus has no ramp at either end.
    std::vector<double> noise(length + taps);
    for (double& v : noise)
        v = dist(rng);
    std::vector<float> out(length);
    for (std::size_t n = 0; n < length; ++n) {
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
            sum += kernel[k] * noise[n + k];
        out[n] = static_cast<float>(sum);
    }
    return out;
}

// The lag of `y` behind `x` at the peak of their cross-correlation, refined by a parabola.
double measured_delay(const std::vector<float>& x, const std::vector<float>& y, int max_lag, std::size_t from)
{
    // The upper bound uses `max_lag` and not `lag`, so each lag sums the same number of products
    // and the peaks are comparable. It also keeps y[n + lag] in range, provided `y` is at least as
    // long as `x`.
    auto correlation = [&](int lag) {
        double sum = 0.0;
        for (std::size_t n = from; n + static_cast<std::size_t>(max_lag) < x.size(); ++n)
            sum += static_cast<double>(x[n]) * y[n + static_cast<std::size_t>(lag)];
        return sum;
    };
    int best = 1;
    double best_value = -std::numeric_limits<double>::infinity();
    // The ends of the range are left out so that best - 1 and best + 1 are valid lags for the
    // refinement: with a `max_lag` of 400 the search covers 1 to 398.
    for (int lag = 1; lag < max_lag - 1; ++lag) {
        const double v = correlation(lag);
        if (v > best_value) {
            best_value = v;
            best = lag;
        }
    }
    const double before = correlation(best - 1);
    const double after = correlation(best + 1);
    // The vertex of the parabola through the three points around the peak. With 8, 10 and 9 the
    // offset is 0.5 * (8 - 9) / (8 - 20 + 9) = 0.17, towards the larger neighbour. Silent signals
    // would give 0 / 0, so there must be a signal after `from`.
    return best + 0.5 * (before - after) / (before - 2.0 * best_value + after);
}

TEST(Plugin, ResamplesAroundTheModelWithTheLatencyItReports)
{
    const std::string model = identity_model(); // at 48 kHz
    for (const double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        // Half a second of noise. Its 16 kHz cutoff is below half of 44.1 kHz and of the model's
        // 48 kHz, so a resampler has no reason to remove any of it and the output can be compared
        // with the input sample by sample.
        const std::vector<float> input = band_limited_noise(rate, 16000.0, static_cast<std::size_t>(rate / 2));
        Lv2Host host(ryk::test::mono_plugin_uri, rate);
        host.set_model(model);
        host.cycle(); // the latency port is written in a block with the model
        const float latency = host.latency();
        const auto output = host.process({input}, {1, 7, 64, 300})[0];
        const std::size_t from = static_cast<std::size_t>(rate / 20); // after the fade-in
        // The search range of 400 lags is well above the 2 ms limit checked below, which is 88
        // samples at 44.1 kHz and 192 at 96 kHz, so an excessive delay is still measured and not
        // cut off.
        const double delay = measured_delay(input, output, 400, from);
        EXPECT_NEAR(delay, latency, 0.5);
        EXPECT_LE(latency / rate, 0.002) << "round trip " << latency << " samples";
        // The residual is taken at a whole-sample lag, which makes it far stricter than the
        // 0.5-sample check above. An offset of 0.1 sample would leave an error of about 0.14 of a
        // 10 kHz tone's amplitude at 44.1 kHz, some -17 dB.
        const auto lag = static_cast<std::size_t>(latency);
        double error = 0.0;
        double signal = 0.0;
        for (std::size_t n = from; n + lag < input.size(); ++n) {
            const double d = static_cast<double>(output[n + lag]) - input[n];
            error += d * d;
            signal += static_cast<double>(input[n]) * input[n];
        }
        const double residual_db = 10.0 * std::log10(error / signal);
        // -80 dB is an error energy of 1e-8 of the signal's, or 1e-4 in amplitude.
        EXPECT_LE(residual_db, -80.0);
        std::printf("host %.0f Hz: latency %.0f samples (%.3f ms), measured delay %.3f, residual %.1f dB\n", rate,
                    latency, 1000.0 * latency / rate, delay, residual_db);
        EXPECT_EQ(host.audio_allocations(), 0u);

        // Bypassed, the dry signal keeps the model's lag, so that the crossfade does not comb.
        host.set_control("enabled", 0.0f);
        // This call starts its own output at index 0, so n - lag refers to the same call's input.
        // Starting at `from`, 50 ms in, skips the crossfade and keeps n - lag from going below
        // zero.
        const auto bypassed = host.process({input})[0];
        for (std::size_t n = from; n < input.size(); ++n)
            ASSERT_EQ(bypassed[n], input[n - lag]) << n;
    }
}

TEST(Plugin, AllocatesNothingOnTheAudioSideThroughSwapsSizesAndBypass)
{
    // Where allocations cannot be counted the host reports 0, and the test would pass without
    // having checked anything.
    if (!ryk::test::NoAllocationScope::available())
        GTEST_SKIP() << "allocations cannot be counted in this build";
    const std::string slimmable = slimmable_model();
    const std::vector<float> input = read_wav(example_input);
    const std::vector<float> part(input.begin(), input.begin() + 4000);
    // The first rate runs the model directly, the second goes through the resamplers, whose
    // buffers must cope with the same block sizes.
    for (const double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        Lv2Host host(ryk::test::stereo_plugin_uri, rate);
        host.set_model(example_model);
        host.process({part}, {1, 7, 64, 300});
        host.set_model(slimmable);
        host.process({part}, {300});
        // No cycle() follows the change, so the request, the build and the swap take place while
        // blocks with audio are running.
        for (const float size : {0.0f, 0.75f, 1.0f, 0.2f}) {
            host.set_control("size", size);
            host.process({part}, {64, 7});
        }
        for (const float enabled : {0.0f, 1.0f}) {
            host.set_control("enabled", enabled);
            host.process({part}, {64});
        }
        // These two only store values; the empty block run by set_model() is the first to see
        // them, together with the new model's request. Gain changes and a swap therefore overlap.
        host.set_control("output_gain", -6.0f);
        host.set_control("normalise", 0.0f);
        host.set_model(example_model);
        host.process({part}, {64});
        // The count runs from the host's construction, so this one check covers all the steps
        // above.
        EXPECT_EQ(host.audio_allocations(), 0u);
        EXPECT_EQ(host.notified_path(), example_model);
    }
}

TEST(Plugin, FailedLoadsKeepTheModelInUse)
{
    const std::string bad = ryk::test::temp_path("bad.ryk");
    ryk::test::write_text_file(bad, "{ not a model");
    const std::string missing = ryk::test::temp_path("missing.ryk");
    const std::vector<float> input = read_wav(example_input);

    // A host that loads the same model and never sees a failing request gives the expected signal,
    // fade-in included.
    Lv2Host reference(ryk::test::mono_plugin_uri, 48000.0);
    reference.set_model(example_model);
    const auto want = reference.process({input});

    for (const std::string& path : {bad, missing}) {
        SCOPED_TRACE(path);
        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        host.set_model(example_model);
        // Drops the notification of the successful load. The path stays the same throughout, so
        // only the flag can show that the failed request was answered too.
        host.take_notification();
        host.set_model(path);
        const auto got = host.process({input});
        EXPECT_TRUE(host.take_notification());
        EXPECT_EQ(host.notified_path(), example_model); // the answer to the failed patch:Set
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(host.errors().size(), 1u);
        // rfind with position 0 tests for a prefix; the reason after the colon is left open, as it
        // differs between a malformed and a missing file.
        EXPECT_EQ(host.errors()[0].rfind("Failed to load model " + path + ": ", 0), 0u) << host.errors()[0];
        // Compared from frame 0: the failed request arrives before the fade-in has run, and must
        // neither restart nor shorten it.
        EXPECT_EQ(first_difference(got[0], want[0], 0), -1);
    }
}

// What cannot be a model file is refused with its reason before it is opened, so that a FIFO never
// blocks the worker: a later model still loads, and the host hears that the model in use stays.
TEST(Plugin, PathsThatAreNoModelFileAreRefusedWithTheirReason)
{
    const std::string fifo = ryk::test::temp_path("fifo.ryk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = ryk::test::temp_path("folder.ryk");
    std::filesystem::create_directories(folder);
    const std::string not_json = ryk::test::temp_path("not_json.ryk");
    ryk::test::write_text_file(not_json, "RIFF");
    const std::string missing = ryk::test::temp_path("missing.ryk");
    const std::string long_path = "/" + std::string(4100, 'a'); // 4101 bytes
    const std::string failed = "Failed to load model ";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {fifo, failed + fifo + ": a FIFO, not a regular file"},
        {folder, failed + folder + ": a directory, not a regular file"},
        {"/dev/null", failed + "/dev/null: a device, not a regular file"},
        {missing, failed + missing + ": No such file or directory"},
        {not_json, failed + not_json +
                       ": not a model file (JSON expected): line 1, column 1: syntax error while parsing value - "
                       "invalid literal; last read: 'R'"},
        {long_path, failed + long_path.substr(0, 64) + "...: a path of 4101 bytes, more than the limit of 4095"},
    };
    const std::string identity = identity_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        host.set_model(example_model);
        host.take_notification();
        host.set_model(c.path);
        host.cycle(); // the answer to a path refused on the audio side comes with the next block
        EXPECT_TRUE(host.take_notification());
        EXPECT_EQ(host.notified_path(), example_model);
        EXPECT_EQ(host.errors(), std::vector<std::string>{c.error});
        host.set_model(identity);
        host.process({std::vector<float>(1000, 0.0f)}); // past the fade, which a swap waits for
        EXPECT_EQ(host.notified_path(), identity);
    }
}

// The loader's warning for a partly supported file is logged once per load, whatever the channels.
TEST(Plugin, LogsTheLoadersWarningOnce)
{
    json document = ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    document["version"] = "0.7.1";
    const std::string partial = write_model("partial", document);
    for (const char* uri : {ryk::test::mono_plugin_uri, ryk::test::stereo_plugin_uri}) {
        SCOPED_TRACE(uri);
        Lv2Host host(uri, 48000.0);
        host.set_model(partial);
        EXPECT_EQ(host.notes(), std::vector<std::string>{"Model config is a partially-supported version 0.7.1. The "
                                                         "latest fully-supported version is 0.7.0. Continuing with "
                                                         "partial support."});
    }
}

// Requests that arrive together collapse into the latest: one build, of the last path.
TEST(Plugin, RequestsInOneBlockBuildOnlyTheLatest)
{
    const std::string identity = identity_model();
    const std::string slimmable = slimmable_model();
    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.set_models({identity, slimmable, example_model});
    // Another block and another turn for the worker, so that a second build, if one were pending,
    // would show in the count.
    host.cycle();
    // Destructions are counted as jobs as well. The count can be exactly 1 because a new host has
    // no earlier model to replace.
    EXPECT_EQ(host.worker_jobs(), 1u);
    EXPECT_EQ(host.notified_path(), example_model);
}

TEST(Plugin, AtASizeMatchesRenderSlim)
{
    const std::string model = slimmable_model();
    const std::vector<float> input = read_wav(example_input);
    const std::vector<float> full =
        program_output(RYK_RENDER_SLIM_PROGRAM, {"--size", "1", model, example_input}, "full");
    const std::vector<float> slim =
        program_output(RYK_RENDER_SLIM_PROGRAM, {"--size", "0.25", model, example_input}, "slim");

    // With the size set first, the empty block in set_model() sees both, and the model has to come
    // up in its small form at once.
    Lv2Host loaded_small(ryk::test::mono_plugin_uri, 48000.0);
    loaded_small.set_control("size", 0.25f);
    loaded_small.set_model(model);
    EXPECT_EQ(first_difference(loaded_small.process({input})[0], slim, fade_frames_48k), -1);

    // A size change builds a second instance, which runs from the block it is swapped in at.
    Lv2Host resized(ryk::test::mono_plugin_uri, 48000.0);
    resized.set_model(model);
    // 1000 frames take the first model past its 480-frame fade, so the resize meets a settled
    // model. The cycle() below then lets the worker build the new instance before the input
    // starts, which lines its first frame up with that of the slim render.
    resized.process({std::vector<float>(1000, 0.0f)});
    resized.set_control("size", 0.25f);
    resized.cycle();
    EXPECT_EQ(first_difference(resized.process({input})[0], slim, fade_frames_48k), -1);

    // 0.75 selects the full form again: nothing changes, not even for the length of a fade.
    Lv2Host same_form(ryk::test::mono_plugin_uri, 48000.0);
    same_form.set_model(model);
    // The size changes between the two halves. The joined output is compared across the seam, so a
    // restarted instance or a fade at that point would show as a difference.
    const std::size_t half = input.size() / 2;
    auto output = same_form.process({std::vector<float>(input.begin(), input.begin() + static_cast<long>(half))});
    same_form.set_control("size", 0.75f);
    same_form.cycle();
    const auto rest = same_form.process({std::vector<float>(input.begin() + static_cast<long>(half), input.end())});
    output[0].insert(output[0].end(), rest[0].begin(), rest[0].end());
    EXPECT_EQ(first_difference(output[0], full, fade_frames_48k), -1);
}

TEST(Plugin, StateReopensWithItsModel)
{
    const std::vector<float> input = read_wav(example_input);
    const std::vector<float> rendered = program_output(RYK_RENDER_PROGRAM, {example_model, example_input}, "render");
    std::string state;
    {
        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        host.set_model(example_model);
        // A setting other than the default goes into the session along with the model path.
        host.set_control("output_gain", -3.0f);
        state = host.save_state();
    }
    // Through the worker given to restore(), and without one, inside restore() itself.
    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker);
        Lv2Host reopened(ryk::test::mono_plugin_uri, 48000.0, {true, worker});
        reopened.restore_state(state);
        EXPECT_EQ(reopened.notified_path(), example_model);
        // The render has no output gain, so the control must be back at 0 dB before the bits are
        // compared, whatever value the session left in it.
        reopened.set_control("output_gain", 0.0f);
        EXPECT_EQ(first_difference(reopened.process({input})[0], rendered, fade_frames_48k), -1);
    }

    // A session whose model file has gone: the name is logged and audio passes through.
    const std::string moved = ryk::test::temp_path("moved.ryk");
    // A copy can be deleted without touching the example. Overwriting lets the test run again when
    // an earlier run left the file behind.
    std::filesystem::copy_file(example_model, moved, std::filesystem::copy_options::overwrite_existing);
    {
        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        host.set_model(moved);
        state = host.save_state();
    }
    // Removed only after the state was saved, so the session holds a path that was valid at the
    // time.
    std::filesystem::remove(moved);
    Lv2Host lost(ryk::test::mono_plugin_uri, 48000.0);
    lost.restore_state(state);
    ASSERT_EQ(lost.errors().size(), 1u);
    EXPECT_EQ(lost.errors()[0], "Model file not found: " + moved);
    // With no model there is nothing to fade to, so the match starts at frame 0.
    EXPECT_EQ(first_difference(lost.process({input})[0], input, 0), -1);
}

TEST(Plugin, PassesAudioThroughWithoutHostFeaturesOrAModel)
{
    std::vector<float> input = read_wav(example_input);
    input.resize(3000);
    struct Case {
        const char* uri;
        ryk::test::HostFeatures features;
    };
    // In turn: neither feature, urid:map without a worker, and both features but no model.
    const Case cases[] = {{ryk::test::mono_plugin_uri, {false, false}},
                          {ryk::test::stereo_plugin_uri, {true, false}},
                          {ryk::test::mono_plugin_uri, {true, true}}};
    for (const Case& c : cases) {
        Lv2Host host(c.uri, 48000.0, c.features);
        if (c.features.worker) {
            host.set_model("");                    // refused before any work
            // If the gain were applied, the samples would be about four times as large, so the bit
            // comparison below would fail.
            host.set_control("input_gain", 12.0f); // no model, no gain: the dry signal
        } else {
            host.set_model(example_model); // nothing can load it
        }
        for (const auto& channel : host.process({input}, {1, 7, 64, 300}))
            EXPECT_EQ(first_difference(channel, input, 0), -1);
    }
}

TEST(Plugin, NonFiniteInputIsSilence)
{
    std::vector<float> input = read_wav(example_input);
    std::vector<float> poisoned = input;
    // Frames 2000 to 2099 start and end inside 64-frame blocks (1984 to 2111), so finite samples
    // share blocks with the bad ones and must keep their values. The reference gets zeros in the
    // same places, and agreement after frame 2099 shows that nothing stayed behind in the model's
    // history.
    for (std::size_t i = 2000; i < 2100; ++i) {
        input[i] = 0.0f;
        poisoned[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }
    Lv2Host clean(ryk::test::mono_plugin_uri, 48000.0);
    clean.set_model(example_model);
    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.set_model(example_model);
    EXPECT_EQ(first_difference(host.process({poisoned})[0], clean.process({input})[0], 0), -1);
}

// A host thread that flushes denormals and rounds upwards: run() computes as render does all the
// same, and gives the host its environment back.
#if defined(__SSE__)
TEST(Plugin, RunKeepsTheLibrarysFloatingPointEnvironment)
{
    const std::vector<float> input = read_wav(example_input);
    const std::vector<float> rendered = program_output(RYK_RENDER_PROGRAM, {example_model, example_input}, "render");
    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.set_model(example_model);
    // Taken after the model is loaded, so only process() runs in the altered environment.
    const unsigned saved_csr = _mm_getcsr();
    const int saved_round = std::fegetround();
    const unsigned host_csr = (saved_csr | 0x8040u) & ~0x6000u; // flush-to-zero, denormals-are-zero
    _mm_setcsr(host_csr);
    std::fesetround(FE_UPWARD); // also sets the SSE rounding bits
    // Read back after fesetround(), since the rounding bits it sets are part of what run() has to
    // restore. The later comparison covers the whole register.
    const unsigned host_csr_upward = _mm_getcsr();
    const std::vector<float> output = host.process({input}, {64})[0];
    const unsigned after_csr = _mm_getcsr();
    const int after_round = std::fegetround();
    // The environment is restored before the first check, so the comparisons and the tests that
    // follow run with normal rounding and denormals.
    _mm_setcsr(saved_csr);
    std::fesetround(saved_round);
    EXPECT_EQ(after_csr, host_csr_upward);
    EXPECT_EQ(after_round, FE_UPWARD);
    EXPECT_EQ(first_difference(output, rendered, fade_frames_48k), -1);
}
#endif

// Gains reach their targets within the 10 ms ramp; the bypass crossfade ends on the dry signal itself.
TEST(Plugin, GainsCalibrationAndBypassReachTheirTargets)
{
    json document = ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    // These two values feed the expected gains: normalisation adds -18 - (-24) = 6 dB, and
    // calibration with an interface level of 12 dBu adds 12 - 18 = -6 dB.
    document["metadata"] = {{"loudness", -24.0}, {"input_level_dbu", 18.0}};
    const std::string model = write_model("levels", document);
    struct Case {
        std::vector<std::pair<const char*, float>> controls;
        double gain_db; // NAN: the dry signal, bit for bit
    };
    // The model is linear, so gains before and after it simply add up in decibels: -12 + 3 = -9.
    // The first case sets nothing and so relies on normalisation being on by default.
    const Case cases[] = {
        {{}, 6.0}, // loudness normalisation from -24 dB to -18 dB
        {{{"normalise", 0.0f}}, 0.0},
        {{{"normalise", 0.0f}, {"input_gain", -12.0f}, {"output_gain", 3.0f}}, -9.0},
        {{{"normalise", 0.0f}, {"calibrate", 1.0f}, {"interface_level", 12.0f}}, -6.0},
        {{{"enabled", 0.0f}}, NAN},
    };
    std::vector<float> input = read_wav(example_input);
    input.resize(4800);
    for (const Case& c : cases) {
        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        host.set_model(model);
        for (const auto& [symbol, value] : c.controls)
            host.set_control(symbol, value);
        const auto output = host.process({input}, {7, 64})[0];
        if (std::isnan(c.gain_db)) {
            // Frame 1000 is about twice the 480 frames of the ramp, so both the fade-in and the
            // control changes are over.
            EXPECT_EQ(first_difference(output, input, 1000), -1);
            continue;
        }
        const double gain = std::pow(10.0, c.gain_db / 20.0);
        for (std::size_t i = 1000; i < input.size(); ++i)
            ASSERT_NEAR(output[i], gain * input[i], 1e-6) << i << " of case " << (&c - cases);
    }
}

// A model whose output overflows is rebuilt on the worker; until then the plug-in is silent.
TEST(Plugin, AModelThatOverflowsIsRebuilt)
{
    const std::string model = write_model(
        "overflowing", ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1e38f}));
    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.set_control("normalise", 0.0f);
    host.set_model(model);
    host.process({std::vector<float>(1000, 0.5f)});
    const auto overflowed = host.process({std::vector<float>(64, 8.0f)})[0];
    EXPECT_TRUE(std::all_of(overflowed.begin(), overflowed.end(), [](float v) { return v == 0.0f; }));
    const auto after = host.process({std::vector<float>(2000, 0.5f)})[0];
    EXPECT_EQ(after.back(), 0.5f * 1e38f);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return std::isfinite(v); }));
}

#if defined(RYK_TOOL_PROGRAM)
// The whole chain in the plug-in, in 64-frame blocks at the model's rate, gives `ryk render`'s bits
// with the same settings once the first fade has ended; at its defaults, render's as before.
TEST(Plugin, TheChainMatchesRykRenderWithTheSameSettings)
{
    const std::vector<float> input = read_wav(example_input);
    struct Case {
        std::vector<std::pair<const char*, float>> controls; // port symbol, value
        std::vector<std::string> options;                    // the same for ryk render
        bool cabinet;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{{"bass", 4.0f}, {"mid", -3.0f}, {"treble", 2.5f}, {"presence", -6.0f}},
         {"--bass", "4", "--mid", "-3", "--treble", "2.5", "--presence", "-6"},
         false},
        {{{"gate_threshold", -30.0f}, {"input_gain", 6.0f}, {"output_gain", -4.5f}},
         {"--gate", "-30", "--input-gain", "6", "--output-gain", "-4.5"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = {"render", "-m", example_model, "--jobs", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (c.cabinet)
            args.insert(args.end(), {"--ir", example_cabinet});
        args.push_back(example_input);
        args.push_back("-o");
        const std::vector<float> rendered = program_output(RYK_TOOL_PROGRAM, args, "chain");

        Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
        for (const auto& [symbol, value] : c.controls)
            host.set_control(symbol, value);
        if (c.cabinet)
            host.set_ir(example_cabinet);
        host.set_model(example_model);
        const auto output = host.process({input}, {64})[0];
        EXPECT_EQ(first_difference(output, rendered, fade_frames_48k), -1);
        EXPECT_EQ(host.audio_allocations(), 0u);
        if (c.options.empty()) { // the chain at its defaults: render's own bits
            const auto plain = program_output(RYK_RENDER_PROGRAM, {example_model, example_input}, "plain");
            EXPECT_EQ(first_difference(rendered, plain, 0), -1);
        }
    }
}
#endif

// The cabinet and the model: their names notified, their paths saved with the session, the status
// output following the model's loads.
TEST(Plugin, CabinetNamesStateAndStatus)
{
    Lv2Host host(ryk::test::stereo_plugin_uri, 48000.0);
    EXPECT_EQ(host.control("status"), 0.0f); // no model
    host.set_ir(example_cabinet);
    host.set_model(example_model);
    host.cycle();
    EXPECT_EQ(host.control("status"), 2.0f);
    EXPECT_EQ(host.notified_value(model_name_property), "example");
    EXPECT_EQ(host.notified_value(ir_property), example_cabinet);
    EXPECT_EQ(host.notified_value(ir_name_property), "example_cabinet");
    const std::string state = host.save_state();

    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker);
        Lv2Host reopened(ryk::test::stereo_plugin_uri, 48000.0, {true, worker});
        reopened.restore_state(state);
        reopened.cycle();
        EXPECT_EQ(reopened.notified_path(), example_model);
        EXPECT_EQ(reopened.notified_value(ir_property), example_cabinet);
    }

    // Normalisation is applied when the response is loaded: switching it loads the response again,
    // to what a plug-in that had it off from the start plays.
    std::vector<float> click(4000, 0.0f);
    click[1000] = 0.5f;
    Lv2Host raw(ryk::test::stereo_plugin_uri, 48000.0);
    raw.set_control("ir_normalise", 0.0f);
    raw.set_ir(example_cabinet);
    raw.set_model(example_model);
    const auto want = raw.process({click, click});
    const auto normalised = host.process({click, click});
    host.set_control("ir_normalise", 0.0f);
    host.cycle();
    host.cycle();
    const auto got = host.process({click, click});
    for (std::size_t i = 1000; i < click.size(); ++i) {
        ASSERT_NEAR(got[0][i], want[0][i], 1e-6f) << i;
        ASSERT_NEAR(got[1][i], want[1][i], 1e-6f) << i;
    }
    EXPECT_NE(first_difference(got[0], normalised[0], 1000), -1);

    const std::string bad = ryk::test::temp_path("bad_cabinet.wav");
    ryk::test::write_text_file(bad, "not audio");
    host.set_ir(bad);
    EXPECT_EQ(host.notified_value(ir_property), example_cabinet); // the one in use
    ASSERT_FALSE(host.errors().empty());
    EXPECT_EQ(host.errors().back().rfind("Failed to load impulse response " + bad + ": ", 0), 0u)
        << host.errors().back();
    host.set_model(bad);
    host.cycle();
    EXPECT_EQ(host.control("status"), 3.0f); // failed, the model before still playing
    EXPECT_EQ(host.notified_path(), example_model);
}

// The bundle's presets play the model and cabinet that lie inside it.
TEST(Plugin, PresetsPlayTheirModelAndCabinet)
{
    const std::vector<float> input = read_wav(example_input);
    Lv2Host reference(ryk::test::mono_plugin_uri, 48000.0);
    for (const auto& [symbol, value] :
         {std::pair{"gate_threshold", -60.0f}, {"bass", 2.0f}, {"presence", -3.0f}, {"cabinet", 1.0f}})
        reference.set_control(symbol, value);
    reference.set_ir(example_cabinet);
    reference.set_model(example_model);
    const auto want = reference.process({input})[0];

    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.load_preset("https://ryk.dev/lv2/ryk#preset_example_drive_cabinet");
    EXPECT_EQ(std::filesystem::path(host.notified_path()).filename(), "example.ryk");
    EXPECT_EQ(std::filesystem::path(host.notified_value(ir_property)).filename(), "example_cabinet.wav");
    EXPECT_EQ(host.control("cabinet"), 1.0f);
    EXPECT_EQ(first_difference(host.process({input})[0], want, fade_frames_48k), -1);
    EXPECT_TRUE(host.errors().empty());
}

// The meters: the input's and output's peaks in dBFS, held, then falling.
TEST(Plugin, MetersHoldAndFall)
{
    Lv2Host host(ryk::test::mono_plugin_uri, 48000.0);
    host.set_control("output_gain", -6.0f); // no model: the dry signal with the output gain
    std::vector<float> sine(4800);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    host.process({sine});
    EXPECT_NEAR(host.control("input_level"), -6.02f, 0.01f);
    EXPECT_NEAR(host.control("output_level"), -12.02f, 0.01f);
    host.process({std::vector<float>(24000 - 64, 0.0f)}); // within the hold time
    EXPECT_NEAR(host.control("input_level"), -6.02f, 0.01f);
    host.process({std::vector<float>(24000 + 64, 0.0f)}); // 0.5 s of falling at 20 dB/s
    EXPECT_NEAR(host.control("input_level"), -16.02f, 0.1f);
}

// The programs real users run the bundle with: lv2apply offers no features and no atom ports.
TEST(Plugin, Lv2applyRunsEachPlugInOnAFile)
{
#if defined(RYK_SANITIZE)
    GTEST_SKIP() << "an uninstrumented program cannot open the instrumented bundle";
#endif
    // lv2apply writes the input's format, so a pass-through gives the same bytes.
    auto wav = [](int channels) {
        // A 44-byte header for 16-bit PCM, with numbers stored low byte first: 0x80, 0xBB is
        // 0xBB80 = 48000. The four zeros after RIFF are a placeholder for the size, filled in at
        // the end.
        std::vector<unsigned char> b = {'R',
                                        'I',
                                        'F',
                                        'F',
                                        0,
                                        0,
                                        0,
                                        0,
                                        'W',
                                        'A',
                                        'V',
                                        'E',
                                        'f',
                                        'm',
                                        't',
                                        ' ',
                                        16,
                                        0,
                                        0,
                                        0,
                                        1,
                                        0,
                                        static_cast<unsigned char>(channels),
                                        0,
                                        0x80,
                                        0xBB,
                                        0,
                                        0};
        const uint32_t bytes_per_second = 48000u * 2u * static_cast<uint32_t>(channels);
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<unsigned char>(bytes_per_second >> (8 * k)));
        b.insert(b.end(), {static_cast<unsigned char>(2 * channels), 0, 16, 0, 'd', 'a', 't', 'a'});
        const uint32_t frames = 2000;
        const uint32_t data = frames * 2u * static_cast<uint32_t>(channels);
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<unsigned char>(data >> (8 * k)));
        // libsndfile reads 16-bit samples as s / 32768 and writes x * 32767: well below half scale, the
        // rounding gives the sample back.
        std::mt19937 rng(channels);
        // At the limit, 8192 / 32768 * 32767 = 8191.75, which rounds back to 8192. Near full scale
        // the loss approaches a whole step and the sample would change.
        std::uniform_int_distribution<int> sample(-8192, 8192);
        for (uint32_t i = 0; i < data / 2; ++i) {
            const auto s = static_cast<uint16_t>(sample(rng));
            b.insert(b.end(), {static_cast<unsigned char>(s & 0xff), static_cast<unsigned char>(s >> 8)});
        }
        // The size leaves out the first 8 bytes, so it can be computed only once all the samples
        // are appended: 44 + 4000 - 8 = 4036 for one channel.
        const uint32_t riff = static_cast<uint32_t>(b.size()) - 8;
        for (int k = 0; k < 4; ++k)
            b[4 + k] = static_cast<unsigned char>(riff >> (8 * k));
        return b;
    };
    for (const auto& [uri, channels] : {std::pair{ryk::test::mono_plugin_uri, 1}, {ryk::test::stereo_plugin_uri, 2}}) {
        SCOPED_TRACE(uri);
        const std::string in = ryk::test::temp_path("lv2apply_in" + std::to_string(channels) + ".wav");
        const std::string out = ryk::test::temp_path("lv2apply_out" + std::to_string(channels) + ".wav");
        ryk::test::write_binary_file(in, wav(channels));
        const auto result = ryk::test::run_program({RYK_LV2APPLY, {"-i", in, "-o", out, uri}, "", {}});
        EXPECT_EQ(result.status, 0) << result.err;
        // Whole files are compared, headers included, so wav() must produce the same header layout
        // as lv2apply writes.
        EXPECT_EQ(ryk::test::read_binary_file(out), ryk::test::read_binary_file(in));
    }
}

// The host that needs no host library (the one run under qemu on aarch64) drives the plug-in as lilv
// does: the same bits from the first frame, its restore building what the state names.
TEST(Plugin, TheMinimalHostPlaysAsTheLilvHostDoes)
{
    const std::vector<float> input = read_wav(example_input);
    struct Case {
        const char* uri;
        int block;
        std::string ir;
    };
    for (const Case& c :
         {Case{ryk::test::mono_plugin_uri, 64, ""}, Case{ryk::test::stereo_plugin_uri, 37, example_cabinet}}) {
        SCOPED_TRACE(c.uri);
        const std::string out = ryk::test::temp_path("minimal_host.raw");
        std::vector<std::string> args{RYK_LV2_BUNDLE, c.uri, std::to_string(c.block),
                                      example_input,  out,   example_model};
        if (!c.ir.empty())
            args.push_back(c.ir);
        const auto result = ryk::test::run_program({RYK_MINIMAL_HOST, args, "", {}});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<unsigned char> bytes = ryk::test::read_binary_file(out);

        Lv2Host host(c.uri, 48000.0);
        host.set_model(example_model);
        if (!c.ir.empty())
            host.set_ir(c.ir);
        std::vector<std::vector<float>> channels{input};
        if (host.channels() == 2)
            channels.emplace_back(input.rbegin(), input.rend());
        const auto want = host.process(channels, {c.block});
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < input.size(); ++i)
            for (const auto& channel : want)
                interleaved.push_back(channel[i]);
        ASSERT_EQ(bytes.size(), interleaved.size() * sizeof(float));
        std::vector<float> got(interleaved.size());
        std::memcpy(got.data(), bytes.data(), bytes.size());
        EXPECT_EQ(first_difference(got, interleaved, 0), -1);
    }
}

} // namespace
