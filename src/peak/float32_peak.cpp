// The kernel is compiled for AVX2 + FMA whatever the build's instruction set, and only run when
// the processor has them; elsewhere no peak is measured.
#include "peak/float32_peak.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ryk::peak {
namespace {

#if defined(__x86_64__)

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
#else
float fma_kernel(long long)
{
    return 0.0f;
}
#endif

} // namespace

bool has_fma()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

float fma_steps(long long steps)
{
    // The call has no side effects: an opaque count keeps repeated calls from being folded or hoisted.
    asm volatile("" : "+r"(steps));
    return fma_kernel(steps);
}

double clock_seconds(PeakClock clock)
{
    if (clock == PeakClock::THREAD_CPU) {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double measure_peak_gflops(double seconds, PeakClock clock)
{
    if (!has_fma())
        return 0.0;
    constexpr long long steps = 1 << 20;
    constexpr int passes = 8;
    const double pass_seconds = seconds / passes;
    double best = 0.0;
    volatile float sink = 0.0f;
    for (int p = 0; p < passes; ++p) {
        long long done = 0;
        const double start = clock_seconds(clock);
        double elapsed = 0.0;
        do {
            sink = sink + fma_steps(steps);
            done += steps;
            elapsed = clock_seconds(clock) - start;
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

} // namespace ryk::peak
