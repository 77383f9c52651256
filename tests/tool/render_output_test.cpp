// What `ryk render` writes, read back by libsndfile and by sox: the same samples as `render` for
// files both accept, the same samples on many cores as on one, resampling that round-trips an
// identity model below -90 dB, the requested formats and depths, sharded batches that add up to the
// one-machine batch, and no temporaries left behind by a signal.
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_support.h"

namespace {

using namespace ryk::test;
namespace fs = std::filesystem;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Seeded noise in [-0.5, 0.5], interleaved.
Audio noise(int rate, int channels, std::size_t frames, unsigned seed)
{
    Audio audio{rate, channels, {}};
    for (float w : random_weights(frames * static_cast<std::size_t>(channels), seed, 0.5f))
        audio.samples.push_back(w);
    return audio;
}

// A WaveNet whose receptive field (2047 samples) spans many of the tool's blocks, cheap to run.
nlohmann::json long_wavenet()
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back(d);
    const nlohmann::json array = {{"input_size", 1},      {"condition_size", 1}, {"channels", 2},
                                  {"head_size", 1},       {"kernel_size", 3},    {"dilations", dilations},
                                  {"activation", "Tanh"}, {"gated", false},      {"head_bias", true}};
    return model_document("WaveNet", {{"layers", {array}}, {"head_scale", 0.5}}, random_weights(226, 7, 0.6f));
}

std::vector<std::string> architecture_models()
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(RYK_SOURCE_DIR "/fuzz/corpus/model_json"))
        if (entry.path().extension() == ".ryk")
            paths.push_back(entry.path().string());
    paths.push_back(RYK_SOURCE_DIR "/examples/example.ryk");
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Mono files at the model's rate in every encoding render reads: the same samples as render's, and
// the same verdict where render fails.
TEST(RykRender, SameSamplesAsRenderForEveryArchitecture)
{
    ToolDir dir;
    const Audio in = noise(48000, 1, 3000, 11);
    const std::pair<const char*, int> encodings[] = {{"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                                                     {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                                     {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                                     {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32}};
    for (const auto& [name, format] : encodings)
        write_audio(dir.path(name), in, format);
    // Reading does not depend on the model, nor the model on the encoding: every architecture on
    // float input, every encoding through the example model.
    std::vector<std::pair<std::string, std::string>> runs;
    for (const std::string& model : architecture_models())
        runs.emplace_back(model, "float.wav");
    for (const auto& encoding : encodings)
        runs.emplace_back(RYK_SOURCE_DIR "/examples/example.ryk", encoding.first);
    for (const auto& [model, name] : runs) {
        SCOPED_TRACE(model + " " + name);
        const ProgramResult theirs = dir.render({model, name, "render.wav"});
        const ProgramResult ours = dir.ryk({"render", "-m", model, name, "-o", "ryk.wav"});
        ASSERT_EQ(ours.status, theirs.status) << ours.err;
        ASSERT_EQ(dir.exists("ryk.wav"), theirs.status == 0);
        if (theirs.status == 0) {
            EXPECT_TRUE(same_bits(read_audio(dir.path("ryk.wav")).samples, read_audio(dir.path("render.wav")).samples));
        }
        fs::remove(dir.path("ryk.wav"));
        fs::remove(dir.path("render.wav"));
    }
}

// A file of three segments gives the same bits on four threads as on one, for models that are
// segmented (fresh instances, primed) and for the recurrent one that is not; mono also matches render.
TEST(RykRender, ManyCoresGiveTheBitsOfOne)
{
    ToolDir dir;
    dir.write_model("long.ryk", long_wavenet());
    write_audio(dir.path("mono.wav"), noise(48000, 1, 560000, 3));
    write_audio(dir.path("stereo.wav"), noise(48000, 2, 560000, 4));
    ASSERT_EQ(dir.render({"long.ryk", "mono.wav", "render.wav"}).status, 0);
    ASSERT_EQ(dir.ryk({"render", "-m", "long.ryk", "mono.wav", "-o", "many.wav", "-j", "4"}).status, 0);
    EXPECT_TRUE(same_bits(read_audio(dir.path("many.wav")).samples, read_audio(dir.path("render.wav")).samples));

    const std::string corpus = RYK_SOURCE_DIR "/fuzz/corpus/model_json/";
    for (const std::string& model :
         {dir.path("long.ryk"), corpus + "convnet.ryk", corpus + "lstm.ryk", corpus + "wavenet_slimmable.ryk"}) {
        SCOPED_TRACE(model);
        const ProgramResult one = dir.ryk({"render", "-m", model, "stereo.wav", "-o", "one.wav", "-j", "1"});
        const ProgramResult many = dir.ryk({"render", "-m", model, "stereo.wav", "-o", "many.wav", "-j", "4"});
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        const Audio a = read_audio(dir.path("one.wav"));
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.frames(), 560000u);
        EXPECT_TRUE(same_bits(a.samples, read_audio(dir.path("many.wav")).samples));
    }
}

// With the whole chain on, a file of three segments still gives the same bits on four threads as
// on one: the model's segments are rendered apart, the stages after it run in order.
TEST(RykRender, TheChainOnManyCoresGivesTheBitsOfOne)
{
    ToolDir dir;
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        Audio audio = noise(rate, 2, 560000, 5);
        for (std::size_t i = 0; i < audio.samples.size(); ++i)
            if ((i / 2 / static_cast<std::size_t>(rate / 4)) % 2 == 1)
                audio.samples[i] *= 0.01f; // a quarter of a second on, one almost off: the gate works
        write_audio(dir.path("bursts.wav"), audio);
        const std::vector<std::string> chain = {
            "--gate",       "-20", "--bass",        "3",  "--treble", "-2",
            "--input-gain", "2",   "--output-gain", "-1", "--ir",     RYK_SOURCE_DIR "/examples/example_cabinet.wav"};
        std::vector<std::string> one = {
            "render", "-m", RYK_SOURCE_DIR "/examples/example.ryk", "bursts.wav", "-j", "1", "-o", "one.wav"};
        one.insert(one.end(), chain.begin(), chain.end());
        std::vector<std::string> many = one;
        many[5] = "4";
        many[7] = "many.wav";
        const ProgramResult a = dir.ryk(one);
        const ProgramResult b = dir.ryk(many);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_TRUE(same_bits(read_audio(dir.path("one.wav")).samples, read_audio(dir.path("many.wav")).samples));
    }
}

