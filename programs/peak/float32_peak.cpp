// Each kernel is compiled for its own instruction set whatever the build's, and only run when the
// processor has it; elsewhere no peak is measured.
#include "peak/float32_peak.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ryk::peak {
namespace {

// Twelve accumulators: two pipes x a latency of four to six cycles need at least eight to twelve.
constexpr int chains = 12;

#if defined(__x86_64__)

// The lane count is deduced from the array, so the same code adds up 4, 8 or 16 floats.
template <std::size_t lanes> float sum(const float (&lane)[lanes])
{
    float total = 0.0f;
    for (float v : lane)
        total += v;
    return total;
}

// One kernel per instruction set, each compiled for its own (the intrinsics cannot share a body).
// Each chain converges to 1 (a = 0.999 a + 0.001), so no value becomes denormal or infinite.
__attribute__((noinline)) float sse2_kernel(long long count)
{
    const __m128 b = _mm_set1_ps(0.999f);
    const __m128 c = _mm_set1_ps(0.001f);
    __m128 a[chains];
    // The chains start at 1.00, 1.01 and so on up to 1.11: twelve different values, so they cannot
    // be merged into fewer.
    for (int k = 0; k < chains; ++k)
        a[k] = _mm_set1_ps(1.0f + 0.01f * static_cast<float>(k));
    for (long long i = 0; i < count; ++i)
        for (int k = 0; k < chains; ++k)
            a[k] = _mm_add_ps(_mm_mul_ps(a[k], b), c);
    // Adding up the chains makes the returned value depend on each one; a chain left out could be
    // dropped as dead code and the step would do less work than flops_per_step() counts.
    __m128 s = a[0];
    for (int k = 1; k < chains; ++k)
        s = _mm_add_ps(s, a[k]);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, s);
    return sum(lanes);
}

__attribute__((target("avx2,fma"), noinline)) float avx2_kernel(long long count)
{
    const __m256 b = _mm256_set1_ps(0.999f);
    const __m256 c = _mm256_set1_ps(0.001f);
    __m256 a[chains];
    for (int k = 0; k < chains; ++k)
        a[k] = _mm256_set1_ps(1.0f + 0.01f * static_cast<float>(k));
    // One fused instruction per chain computes a * b + c, and still counts as two operations, as
    // SSE2's separate multiply and add do.
    for (long long i = 0; i < count; ++i)
        for (int k = 0; k < chains; ++k)
            a[k] = _mm256_fmadd_ps(a[k], b, c);
    __m256 s = a[0];
    for (int k = 1; k < chains; ++k)
        s = _mm256_add_ps(s, a[k]);
    // The aligned store needs an address that is a multiple of the vector's size, here 32 bytes,
    // and may fault on any other.
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    return sum(lanes);
}

__attribute__((target("avx512f"), noinline)) float avx512_kernel(long long count)
{
    const __m512 b = _mm512_set1_ps(0.999f);
    const __m512 c = _mm512_set1_ps(0.001f);
    __m512 a[chains];
    for (int k = 0; k < chains; ++k)
        a[k] = _mm512_set1_ps(1.0f + 0.01f * static_cast<float>(k));
    for (long long i = 0; i < count; ++i)
        for (int k = 0; k < chains; ++k)
            a[k] = _mm512_fmadd_ps(a[k], b, c);
    __m512 s = a[0];
    for (int k = 1; k < chains; ++k)
        s = _mm512_add_ps(s, a[k]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    return sum(lanes);
}

#endif

} // namespace

PeakKernel kernel_for(IsaLevel level)
{
    switch (level) {
    case IsaLevel::BASELINE:
        return PeakKernel::SSE2;
    case IsaLevel::AVX2:
        return PeakKernel::AVX2_FMA;
    case IsaLevel::AVX512:
        return PeakKernel::AVX512_FMA;
    default:
        return PeakKernel::NONE;
    }
}

PeakKernel kernel_in_use()
{
    return kernel_for(isa_level());
}

const char* kernel_name(PeakKernel kernel)
{
    switch (kernel) {
    case PeakKernel::SSE2:
        return "SSE2 multiply and add, 128-bit";
    case PeakKernel::AVX2_FMA:
        return "AVX2 FMA, 256-bit";
    case PeakKernel::AVX512_FMA:
        return "AVX-512 FMA, 512-bit";
    default:
        return "none";
    }
}

bool runs(PeakKernel kernel)
{
#if defined(__x86_64__)
    switch (kernel) {
    case PeakKernel::SSE2:
        // SSE2 belongs to the x86-64 baseline, so there is nothing to ask the processor.
        return true;
    case PeakKernel::AVX2_FMA:
        // The kernel is compiled for both features, so both must be present.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case PeakKernel::AVX512_FMA:
        return __builtin_cpu_supports("avx512f");
    default:
        return false;
    }
#else
    (void)kernel;
    return false;
#endif
}

double flops_per_step(PeakKernel kernel)
{
    // SSE2 gives 2 x 4 x 12 = 96, AVX2 192 and AVX-512 384. NONE would also be counted with 16
    // lanes, so the figure means something only for a kernel that runs() accepts.
    const int lanes = kernel == PeakKernel::SSE2 ? 4 : kernel == PeakKernel::AVX2_FMA ? 8 : 16;
    return 2.0 * lanes * chains;
}

float steps(PeakKernel kernel, long long count)
{
    // The call has no side effects: an opaque count keeps repeated calls from being folded or hoisted.
    asm volatile("" : "+r"(count));
#if defined(__x86_64__)
    switch (kernel) {
    case PeakKernel::SSE2:
        return sse2_kernel(count);
    case PeakKernel::AVX2_FMA:
        return avx2_kernel(count);
    case PeakKernel::AVX512_FMA:
        return avx512_kernel(count);
    default:
        break;
    }
#else
    (void)kernel;
#endif
    return 0.0f;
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

// The time is split into eight equal passes, 0.05 s each for 0.4 s, and the fastest one is
// returned: interruptions and a clock speed still rising can only make a pass slower.
double measure_peak_gflops(double seconds, PeakClock clock, PeakKernel kernel)
{
    if (!runs(kernel))
        return 0.0;
    // About a million steps go between two clock readings, so the cost of reading the clock hardly
    // shows.
    constexpr long long count = 1 << 20;
    constexpr int passes = 8;
    const double pass_seconds = seconds / passes;
    double best = 0.0;
    // Volatile, so that each result counts as used and the calls have to be made.
    volatile float sink = 0.0f;
    for (int p = 0; p < passes; ++p) {
        long long done = 0;
        const double start = clock_seconds(clock);
        double elapsed = 0.0;
        // The clock is read after each call, so a pass makes at least one and may overrun its
        // share by part of a call.
        do {
            sink = sink + steps(kernel, count);
            done += count;
            elapsed = clock_seconds(clock) - start;
        } while (elapsed < pass_seconds);
        // With AVX2, 48 calls in 0.05 s are 50,331,648 steps of 192 operations, or about 193
        // GFLOP/s.
        best = std::max(best, flops_per_step(kernel) * static_cast<double>(done) / elapsed / 1e9);
    }
    return best;
}

double peak_gflops()
{
    // Initialised by the first call, which takes about 0.4 s; threads arriving meanwhile wait for
    // it, and later calls return the stored figure.
    static const double peak = measure_peak_gflops(0.4);
    return peak;
}

} // namespace ryk::peak
