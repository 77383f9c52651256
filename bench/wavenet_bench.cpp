// WaveNet throughput over 64-frame blocks on characteristic models: two arrays of ten layers
// (dilations 1..512, kernel 3, Tanh) at several widths, plain and gated.
// Counters: samples/s, real-time factor at 48 kHz (seconds of audio per second of CPU),
// multiply-accumulates per sample and the GFLOP/s they imply (2 flops per multiply-accumulate).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "wavenet/wavenet.h"

namespace {

using namespace ryk;
using namespace ryk::wavenet;
using activations::ActivationConfig;
using activations::ActivationKind;

constexpr int block = 64;
constexpr double sample_rate = 48000.0;

ActivationConfig activation(ActivationKind kind) { return ActivationConfig{kind, {}, {}, {}, {}, {}, {}}; }

LayerArrayParams array_params(int input_size, int channels, int head_size, bool head_bias, GatingMode gating)
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back(d);
    const std::size_t layers = dilations.size();
    return LayerArrayParams(input_size, 1, head_size, 1, channels, channels, std::vector<int>(layers, 3),
                            dilations, std::vector<ActivationConfig>(layers, activation(ActivationKind::Tanh)),
                            std::vector<GatingMode>(layers, gating), head_bias, 1, 1, Layer1x1Params{true, 1},
                            Head1x1Params{false, 0, 1},
                            std::vector<ActivationConfig>(layers, activation(ActivationKind::Sigmoid)), {}, {}, {},
                            {}, {}, {}, {}, {});
}

// Multiply-accumulates per frame of a convolution: its weights less its bias.
long long macs(const DilatedConv& c) { return c.weight_count() - c.bias.size(); }
long long macs(const PointwiseConv& c) { return c.weight_count() - (c.has_bias ? c.out_channels() : 0); }
long long macs(const std::unique_ptr<PointwiseConv>& c) { return c ? macs(*c) : 0; }

long long macs_per_sample(const WaveNet& model)
{
    long long total = 0;
    for (const LayerArray& array : model.layer_arrays) {
        total += macs(array.rechannel) + macs(array.head_rechannel);
        for (const Layer& layer : array.layers)
            total += macs(layer.conv) + macs(layer.input_mixin) + macs(layer.layer1x1) + macs(layer.head1x1);
    }
    return total;
}

// The model with seeded random weights of exactly the length its layer arrays read (+ head scale).
std::unique_ptr<WaveNet> build(const std::vector<LayerArrayParams>& arrays)
{
    long long count = 1;
    for (const LayerArrayParams& p : arrays)
        count += LayerArray(p).weight_count();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (float& w : weights)
        w = dist(rng);
    return std::make_unique<WaveNet>(1, arrays, 1.0f, false, std::nullopt, std::move(weights), nullptr, sample_rate);
}

void run(benchmark::State& state, int channels0, int channels1, GatingMode gating)
{
    const std::vector<LayerArrayParams> arrays = {array_params(1, channels0, channels1, false, gating),
                                                  array_params(channels0, channels1, 1, true, gating)};
    std::unique_ptr<WaveNet> model = build(arrays);
    model->reset(sample_rate, block);
    std::vector<double> in(block), out(block);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (double& v : in)
        v = dist(rng);
    const double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (auto _ : state) {
        model->process(ins, outs, block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double samples = static_cast<double>(state.iterations()) * block;
    const double per_sample = static_cast<double>(macs_per_sample(*model));
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["realtime_x"] = benchmark::Counter(samples / sample_rate, benchmark::Counter::kIsRate);
    state.counters["MAC_per_sample"] = per_sample;
    state.counters["GFLOP_per_s"] = benchmark::Counter(2.0 * per_sample * samples / 1e9, benchmark::Counter::kIsRate);
}

void BM_WaveNetStandard(benchmark::State& state) { run(state, 16, 8, GatingMode::NONE); }
void BM_WaveNet12x6(benchmark::State& state) { run(state, 12, 6, GatingMode::NONE); }
void BM_WaveNet8x4(benchmark::State& state) { run(state, 8, 4, GatingMode::NONE); }
void BM_WaveNet4x2(benchmark::State& state) { run(state, 4, 2, GatingMode::NONE); }
void BM_WaveNetGated(benchmark::State& state) { run(state, 16, 8, GatingMode::GATED); }

} // namespace

BENCHMARK(BM_WaveNetStandard);
BENCHMARK(BM_WaveNet12x6);
BENCHMARK(BM_WaveNet8x4);
BENCHMARK(BM_WaveNet4x2);
BENCHMARK(BM_WaveNetGated);