// A signal while many jobs write side by side removes every job's temporary, more of them than a
// program writing one file at a time needs, and ends the tool by that signal.
TEST(RykRender, SignalRemovesEveryJobsTemporary)
{
    ToolDir dir;
    const int hidden = 32;
    const std::size_t weights = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
    const nlohmann::json slow = model_document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                                               random_weights(weights, 3, 0.05f));
    const int jobs = 12;
    std::vector<std::string> args = {"render", "-j", std::to_string(jobs), "-o", "{model}.wav"};
    for (int m = 0; m < jobs; ++m) {
        dir.write_model("m" + std::to_string(m) + ".ryk", slow);
        args.insert(args.end(), {"-m", "m" + std::to_string(m) + ".ryk"});
    }
    write_audio(dir.path("long.wav"), noise(48000, 1, std::size_t{1} << 21, 5));
    args.push_back("long.wav");
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const std::string& name : dir.files())
            if (name.front() == '.')
                found.push_back(name);
        return found;
    };
    RunningProgram running({RYK_TOOL_PROGRAM, args, dir.dir, {}});
    while (temporaries().size() < static_cast<std::size_t>(jobs) && !running.ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(temporaries().size(), static_cast<std::size_t>(jobs)) << running.wait().err;
    kill(running.pid(), SIGTERM);
    const ProgramResult r = running.wait();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

double residual_db(const Audio& reference, const Audio& got, std::size_t margin)
{
    double error = 0.0;
    double power = 0.0;
    for (std::size_t n = margin; n + margin < reference.frames(); ++n) {
        const double d = double(got.samples[n]) - double(reference.samples[n]);
        error += d * d;
        power += double(reference.samples[n]) * double(reference.samples[n]);
    }
    return 10.0 * std::log10(error / power);
}

// Through an identity model at 48 kHz, a 44.1 kHz signal below 18 kHz comes back sample for sample
// (the same length, aligned) with a residual below -90 dB away from the ends; --rate model keeps
// 48 kHz; a rate within 0.5 Hz of the model's is not resampled at all.
TEST(RykRender, ResamplesToTheModelAndBack)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model(48000.0));
    dir.write_model("near.ryk", identity_model(44100.4));
    const Audio in = sines(44100, 1, 44100, {440.0, 3000.0, 9000.0, 17900.0});
    write_audio(dir.path("in.wav"), in);

    ASSERT_EQ(dir.ryk({"render", "-m", "m.ryk", "in.wav", "-o", "back.wav"}).status, 0);
    const Audio back = read_audio(dir.path("back.wav"));
    EXPECT_EQ(back.rate, 44100);
    ASSERT_EQ(back.frames(), in.frames());
    EXPECT_LE(residual_db(in, back, 4410), -90.0);

    ASSERT_EQ(dir.ryk({"render", "-m", "m.ryk", "in.wav", "-o", "model.wav", "--rate", "model"}).status, 0);
    const Audio at_model = read_audio(dir.path("model.wav"));
    EXPECT_EQ(at_model.rate, 48000);
    EXPECT_EQ(at_model.frames(), 48000u);

    ASSERT_EQ(dir.ryk({"render", "-m", "near.ryk", "in.wav", "-o", "near.wav"}).status, 0);
    EXPECT_TRUE(same_bits(read_audio(dir.path("near.wav")).samples, in.samples));
}

