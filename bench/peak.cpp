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
__attribute__((target("avx2,fma"))) float fma_kernel(long long steps)
{
    const __m256 b = _mm256_set1_ps(0.999f);
    const __m256 c = _mm256_set1_ps(0.001f);
    __m256 a0 = _mm256_set1_ps(1.0f), a1 = _mm256_set1_ps(1.01f), a2 = _mm256_set1_ps(1.02f),
           a3 = _mm256_set1_ps(1.03f), a4 = _mm256_set1_ps(1.04f), a5 = _mm256_set1_ps(1.05f),
           a6 = _mm256_set1_ps(1.06f), a7 = _mm256_set1_ps(1.07f), a8 = _mm256_set1_ps(1.08f),
           a9 = _mm256_set1_ps(1.09f), a10 = _mm256_set1_ps(1.10f), a11 = _mm256_set1_ps(1.11f);
    for (long long i = 0; i < steps; ++i) {
        // Each chain converges to 1 (a = 0.999 a + 0.001), so no value becomes denormal or infinite.
        a0 = _mm256_fmadd_ps(a0, b, c);
        a1 = _mm256_fmadd_ps(a1, b, c);
        a2 = _mm256_fmadd_ps(a2, b, c);
        a3 = _mm256_fmadd_ps(a3, b, c);
        a4 = _mm256_fmadd_ps(a4, b, c);
        a5 = _mm256_fmadd_ps(a5, b, c);
        a6 = _mm256_fmadd_ps(a6, b, c);
        a7 = _mm256_fmadd_ps(a7, b, c);
        a8 = _mm256_fmadd_ps(a8, b, c);
        a9 = _mm256_fmadd_ps(a9, b, c);
        a10 = _mm256_fmadd_ps(a10, b, c);
        a11 = _mm256_fmadd_ps(a11, b, c);
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                                 _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7))),
                                   _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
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
            sink = sink + fma_kernel(steps);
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
    for (auto _ : state)
        benchmark::DoNotOptimize(fma_kernel(steps));
    const double flops = flops_per_step * steps * static_cast<double>(state.iterations());
    state.counters["GFLOP_per_s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Float32Peak);

} // namespace
} // namespace ryk::bench
