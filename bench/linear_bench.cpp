// Linear filter throughput over 64-frame blocks.
#include <benchmark/benchmark.h>

#include <vector>

#include "architectures/linear.h"

// Times a single-channel filter of 32 or 256 equal taps that sum to 1, reset once for 64-frame
// blocks before the loop and then fed the same constant block on each pass.
static void BM_Linear(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    std::vector<float> weights(taps, 1.0f / taps);
    ryk::Linear model(1, 1, taps, false, weights, 48000.0);
    model.reset(48000.0, 64);
    std::vector<double> in(64, 0.25), out(64);
    const double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (auto _ : state) {
        model.process(ins, outs, 64);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Linear)->Arg(32)->Arg(256);
