// The plug-in's run() per mono instance, in the lilv test host at the models' rate (48 kHz), for
// host blocks of 16 to 1024 frames over the reference models (written as model files with seeded
// weights), and once at a 44.1 kHz host, where the resamplers run around the model. Prints one table: real-time factor
// per block size, and 16 frames against 64. Each figure is the best of several timed runs: other work on the machine
// only ever slows one down.
// With --chain: the amp chain's stages, each timed alone per block and as a share of the standard
// WaveNet's run() at 16- and 64-frame blocks, and the plug-in's run() with every stage on.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/effects.h>

#include "architectures/convnet.h"
#include "cabinet.h"
#include "architectures/lstm.h"
#include "convnet_weights.h"
#include "lv2_host.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/layer_array.h"

using nlohmann::json;

namespace {

constexpr double rate = 48000.0;
const int block_sizes[] = {16, 32, 64, 128, 256, 1024};

std::vector<float> seeded(std::size_t n, float scale)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> w(n);
    for (float& v : w)
        v = dist(rng);
    return w;
}

std::vector<int> powers_of_two(int last, int repeats)
{
    std::vector<int> d;
    for (int r = 0; r < repeats; ++r)
        for (int v = 1; v <= last; v *= 2)
            d.push_back(v);
    return d;
}

json wavenet(int channels0, int channels1)
{
    auto array = [](int input, int channels, int head, bool bias) {
        return json{{"input_size", input},
                    {"condition_size", 1},
                    {"channels", channels},
                    {"head_size", head},
                    {"head_bias", bias},
                    {"kernel_size", 3},
                    {"dilations", powers_of_two(512, 1)},
                    {"activation", "Tanh"}};
    };
    const json config = {{"layers", {array(1, channels0, channels1, false), array(channels0, channels1, 1, true)}},
                         {"head_scale", 0.02}};
    long long count = 1; // the head scale
    for (const auto& p : ryk::wavenet::parse_wavenet_config(config, rate).layer_array_params)
        count += ryk::wavenet::LayerArrayShape(p).weights().values;
    return ryk::test::model_document("WaveNet", config, seeded(static_cast<std::size_t>(count), 0.2f));
}

json lstm(int hidden)
{
    const auto count = ryk::lstm::LSTM::weight_count(1, 1, hidden, 1);
    return ryk::test::model_document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                                     seeded(static_cast<std::size_t>(count), 0.3f));
}

json convnet(int channels)
{
    const std::vector<int> dilations = powers_of_two(128, 2);
    std::vector<float> w =
        seeded(static_cast<std::size_t>(ryk::convnet::ConvNet::weight_count(1, 1, channels, dilations, true, 1)), 0.3f);
    ryk::bench::make_batchnorm_valid(w, channels, dilations);
    return ryk::test::model_document(
        "ConvNet", {{"channels", channels}, {"dilations", dilations}, {"batchnorm", true}, {"activation", "Tanh"}}, w);
}

// This thread's processor time: time the scheduler gives to other work does not count.
double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Real-time factor of run() at `block` frames: seconds of audio per second of computing.
double realtime_factor(ryk::test::Lv2Host& host, int block, double host_rate)
{
    std::vector<float> in(static_cast<std::size_t>(block)), out(static_cast<std::size_t>(block));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& v : in)
        v = dist(rng);
    const float* ins[1] = {in.data()};
    float* outs[1] = {out.data()};
    double best = 0.0;
    for (int repeat = 0; repeat < 5; ++repeat) {
        const double start = thread_seconds();
        long long frames = 0;
        double elapsed = 0.0;
        while (elapsed < 0.1) {
            for (int i = 0; i < 16; ++i)
                host.run(ins, outs, block);
            frames += 16LL * block;
            elapsed = thread_seconds() - start;
        }
        best = std::max(best, static_cast<double>(frames) / host_rate / elapsed);
    }
    return best;
}

double monotonic_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds per block of `block` frames of `step`, the best of several timed runs, and the worst
// single block of a run timed block by block (on the wall clock, which reads cheaply).
template <typename Step> std::pair<double, double> per_block(int block, Step step)
{
    double best = 1e9;
    for (int repeat = 0; repeat < 5; ++repeat) {
        const double start = thread_seconds();
        long long blocks = 0;
        while (thread_seconds() - start < 0.1) {
            for (int i = 0; i < 64; ++i)
                step(block);
            blocks += 64;
        }
        best = std::min(best, (thread_seconds() - start) / static_cast<double>(blocks));
    }
    // Worst blocks over 2 s of audio, the best of three runs: a preemption only ever adds.
    double worst = 1e9;
    for (int repeat = 0; repeat < 3; ++repeat) {
        double run_worst = 0.0;
        for (int i = 0; i < static_cast<int>(2 * rate) / block; ++i) {
            const double t = monotonic_seconds();
            step(block);
            run_worst = std::max(run_worst, monotonic_seconds() - t);
        }
        worst = std::min(worst, run_worst);
    }
    return {best, worst};
}

