#include "model_bench.h"

#include "peak/float32_peak.h"
#include "runtime/footprint.h"

#include <malloc.h>

#include <algorithm>
#include <random>
#include <vector>

namespace ryk::bench {
namespace {

double heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

constexpr int working_set_frames = 64;

} // namespace

void at_block_sizes(benchmark::internal::Benchmark* b)
{
    b->ArgName("frames");
    for (const int frames : block_sizes)
        b->Arg(frames);
}

double heap_bytes_per_instance(const ModelFactory& make)
{
    constexpr int count = 4;
    // A first instance pays for one-time allocations (shared activations, registries) outside the count.
    std::unique_ptr<DSP> first = make();
    first->reset(sample_rate, working_set_frames);
    std::vector<std::unique_ptr<DSP>> models;
    models.reserve(count);
    const double before = heap_in_use();
    for (int i = 0; i < count; ++i) {
        models.push_back(make());
        models.back()->reset(sample_rate, working_set_frames);
    }
    return (heap_in_use() - before) / count;
}

void run_blocks(benchmark::State& state, const ModelFactory& make)
{
    const double working_set = heap_bytes_per_instance(make);
    // The core's clock follows the load of the whole machine; the peak measured right before and
    // after the timed loop is the one this run had.
    const double peak_before = peak::measure_peak_gflops(0.01);
    const int block_frames = static_cast<int>(state.range(0));
    std::unique_ptr<DSP> model = make();
    const Footprint footprint = footprint_of(*model);
    const auto macs_per_sample = static_cast<double>(footprint.multiply_adds - footprint.stage_floor);
    model->reset(sample_rate, block_frames);
    std::vector<double> in(block_frames), out(block_frames);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (double& v : in)
        v = dist(rng);
    const double* ins[1] = {in.data()};
    double* outs[1] = {out.data()};
    for (auto _ : state) {
        model->process(ins, outs, block_frames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Interference only ever lowers a peak measurement, so the higher of the two is the truer one.
    const double local_peak = std::max(peak_before, peak::measure_peak_gflops(0.01));
    const double samples = static_cast<double>(state.iterations()) * block_frames;
    state.SetItemsProcessed(state.iterations() * block_frames);
    state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["realtime_x"] = benchmark::Counter(samples / sample_rate, benchmark::Counter::kIsRate);
    state.counters["MAC_per_sample"] = macs_per_sample;
    state.counters["GFLOP_per_s"] =
        benchmark::Counter(2.0 * macs_per_sample * samples / 1e9, benchmark::Counter::kIsRate);
    state.counters["working_set_bytes"] = working_set;
    state.counters["local_peak_GFLOP_per_s"] = local_peak;
}

} // namespace ryk::bench