// Stereo through an identity model, written at several depths and formats, read back by sox: the
// channels stay apart and each sample is the input to within the depth's rounding (plus the
// dither's +-1 LSB); float stays exact; integer samples past full scale are clipped and counted.
TEST(RykRender, FormatsAndDepthsReadBackBySox)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    Audio in = sines(48000, 2, 4800, {1000.0, 5000.0});
    in.samples[10] = 1.5f;
    in.samples[21] = -1.5f;
    write_audio(dir.path("in.wav"), in);
    struct FormatCase {
        std::vector<std::string> options;
        const char* output;
        int bits;         // 0: float
        double tolerance; // LSB
    };
    const FormatCase cases[] = {
        {{}, "out.wav", 0, 1.0},
        {{"--bits", "24"}, "out.wav", 24, 1.5},
        {{}, "out.flac", 24, 1.5},
        {{"--bits", "16", "--dither", "none"}, "out.flac", 16, 0.5},
        {{"--bits", "16"}, "out.aiff", 16, 1.5},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + std::to_string(c.bits));
        std::vector<std::string> args = {"render", "-m", "m.ryk", "in.wav", "-o", c.output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult r = dir.ryk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning: 2 samples clipped") != std::string::npos, c.bits != 0) << r.err;
        const Audio out = read_with_sox(dir.path(c.output));
        EXPECT_EQ(out.rate, 48000);
        ASSERT_EQ(out.channels, 2);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        // sox holds samples as 32-bit integers: float beyond full scale reaches it clipped, and the
        // rest within float's own step near full scale.
        const double lsb = std::ldexp(1.0, 1 - (c.bits == 0 ? 25 : c.bits));
        double worst = 0.0;
        for (std::size_t i = 0; i < in.samples.size(); ++i) {
            const double want = std::clamp<double>(in.samples[i], -1.0, 1.0 - lsb);
            worst = std::max(worst, std::fabs(double(out.samples[i]) - want));
        }
        EXPECT_LE(worst, c.tolerance * lsb);
        fs::remove(dir.path(c.output));
    }
}

// --size picks the form render-slim picks, segmented or not; a size outside 0..1 is clamped with a
// warning.
TEST(RykRender, SizesAsRenderSlim)
{
    ToolDir dir;
    write_audio(dir.path("in.wav"), noise(48000, 1, 3000, 9));
    const std::string corpus = RYK_SOURCE_DIR "/fuzz/corpus/model_json/";
    for (const std::string& model : {corpus + "wavenet_slimmable.ryk", corpus + "container.ryk"}) {
        for (const char* size : {"0", "0.5", "1"}) {
            SCOPED_TRACE(model + " " + size);
            const ProgramResult slim =
                run_program({RYK_RENDER_SLIM_PROGRAM, {"--size", size, model, "in.wav", "slim.wav"}, dir.dir, {}});
            ASSERT_EQ(slim.status, 0) << slim.err;
            ASSERT_EQ(dir.ryk({"render", "-m", model, "in.wav", "-o", "ryk.wav", "--size", size, "-j", "2"}).status, 0);
            EXPECT_TRUE(same_bits(read_audio(dir.path("ryk.wav")).samples, read_audio(dir.path("slim.wav")).samples));
        }
    }
    const ProgramResult clamped =
        dir.ryk({"render", "-m", corpus + "container.ryk", "in.wav", "-o", "big.wav", "--size", "1.5"});
    EXPECT_EQ(clamped.status, 0);
    EXPECT_EQ(clamped.err.rfind("ryk render: warning: --size 1.5 is outside 0..1; using 1\n", 0), 0u) << clamped.err;
    EXPECT_TRUE(same_bits(read_audio(dir.path("big.wav")).samples, read_audio(dir.path("ryk.wav")).samples));
}

