// Slimmable WaveNet: the cost of a size change (a complete rebuild of the inner model, reset and
// warm-up included) and the processing speed of the widths it switches between. A standard-size
// network: two arrays of ten layers (dilations 1..512, kernel 3, Tanh), 16 then 8 channels.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "architectures/slimmable_wavenet.h"

namespace {

using ryk::slimmable_wavenet::LayerArrayParams;
using ryk::slimmable_wavenet::SlimmableWavenet;

LayerArrayParams standard_array(int input_size, int channels, int head_size)
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back(d);
    const std::size_t n = dilations.size();
    ryk::activations::ActivationConfig tanh;
    tanh.kind = ryk::activations::ActivationKind::Tanh;
    return LayerArrayParams(input_size, 1, head_size, 1, channels, channels, std::vector<int>(n, 3), dilations,
                            std::vector<ryk::activations::ActivationConfig>(n, tanh),
                            std::vector<ryk::wavenet::GatingMode>(n, ryk::wavenet::GatingMode::NONE), true, 1, 1,
                            {true, 1}, {false, channels, 1}, std::vector<ryk::activations::ActivationConfig>(n), {}, {},
                            {}, {}, {}, {}, {}, {});
}

std::unique_ptr<SlimmableWavenet> standard_model(bool reset = true)
{
    std::vector<LayerArrayParams> params = {standard_array(1, 16, 8), standard_array(16, 8, 1)};
    // Walking at full width keeps every value, so its length is the full network's.
    const std::size_t count =
        ryk::slimmable_wavenet::slice_weights(params, std::vector<float>(1 << 20), {16, 8}).size();
    std::vector<float> weights(count);
    for (std::size_t i = 0; i < count; ++i)
        weights[i] = 0.01f * static_cast<float>(static_cast<int>(i % 37) - 18);
    auto model = std::make_unique<SlimmableWavenet>(std::move(params),
                                                    std::vector<std::vector<int>>{{4, 8, 12, 16}, {2, 4, 6, 8}}, 1,
                                                    1.0f, false, nullptr, std::move(weights), 48000.0);
    if (reset)
        model->reset(48000.0, 64);
    return model;
}

// Alternates between two sizes; every iteration builds a new inner model and, when a reset has
// been seen (third argument 1), resets it, which warms it up with its receptive field of silence.
void BM_SlimmableRebuild(benchmark::State& state)
{
    auto model = standard_model(state.range(2) != 0);
    const double sizes[2] = {static_cast<double>(state.range(0)) / 100.0, static_cast<double>(state.range(1)) / 100.0};
    int which = 0;
    for (auto _ : state) {
        model->set_slimmable_size(sizes[which]);
        which ^= 1;
        benchmark::DoNotOptimize(model->active_model.get());
    }
}
BENCHMARK(BM_SlimmableRebuild)
    ->Args({50, 100, 1})
    ->Args({25, 50, 1})
    ->Args({50, 100, 0})
    ->Args({25, 50, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_SlimmableProcess(benchmark::State& state)
{
    auto model = standard_model();
    model->set_slimmable_size(static_cast<double>(state.range(0)) / 100.0);
    std::vector<double> in(64, 0.25), out(64);
    const double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (auto _ : state) {
        model->process(ins, outs, 64);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 64.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlimmableProcess)->Arg(25)->Arg(50)->Arg(100);

} // namespace
