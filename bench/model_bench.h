// Shared driver of the model benchmarks: blocks of seeded noise at 48 kHz on one thread, at each of
// block_sizes (the benchmark's argument "frames"). Every model benchmark reports the same counters,
// which the summary after the run turns into a table against this core's float32 peak.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include <ryk/dsp.h>

namespace ryk::bench {

// The block sizes every model runs at: hosts' small blocks up to the renderer's 64 and beyond.
constexpr int block_sizes[] = {16, 32, 64, 128};
constexpr double sample_rate = 48000.0;

using ModelFactory = std::function<std::unique_ptr<DSP>()>;

// Gives a model benchmark its "frames" argument, one run per entry of block_sizes.
void at_block_sizes(benchmark::internal::Benchmark* b);

// Heap bytes in use per instance (the allocator's own count, mallinfo2) after building and
// resetting several instances for 64-frame blocks: every matrix, buffer and weight store the model owns.
double heap_bytes_per_instance(const ModelFactory& make);

// Counters: samples_per_s, realtime_x (seconds of audio per CPU second), MAC_per_sample (the
// model's own count, without the floors for per-stage work), GFLOP_per_s (2 flops per
// multiply-accumulate), working_set_bytes, and local_peak_GFLOP_per_s: the float32 peak measured
// just before and after the timed loop.
// Blocks of state.range(0) frames.
void run_blocks(benchmark::State& state, const ModelFactory& make);

// The standard WaveNet of wavenet_bench.cpp (two arrays of ten layers, 16 and 8 channels, Tanh),
// not yet reset: the yardstick of the other stages' costs.
std::unique_ptr<DSP> standard_wavenet();

} // namespace ryk::bench
