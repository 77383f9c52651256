// Shared driver of the model benchmarks: 64-frame blocks of seeded noise at 48 kHz on one thread.
// Every model benchmark reports the same counters, which the summary after the run turns into a
// table against this core's float32 peak.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include <ryk/dsp.h>

namespace ryk::bench {

constexpr int block_frames = 64;
constexpr double sample_rate = 48000.0;

using ModelFactory = std::function<std::unique_ptr<DSP>()>;

// Heap bytes in use per instance (the allocator's own count, mallinfo2) after building and
// resetting several instances: every matrix, buffer and weight store the model owns.
double heap_bytes_per_instance(const ModelFactory& make);

// Counters: samples_per_s, realtime_x (seconds of audio per CPU second), MAC_per_sample,
// GFLOP_per_s (2 flops per multiply-accumulate), working_set_bytes, and local_peak_GFLOP_per_s:
// the float32 peak measured just before and after the timed loop.
void run_blocks(benchmark::State& state, const ModelFactory& make, double macs_per_sample);

// The standard WaveNet of wavenet_bench.cpp (two arrays of ten layers, 16 and 8 channels, Tanh),
// not yet reset: the yardstick of the other stages' costs.
std::unique_ptr<DSP> standard_wavenet();

} // namespace ryk::bench
