// The plug-in's run() per mono instance, in the lilv test host at the models' rate (48 kHz), for
// host blocks of 16 to 1024 frames over the reference models (written as model files with seeded
// weights), and once at a 44.1 kHz host, where the resamplers run around the model. Prints one table: real-time factor
// per block size, and 16 frames against 64. Each figure is the best of several timed runs: other work on the machine
// only ever slows one down.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "architectures/convnet.h"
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
        count += ryk::wavenet::LayerArray(p).weight_count();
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

} // namespace

int main()
{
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
