// This core's float32 peak: independent chains of 8-wide fused multiply-adds, enough of them to
// hide the instruction latency, so the figure is what the FMA units can sustain on one thread.
// A model's real-time limit at 48 kHz is peak / (2 x multiply-accumulates per sample x 48000).
#pragma once

namespace ryk::bench {

// Best of several timed passes of about `seconds` in total, in GFLOP/s; 0 without FMA support.
double measure_peak_gflops(double seconds);

// measure_peak_gflops(), taken once per process.
double peak_gflops();

} // namespace ryk::bench
