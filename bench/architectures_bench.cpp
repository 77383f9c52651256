// LSTM and ConvNet throughput over 64-frame blocks at 48 kHz. "rtf" is seconds of audio processed
// per second of wall time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "architectures/convnet.h"
#include "architectures/lstm.h"

namespace {

constexpr int block = 64;
constexpr double rate = 48000.0;

std::vector<float> random_values(std::size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> w(n);
    for (auto& v : w)
        v = dist(rng);
    return w;
}

void run_blocks(benchmark::State& state, ryk::DSP& model)
{
    model.reset(rate, block);
    std::vector<double> in(block), out(block);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (auto& v : in)
        v = dist(rng);
    const double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (auto _ : state) {
        model.process(ins, outs, block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
}

void BM_LSTM(benchmark::State& state)
{
    const int hidden = static_cast<int>(state.range(0));
    const auto count = ryk::lstm::LSTM::weight_count(1, 1, hidden, 1);
    ryk::lstm::LSTM model(1, 1, 1, 1, hidden, random_values(count), rate);
    run_blocks(state, model);
}

// A realistic mid-size ConvNet: 16 channels, dilations 1..128 twice, batch norm, Tanh.
void BM_ConvNet(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    std::vector<int> dilations;
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int d = 1; d <= 128; d *= 2)
            dilations.push_back(d);
    const auto count = ryk::convnet::ConvNet::weight_count(1, 1, channels, dilations, true, 1);
    std::vector<float> weights = random_values(count);
    // Keep every batch-norm variance positive: 2 conv taps, then mean, var, weight, bias, eps per stage.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < dilations.size(); ++i) {
        pos += 2 * channels * (i == 0 ? 1 : channels) + channels;
        for (int c = 0; c < channels; ++c)
            weights[pos + c] = 1.0f + weights[pos + c];
        pos += 3 * channels;
        weights[pos++] = 1e-5f;
    }
    ryk::convnet::ConvNet model(1, 1, channels, dilations, true,
                                ryk::activations::parse_activation_config(nlohmann::json("Tanh")), weights, rate, 1);
    run_blocks(state, model);
}

} // namespace

BENCHMARK(BM_LSTM)->Arg(16)->Arg(32);
BENCHMARK(BM_ConvNet)->Arg(16)->Arg(32);
