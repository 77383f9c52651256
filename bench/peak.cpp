// The float32 peak as a benchmark of its own, beside the models measured against it.
#include "peak/float32_peak.h"

#include <benchmark/benchmark.h>

namespace ryk::bench {
namespace {

void BM_Float32Peak(benchmark::State& state)
{
    if (!peak::has_fma()) {
        state.SkipWithError("no AVX2/FMA on this processor");
        return;
    }
    constexpr long long steps = 1 << 16;
    for (auto _ : state)
        benchmark::DoNotOptimize(peak::fma_steps(steps));
    const double flops = peak::flops_per_step * steps * static_cast<double>(state.iterations());
    state.counters["GFLOP_per_s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Float32Peak);

} // namespace
} // namespace ryk::bench