int chain_table()
{
    const std::string wavenet_path = ryk::test::temp_path("WaveNet_standard_chain");
    ryk::test::write_text_file(wavenet_path, wavenet(16, 8).dump());
    const std::string cabinet_path = ryk::test::temp_path("cabinet_500ms.wav");
    {
        // A 500 ms decaying noise response, written as a float WAV.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const int frames = static_cast<int>(rate / 2);
        std::vector<float> ir(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i)
            ir[i] = dist(rng) * std::exp(-static_cast<float>(i) / (0.1f * static_cast<float>(rate)));
        std::string bytes = "RIFF0000WAVEfmt ";
        auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
        u32(16), u16(3), u16(1), u32(48000), u32(48000 * 4), u16(4), u16(32);
        bytes += "data";
        u32(static_cast<uint32_t>(frames * 4));
        bytes.append(reinterpret_cast<const char*>(ir.data()), ir.size() * 4);
        const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
        std::memcpy(&bytes[4], &riff, 4);
        ryk::test::write_text_file(cabinet_path, bytes);
    }
    std::vector<float> in(1024), out(1024), gains(1024);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& v : in)
        v = dist(rng);

    ryk::NoiseGate gate;
    gate.prepare(rate);
    ryk::GateSettings gate_settings;
    gate_settings.threshold_db = -60.0;
    gate.set(gate_settings);
    ryk::ToneStack tone;
    tone.prepare(rate);
    tone.set(ryk::ToneSettings{4.0, -3.0, 2.0, -6.0});
    ryk::processor::Cabinet cabinet(cabinet_path, rate, 1, true, 64);

    std::printf(
        "| stage | 16 frames: us per block | share of the WaveNet | 64 frames: us per block | share of the WaveNet |"
        " worst 64-frame block, share of the WaveNet's mean |\n|---|---|---|---|---|---|\n");
    double wavenet_block[2] = {};
    double wavenet_worst = 0.0;
    const int blocks[2] = {16, 64};
    {
        ryk::test::Lv2Host host(ryk::test::mono_plugin_uri, rate, {true, true, false});
        host.set_model(wavenet_path);
        for (int b = 0; b < 2; ++b) {
            const float* ins[1] = {in.data()};
            float* outs[1] = {out.data()};
            const auto [t, worst] = per_block(blocks[b], [&](int n) { host.run(ins, outs, n); });
            wavenet_block[b] = t;
            if (b == 1)
                wavenet_worst = worst;
        }
    }
    auto row = [&](const char* name, auto step) {
        std::printf("| %s |", name);
        double worst64 = 0.0;
        for (int b = 0; b < 2; ++b) {
            const auto [t, worst] = per_block(blocks[b], step);
            std::printf(" %.2f | %.1f%% |", 1e6 * t, 100.0 * t / wavenet_block[b]);
            worst64 = worst;
        }
        std::printf(" %.1f%% |\n", 100.0 * worst64 / wavenet_block[1]);
        std::fflush(stdout);
    };
    std::printf("| standard WaveNet, plug-in run() | %.2f | 100%% | %.2f | 100%% | %.1f%% |\n", 1e6 * wavenet_block[0],
                1e6 * wavenet_block[1], 100.0 * wavenet_worst / wavenet_block[1]);
    row("noise gate detector", [&](int n) { gate.detect(in.data(), gains.data(), n); });
    row("tone stack, 4 bands", [&](int n) {
        std::copy(in.begin(), in.begin() + n, out.begin());
        tone.process(out.data(), n);
    });
    row("cabinet, 500 ms IR", [&](int n) { cabinet.process(0, in.data(), out.data(), n); });

    // The plug-in with every stage on against the model alone.
    ryk::test::Lv2Host host(ryk::test::mono_plugin_uri, rate, {true, true, false});
    for (const auto& [symbol, value] :
         {std::pair{"gate_threshold", -60.0f}, {"bass", 4.0f}, {"mid", -3.0f}, {"treble", 2.0f}, {"presence", -6.0f}})
        host.set_control(symbol, value);
    host.set_ir(cabinet_path);
    host.set_model(wavenet_path);
    row("plug-in run(), WaveNet and every stage", [&](int n) {
        const float* ins[1] = {in.data()};
        float* outs[1] = {out.data()};
        host.run(ins, outs, n);
    });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--chain") {
        setenv("LV2_PATH", RYK_LV2_DIR ":/usr/lib/lv2", 0);
        return chain_table();
    }
    setenv("LV2_PATH", RYK_LV2_DIR ":/usr/lib/lv2", 0);
    const struct {
        const char* name;
        json document;
        double host_rate;
    } models[] = {
        {"WaveNet/standard", wavenet(16, 8), rate},
        {"WaveNet/8x4", wavenet(8, 4), rate},
        {"LSTM/16", lstm(16), rate},
        {"LSTM/32", lstm(32), rate},
        {"ConvNet/16", convnet(16), rate},
        {"ConvNet/32", convnet(32), rate},
        {"WaveNet/standard, 44.1 kHz host", wavenet(16, 8), 44100.0},
    };
    std::printf("| model | 16 | 32 | 64 | 128 | 256 | 1024 | 16 vs 64 |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& m : models) {
        const std::string path =
            ryk::test::temp_path(std::string(m.name).replace(std::string(m.name).find('/'), 1, "_"));
        ryk::test::write_text_file(path, m.document.dump());
        ryk::test::Lv2Host host(ryk::test::mono_plugin_uri, m.host_rate, {true, true, false});
        host.set_model(path);
        std::vector<double> factors;
        for (int block : block_sizes)
            factors.push_back(realtime_factor(host, block, m.host_rate));
        std::printf("| %s |", m.name);
        for (double f : factors)
            std::printf(" %.1f |", f);
        std::printf(" %.0f%% |\n", 100.0 * factors[0] / factors[2]);
        std::fflush(stdout);
    }
    return 0;
}
