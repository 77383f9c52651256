// This core's float32 peak at the library's kernel level: independent chains of the level's widest
// multiply-adds (AVX-512 and AVX2 fused, 512 and 256 bits wide; baseline SSE2 as a multiply and an
// add, 128 bits), enough of them to hide the latency, so the figure is what the units sustain on one
// thread for code of that level. A model's real-time limit at 48 kHz is
// peak / (2 x multiply-accumulates per sample x 48000). Shared by the benchmark program and
// `ryk bench`; not part of the model library.
#pragma once

#include <ryk/isa.h>

namespace ryk::peak {

enum class PeakKernel { NONE, SSE2, AVX2_FMA, AVX512_FMA };

// The kernel of `level`: NONE for the levels of other processors (nothing is measured there).
PeakKernel kernel_for(IsaLevel level);
// The kernel of the level the library's kernels run at, ryk::isa_level().
PeakKernel kernel_in_use();
// "AVX-512 FMA, 512-bit" and so on; "none".
const char* kernel_name(PeakKernel kernel);

// Whether this processor runs the kernel.
bool runs(PeakKernel kernel);

// Floating-point operations per step of steps(): twelve chains x the lanes x (a multiply + an add).
double flops_per_step(PeakKernel kernel);

// Runs `count` steps of the kernel and returns a value that depends on all of them. Only call it
// when runs(kernel).
float steps(PeakKernel kernel, long long count);

// What a pass is timed by: the wall clock, or this thread's CPU time, which a busy machine's other
// work does not inflate (the right peak for figures that are themselves in CPU time).
enum class PeakClock { WALL, THREAD_CPU };

// The clock's reading in seconds, from an arbitrary origin: for timing other work the same way.
double clock_seconds(PeakClock clock);

// Best of several timed passes of about `seconds` in total, in GFLOP/s; 0 when the kernel does not
// run here (NONE included).
double measure_peak_gflops(double seconds, PeakClock clock = PeakClock::WALL, PeakKernel kernel = kernel_in_use());

// measure_peak_gflops() of kernel_in_use(), taken once per process.
double peak_gflops();

} // namespace ryk::peak
