// This core's float32 peak: independent chains of 8-wide fused multiply-adds, enough of them to
// hide the instruction latency, so the figure is what the FMA units can sustain on one thread.
// A model's real-time limit at 48 kHz is peak / (2 x multiply-accumulates per sample x 48000).
// Shared by the benchmark program and `ryk bench`; not part of the model library.
#pragma once

namespace ryk::peak {

// Per step of fma_steps(): twelve chains x eight lanes x (one multiply + one add).
inline constexpr double flops_per_step = 2.0 * 8 * 12;

// Whether this processor runs the kernel (AVX2 and FMA).
bool has_fma();

// Runs `steps` steps of the kernel and returns a value that depends on all of them. Only call it
// when has_fma().
float fma_steps(long long steps);

// What a pass is timed by: the wall clock, or this thread's CPU time, which a busy machine's other
// work does not inflate (the right peak for figures that are themselves in CPU time).
enum class PeakClock { WALL, THREAD_CPU };

// The clock's reading in seconds, from an arbitrary origin: for timing other work the same way.
double clock_seconds(PeakClock clock);

// Best of several timed passes of about `seconds` in total, in GFLOP/s; 0 without FMA support.
double measure_peak_gflops(double seconds, PeakClock clock = PeakClock::WALL);

// measure_peak_gflops(), taken once per process.
double peak_gflops();

} // namespace ryk::peak
