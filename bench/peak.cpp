// The float32 peak as a benchmark of its own, beside the models measured against it: at the kernel
// level the library runs at (RYK_ISA chooses another).
#include "peak/float32_peak.h"

#include <benchmark/benchmark.h>

namespace ryk::bench {
namespace {

void BM_Float32Peak(benchmark::State& state)
{
    const peak::PeakKernel kernel = peak::kernel_in_use();
    if (!peak::runs(kernel)) {
        state.SkipWithError("no peak kernel for this processor's level");
        return;
    }
    state.SetLabel(peak::kernel_name(kernel));
    constexpr long long count = 1 << 16;
    for (auto _ : state)
        benchmark::DoNotOptimize(peak::steps(kernel, count));
    const double flops = peak::flops_per_step(kernel) * count * static_cast<double>(state.iterations());
    state.counters["GFLOP_per_s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Float32Peak);

} // namespace
} // namespace ryk::bench
