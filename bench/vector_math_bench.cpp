// Cost per element of tanh, sigmoid and SiLU over 1024 floats, at the baseline level (the per-element
// tanhf / expf formulas) and at every vector level this machine can run. "per_element" is seconds
// of wall time per value (printed with an SI prefix: 1.2n is 1.2 ns). The second argument is the
// spread of the inputs: 1 as in a quiet passage, 4 as in a trained layer, 30 as in a saturator
// driven hard.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/vector_math.h"

namespace {

using ryk::IsaLevel;

constexpr int count = 1024;

std::vector<float> inputs(float spread)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-spread, spread);
    std::vector<float> v(count);
    for (float& x : v)
        x = dist(rng);
    return v;
}

template <void (*F)(const float*, float*, int, IsaLevel)> void run(benchmark::State& state)
{
    const auto level = static_cast<IsaLevel>(state.range(0));
    state.SetLabel(ryk::isa_level_name(level));
    if (!ryk::isa_level_usable(level)) {
        state.SkipWithError("level not usable on this machine");
        return;
    }
    const std::vector<float> in = inputs(static_cast<float>(state.range(1)));
    std::vector<float> out(count);
    for (auto _ : state) {
        F(in.data(), out.data(), count, level);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_element"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VectorMathTanh(benchmark::State& state)
{
    run<ryk::vector_tanh>(state);
}
void BM_VectorMathSigmoid(benchmark::State& state)
{
    run<ryk::vector_sigmoid>(state);
}
void BM_VectorMathSiLU(benchmark::State& state)
{
    run<ryk::vector_silu>(state);
}

} // namespace

BENCHMARK(BM_VectorMathTanh)->ArgsProduct({{0, 1, 2}, {1, 4, 30}});
BENCHMARK(BM_VectorMathSigmoid)->ArgsProduct({{0, 1, 2}, {4}});
BENCHMARK(BM_VectorMathSiLU)->ArgsProduct({{0, 1, 2}, {4}});
