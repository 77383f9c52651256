// Loading a model file's text: JSON parsing, building and the loader's warm-up, as `render` pays
// for it before its first block. Reports load_ms (milliseconds per load) and buffer_bytes (heap per
// instance once loaded and reset for 64-frame blocks). The models are the standard WaveNet (two
// arrays of ten layers, 16 and 8 channels) and the LSTM of hidden size 16, with seeded weights.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <string>

#include <ryk/load.h>

#include "architectures/lstm.h"
#include "loading/model_loader.h"
#include "model_bench.h"

namespace {

nlohmann::json seeded_weights(int count)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    nlohmann::json weights = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        weights.push_back(dist(rng));
    return weights;
}

std::string standard_wavenet_text()
{
    nlohmann::json layers = nlohmann::json::array();
    for (int a = 0; a < 2; ++a) {
        nlohmann::json dilations = nlohmann::json::array();
        for (int d = 1; d <= 512; d *= 2)
            dilations.push_back(d);
        layers.push_back({{"input_size", a ? 16 : 1},
                          {"condition_size", 1},
                          {"channels", a ? 8 : 16},
                          {"head_size", a ? 1 : 8},
                          {"kernel_size", 3},
                          {"dilations", dilations},
                          {"activation", "Tanh"},
                          {"gated", false},
                          {"head_bias", a != 0}});
    }
    return nlohmann::json{{"version", "0.5.0"},
                          {"architecture", "WaveNet"},
                          {"sample_rate", 48000},
                          {"config", {{"layers", layers}, {"head_scale", 0.02}}},
                          {"weights", seeded_weights(13802)}}
        .dump();
}

std::string lstm_text(int hidden)
{
    const auto count = static_cast<int>(ryk::lstm::LSTM::weight_count(1, 1, hidden, 1));
    return nlohmann::json{{"version", "0.5.0"},
                          {"architecture", "LSTM"},
                          {"sample_rate", 48000},
                          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}}},
                          {"weights", seeded_weights(count)}}
        .dump();
}

void register_load(const char* name, const std::string& text)
{
    benchmark::RegisterBenchmark(name, [text](benchmark::State& state) {
        // The library's own parsing of a model text, as a file's is parsed.
        const auto load = [&text] { return ryk::load_model(ryk::parse_model_text(text)); };
        const double buffers = ryk::bench::heap_bytes_per_instance(load);
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            auto model = load();
            benchmark::DoNotOptimize(model.get());
        }
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        state.counters["load_ms"] = spent.count() / static_cast<double>(state.iterations());
        state.counters["buffer_bytes"] = buffers;
    })->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] const bool registered = [] {
    register_load("Load/WaveNet_standard", standard_wavenet_text());
    register_load("Load/LSTM_16", lstm_text(16));
    return true;
}();

} // namespace