// --mix sums the channels before the model; --no-normalize leaves a model that knows its loudness
// (-20 dB) at its raw level, and --target-loudness scales that level as render scales it.
TEST(RykRender, MixAndLoudnessOptions)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    const std::string loud = RYK_SOURCE_DIR "/fuzz/corpus/model_json/linear_metadata.ryk";
    const Audio in = noise(48000, 2, 1000, 5);
    write_audio(dir.path("in.wav"), in);

    ASSERT_EQ(dir.ryk({"render", "-m", "m.ryk", "in.wav", "-o", "mix.wav", "--mix"}).status, 0);
    const Audio mix = read_audio(dir.path("mix.wav"));
    ASSERT_EQ(mix.channels, 1);
    ASSERT_EQ(mix.frames(), in.frames());
    for (std::size_t n = 0; n < mix.frames(); ++n)
        ASSERT_EQ(mix.samples[n], in.samples[2 * n] + in.samples[2 * n + 1]) << n;

    ASSERT_EQ(dir.ryk({"render", "-m", loud, "in.wav", "-o", "raw.wav", "--no-normalize"}).status, 0);
    ASSERT_EQ(dir.ryk({"render", "-m", loud, "in.wav", "-o", "loud.wav", "--target-loudness", "-12"}).status, 0);
    const Audio raw = read_audio(dir.path("raw.wav"));
    const Audio scaled = read_audio(dir.path("loud.wav"));
    ASSERT_EQ(raw.samples.size(), scaled.samples.size());
    const double gain = std::pow(10.0, (-12.0 - -20.0) / 20.0);
    for (std::size_t i = 0; i < raw.samples.size(); ++i)
        ASSERT_EQ(scaled.samples[i], static_cast<float>(double(raw.samples[i]) * gain)) << i;
}

// A batch split into shards run side by side by GNU parallel writes every output exactly once, with
// the same bytes as the batch run whole (the dither follows the job's place in the batch).
TEST(RykRender, ShardsUnderGnuParallelAddUpToTheBatch)
{
    ToolDir whole;
    ToolDir sharded;
    for (const ToolDir* dir : {&whole, &sharded}) {
        dir->write_model("one.ryk", identity_model());
        dir->write_model("two.ryk", model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {0.5f, 0.25f}));
        for (unsigned k = 0; k < 3; ++k)
            write_audio(dir->path("in" + std::to_string(k) + ".wav"), noise(48000, 1, 2000, 20 + k));
    }
    const std::vector<std::string> batch = {"render",  "-m",      "two.ryk", "-m",     "one.ryk",
                                            "in2.wav", "in0.wav", "in1.wav", "--bits", "16"};
    ASSERT_EQ(whole.ryk(batch).status, 0);

    std::vector<std::string> args = {"--will-cite", RYK_TOOL_PROGRAM};
    args.insert(args.end(), batch.begin(), batch.end());
    for (const char* a : {"--shard", "{}/4", ":::", "1", "2", "3", "4"})
        args.push_back(a);
    const ProgramResult r = run_program({"/usr/bin/parallel", args, sharded.dir, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> written;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(": wrote ");
        ASSERT_NE(at, std::string::npos) << line;
        written.insert(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
    }
    const std::multiset<std::string> expected = {"in0-one.wav", "in1-one.wav", "in2-one.wav",
                                                 "in0-two.wav", "in1-two.wav", "in2-two.wav"};
    EXPECT_EQ(written, expected);
    for (const std::string& name : expected)
        EXPECT_EQ(read_binary_file(sharded.path(name)), read_binary_file(whole.path(name))) << name;
}

} // namespace
