// LSTM and ConvNet throughput on characteristic models: LSTM of hidden size 16 and 32 and of two
// layers of 32, and a mid-size ConvNet (dilations 1..128 twice, batch norm) at 16 and 32 channels,
// with Tanh and, to show the cost of everything but the transcendental function, ReLU.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "architectures/convnet.h"
#include "architectures/lstm.h"
#include "convnet_weights.h"
#include "model_bench.h"

namespace {

std::vector<float> random_values(std::size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> w(n);
    for (auto& v : w)
        v = dist(rng);
    return w;
}

// "LSTM/<hidden>" for one layer, "LSTM/<layers>x<hidden>" for more.
void register_lstm(int layers, int hidden)
{
    const std::vector<float> weights = random_values(ryk::lstm::LSTM::weight_count(layers, 1, hidden, 1));
    const std::string name =
        "LSTM/" + (layers == 1 ? std::string() : std::to_string(layers) + "x") + std::to_string(hidden);
    benchmark::RegisterBenchmark(name.c_str(), [layers, hidden, weights](benchmark::State& state) {
        ryk::bench::run_blocks(state, [&] {
            return std::make_unique<ryk::lstm::LSTM>(1, 1, layers, 1, hidden, weights, ryk::bench::sample_rate);
        });
    })->Apply(ryk::bench::at_block_sizes);
}

void register_convnet(int channels, const char* activation)
{
    std::vector<int> dilations;
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int d = 1; d <= 128; d *= 2)
            dilations.push_back(d);
    const auto count = ryk::convnet::ConvNet::weight_count(1, 1, channels, dilations, true, 1);
    std::vector<float> weights = random_values(count);
    ryk::bench::make_batchnorm_valid(weights, channels, dilations);
    const auto config = ryk::activations::parse_activation_config(nlohmann::json(activation));
    const std::string name = "ConvNet/" + std::to_string(channels) + (std::string(activation) == "Tanh" ? "" : "_relu");
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        ryk::bench::run_blocks(state, [&] {
            return std::make_unique<ryk::convnet::ConvNet>(1, 1, channels, dilations, true, config, weights,
                                                           ryk::bench::sample_rate, 1);
        });
    })->Apply(ryk::bench::at_block_sizes);
}

[[maybe_unused]] const bool registered = [] {
    register_lstm(1, 16);
    register_lstm(1, 32);
    register_lstm(2, 32);
    register_convnet(16, "Tanh");
    register_convnet(16, "ReLU");
    register_convnet(32, "Tanh");
    return true;
}();

} // namespace
