// WaveNet throughput on characteristic models: two arrays of ten layers (dilations 1..512,
// kernel 3) at several widths, plain and gated. Each model also runs with cheap activations in
// place of Tanh/Sigmoid, which shows the cost of everything but the transcendental functions.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model_bench.h"
#include "wavenet/wavenet.h"

namespace {

using namespace ryk;
using namespace ryk::wavenet;
using activations::ActivationConfig;
using activations::ActivationKind;

ActivationConfig activation(ActivationKind kind)
{
    return ActivationConfig{kind, {}, {}, {}, {}, {}, {}};
}

// Builds one array whose layers all share the same channel count, gating mode and activation pair;
// only the dilation differs from layer to layer.
LayerArrayParams array_params(int input_size, int channels, int head_size, bool head_bias, GatingMode gating,
                              ActivationKind primary, ActivationKind secondary)
{
    std::vector<int> dilations;
    // Doubling from 1 to 512 gives ten dilations. With kernel 3 each layer looks back twice its
    // dilation, so one array reaches 2 x 1023 = 2046 frames into the past.
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back(d);
    const std::size_t layers = dilations.size();
    // Every per-layer vector is sized from the dilation list, so changing the loop above keeps
    // them all the same length.
    return LayerArrayParams(input_size, 1, head_size, 1, channels, channels, std::vector<int>(layers, 3), dilations,
                            std::vector<ActivationConfig>(layers, activation(primary)),
                            std::vector<GatingMode>(layers, gating), head_bias, 1, 1, Layer1x1Params{true, 1},
                            Head1x1Params{false, 0, 1}, std::vector<ActivationConfig>(layers, activation(secondary)),
                            {}, {}, {}, {}, {}, {}, {}, {});
}

struct ReferenceModel {
    // Registered as the benchmark's name; the block size is appended, as in
    // WaveNet/standard/frames:16.
    const char* name;
    int channels0;
    int channels1;
    GatingMode gating;
    ActivationKind primary;
    ActivationKind secondary;
};

// The standard, lighter and gated models; "cheap" swaps in activations without exp/tanh.
const ReferenceModel reference_models[] = {
    {"WaveNet/standard", 16, 8, GatingMode::NONE, ActivationKind::Tanh, ActivationKind::Sigmoid},
    {"WaveNet/standard_fasttanh", 16, 8, GatingMode::NONE, ActivationKind::Fasttanh, ActivationKind::Sigmoid},
    {"WaveNet/standard_relu", 16, 8, GatingMode::NONE, ActivationKind::ReLU, ActivationKind::Sigmoid},
    {"WaveNet/gated", 16, 8, GatingMode::GATED, ActivationKind::Tanh, ActivationKind::Sigmoid},
    {"WaveNet/gated_fasttanh_softsign", 16, 8, GatingMode::GATED, ActivationKind::Fasttanh, ActivationKind::Softsign},
    {"WaveNet/12x6", 12, 6, GatingMode::NONE, ActivationKind::Tanh, ActivationKind::Sigmoid},
    {"WaveNet/12x6_relu", 12, 6, GatingMode::NONE, ActivationKind::ReLU, ActivationKind::Sigmoid},
    {"WaveNet/8x4", 8, 4, GatingMode::NONE, ActivationKind::Tanh, ActivationKind::Sigmoid},
    {"WaveNet/8x4_relu", 8, 4, GatingMode::NONE, ActivationKind::ReLU, ActivationKind::Sigmoid},
    {"WaveNet/4x2", 4, 2, GatingMode::NONE, ActivationKind::Tanh, ActivationKind::Sigmoid},
};

// The model with seeded random weights of exactly the length its layer arrays read (+ head scale).
std::unique_ptr<WaveNet> build(const ReferenceModel& m)
{
    // The arrays chain: the second takes the first's channel count as its input size, and the
    // first's head size equals the second's channel count. For 16 and 8 that is 1 in, 16 channels,
    // head 8, then 16 in, 8 channels, head 1.
    const std::vector<LayerArrayParams> arrays = {
        array_params(1, m.channels0, m.channels1, false, m.gating, m.primary, m.secondary),
        array_params(m.channels0, m.channels1, 1, true, m.gating, m.primary, m.secondary)};
    long long count = 1;
    for (const LayerArrayParams& p : arrays)
        count += LayerArrayShape(p).weights().values;
    // The fixed seed gives every build of a model identical weights, so runs at different block
    // sizes compute with the same network.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (float& w : weights)
        w = dist(rng);
    return std::make_unique<WaveNet>(1, arrays, 1.0f, false, std::nullopt, std::move(weights), nullptr,
                                     bench::sample_rate);
}

// Its initializer runs during static initialization, which puts the benchmarks in the registry
// before main starts them.
[[maybe_unused]] const bool registered = [] {
    for (const ReferenceModel& m : reference_models) {
        // The outer lambda copies the entry because it runs long after this loop has ended. The
        // inner one may refer to that copy, since run_blocks finishes with the factory before it
        // returns.
        benchmark::RegisterBenchmark(m.name, [m](benchmark::State& state) {
            bench::run_blocks(state, [&m] { return build(m); });
        })->Apply(bench::at_block_sizes);
    }
    return true;
}();

} // namespace

std::unique_ptr<DSP> bench::standard_wavenet()
{
    // Picks the model by position, so the standard entry has to stay first in reference_models.
    return build(reference_models[0]);
}
