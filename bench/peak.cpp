// Float32 peak measurement and its benchmark. The kernel is compiled for AVX2 + FMA whatever the
// build's instruction set, and only run when the processor has them.
#include "peak.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <immintrin.h>

namespace ryk::bench {
namespace {

bool has_fma()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Twelve accumulators: two FMA pipes x a latency of four to six cycles need at least eight to twelve.
__attribute__((target("avx2,fma"), noinline)) float fma_kernel(long long steps)
{
    const __m256 b = _mm256_set1_ps(0.999f);
    const __m256 c = _mm256_set1_ps(0.001f);
    constexpr int chains = 12;
    __m256 a[chains];
    for (int k = 0; k < chains; ++k)
        a[k] = _mm256_set1_ps(1.0f + 0.01f * static_cast<float>(k));
    for (long long i = 0; i < steps; ++i) {
        // Each chain converges to 1 (a = 0.999 a + 0.001), so no value becomes denormal or infinite.
        for (int k = 0; k < chains; ++k)
            a[k] = _mm256_fmadd_ps(a[k], b, c);
    }
    __m256 s = a[0];
    for (int k = 1; k < chains; ++k)
        s = _mm256_add_ps(s, a[k]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    float total = 0.0f;
    for (float v : lanes)
        total += v;
    return total;
}

// Per loop step: twelve chains x eight lanes x (one multiply + one add).
constexpr double flops_per_step = 2.0 * 8 * 12;

} // namespace

double measure_peak_gflops(double seconds)
{
    if (!has_fma())
        return 0.0;
    using clock = std::chrono::steady_clock;
    constexpr long long steps = 1 << 20;
    constexpr int passes = 8;
    const double pass_seconds = seconds / passes;
    double best = 0.0;
    volatile float sink = 0.0f;
    for (int p = 0; p < passes; ++p) {
        long long done = 0;
        const auto start = clock::now();
        double elapsed = 0.0;
        do {
            long long opaque_steps = steps;
            benchmark::DoNotOptimize(opaque_steps);
            sink = sink + fma_kernel(opaque_steps);
            done += steps;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < pass_seconds);
        best = std::max(best, flops_per_step * static_cast<double>(done) / elapsed / 1e9);
    }
    return best;
}

double peak_gflops()
{
    static const double peak = measure_peak_gflops(0.4);
    return peak;
}

namespace {

void BM_Float32Peak(benchmark::State& state)
{
    if (!has_fma()) {
        state.SkipWithError("no AVX2/FMA on this processor");
        return;
    }
    constexpr long long steps = 1 << 16;
    for (auto _ : state) {
        long long opaque_steps = steps; // the call has no side effects: keep it from being hoisted
        benchmark::DoNotOptimize(opaque_steps);
        benchmark::DoNotOptimize(fma_kernel(opaque_steps));
    }
    const double flops = flops_per_step * steps * static_cast<double>(state.iterations());
    state.counters["GFLOP_per_s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Float32Peak);

} // namespace
} // namespace ryk::bench
