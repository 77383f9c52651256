// `ryk bench MODEL [--seconds S] [--block N ...]`: how fast the user's own model runs here. At each
// block size a freshly reset instance processes seeded noise for S seconds; every block is timed on
// the wall clock (what a host waits for), the real-time factor is taken from this thread's CPU time
// (as the benchmark program does: steady on a busy machine), and the heap allocations of the whole
// timed loop are counted (any is a fault: process() must not allocate). Figures are against this
// core's float32 peak at the kernel level in use (AVX-512's is twice AVX2's on a core with full-width
// units), measured in CPU time too.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/describe.h>
#include <ryk/isa.h>

#include "allocation_count/allocation_count.h"
#include "peak/float32_peak.h"
#include "tool/channel_buffers.h"
#include "tool/command.h"
#include "tool/messages.h"
#include "tool/model_file.h"

namespace ryk::tool {
namespace {

using clock = std::chrono::steady_clock;

// The rate of a model whose file names none.
constexpr double fallback_rate = 48000.0;
// The timings of one block size are kept whole up to this many blocks (32 MiB).
constexpr std::size_t max_timed_blocks = std::size_t{1} << 22;

// The largest block measured: sixteen times the block every buffer is sized for at load, as
// Python's Model.reset allows; far beyond any host's, small enough that buffers stay sane.
constexpr int largest_block = 16 * load_block_size;

struct BenchOptions {
    std::string model_path;
    std::optional<double> size;
    double seconds = 1.0;
    std::vector<int> blocks{64, 128, 256, 512};
};

struct BlockResult {
    int block = 0;
    double realtime = 0.0;       // seconds of audio per CPU second
    std::vector<double> micros;  // per block, sorted
    std::size_t allocations = 0; // in the whole timed loop
};

double seconds_since(clock::time_point start)
{
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Noise in [-0.5, 0.5] on every input channel.
ChannelBuffers noise_blocks(const DSP& model, int frames)
{
    ChannelBuffers buffers(model.num_input_channels(), model.num_output_channels(), frames);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (auto& channel : buffers.in)
        for (double& v : channel)
            v = dist(rng);
    return buffers;
}

BlockResult run_block_size(DSP& model, double rate, int block, double seconds)
{
    model.reset(rate, block);
    ChannelBuffers signals = noise_blocks(model, block);
    const auto run = [&] { signals.process(model, block); };

    // Untimed blocks first: caches, branch predictors and the clock settle, and their speed sizes
    // the record so that the timed loop only writes into it.
    const double settle = std::min(0.1, seconds / 5);
    std::size_t settled = 0;
    const auto settle_start = clock::now();
    do {
        run();
        ++settled;
    } while (seconds_since(settle_start) < settle);
    const double block_seconds = seconds_since(settle_start) / static_cast<double>(settled);
    const double expected = std::min(1.5 * seconds / block_seconds + 16, static_cast<double>(max_timed_blocks));

    BlockResult result;
    result.block = block;
    std::vector<double> times(static_cast<std::size_t>(expected));
    std::size_t count = 0;
    double busy = 0.0;
    const std::size_t allocations_before = allocation_count::thread_allocations();
    const double cpu_before = peak::clock_seconds(peak::PeakClock::THREAD_CPU);
    while (busy < seconds && count < times.size()) {
        const auto start = clock::now();
        run();
        const double t = seconds_since(start);
        times[count++] = t;
        busy += t;
    }
    const double cpu = peak::clock_seconds(peak::PeakClock::THREAD_CPU) - cpu_before;
    result.allocations = allocation_count::thread_allocations() - allocations_before;
    times.resize(count);
    std::sort(times.begin(), times.end());
    for (double& t : times)
        t *= 1e6;
    result.micros = std::move(times);
    result.realtime = static_cast<double>(count) * block / rate / cpu;
    return result;
}

double percentile(const std::vector<double>& sorted, double p)
{
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string row(const BlockResult& r, double rate, double limit)
{
    char text[256];
    const double per_block = static_cast<double>(r.allocations) / static_cast<double>(r.micros.size());
    std::snprintf(text, sizeof text, "%6d %10.1fx %9s %9.2f %9.2f %9.2f %9.2f %10.2f %13s %10.0f", r.block, r.realtime,
                  limit > 0.0 ? format("%.2f%%", 100.0 * r.realtime / limit).c_str() : "n/a", percentile(r.micros, 0.5),
                  percentile(r.micros, 0.9), percentile(r.micros, 0.99), r.micros.back(), 1e6 * r.block / rate,
                  r.allocations == 0 ? "0" : format("%.3g", per_block).c_str(), std::floor(r.realtime));
    return text;
}

int run_bench(const BenchOptions& options)
{
    const std::unique_ptr<DSP> model = load_model_file(options.model_path, "bench", options.size);
    const double rate = model->expected_sample_rate() > 0.0 ? model->expected_sample_rate() : fallback_rate;
    const long long macs = nlohmann::json::parse(describe(*model).text())["multiply_adds_per_sample"].get<long long>();
    const double peak = peak::measure_peak_gflops(0.2, peak::PeakClock::THREAD_CPU);
    // The real-time factor this core's peak allows: 2 flops per multiply-add.
    const double limit = macs > 0 && peak > 0.0 ? peak * 1e9 / (2.0 * static_cast<double>(macs) * rate) : 0.0;

    print_line(options.model_path + ": " + model->architecture() + ", " + std::to_string(macs) +
               " multiply-adds per sample, at " + format("%g", rate) + " Hz");
    print_line(std::string("kernels: ") + isa_level_name(isa_level()) + "; float32 peak of this core at that level (" +
               peak::kernel_name(peak::kernel_in_use()) + "): " +
               (peak > 0.0 ? format("%.1f GFLOP/s", peak) + ", a real-time limit of " + format("%.0fx", limit)
                           : std::string("not measured")));
    print_line(
        " block  real-time  of limit   p50 us    p90 us    p99 us    max us  budget us  allocs/block  instances");
    std::size_t allocations = 0;
    for (int block : options.blocks) {
        const BlockResult r = run_block_size(*model, rate, block, options.seconds);
        allocations += r.allocations;
        print_line(row(r, rate, limit));
    }
    print_line("real-time: seconds of audio per CPU second; p50..max: the wall-clock time of one block; "
               "budget: a block's duration; instances: how many run in real time on one core");
    if (allocations != 0) {
        error_line("ryk bench: " + options.model_path + ": process() allocated " + std::to_string(allocations) +
                   " times");
        return 1;
    }
    return 0;
}

// CLI::PositiveNumber's message spells out the largest double.
const CLI::Validator positive_seconds(
    [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool valid = !text.empty() && *end == '\0' && std::isfinite(value) && value > 0.0;
        return valid ? std::string() : "Value " + text + " is not a number of seconds above 0";
    },
    "SECONDS");

} // namespace

Runner add_bench_command(CLI::App& app)
{
    auto options = std::make_shared<BenchOptions>();
    CLI::App* command =
        add_model_command(app, "bench", "Measures how fast a model runs on this machine", options->model_path);
    command->add_option("--seconds", options->seconds, "Timed seconds at each block size")
        ->check(positive_seconds)
        ->capture_default_str();
    command->add_option("--block", options->blocks, "Block sizes in frames")
        ->check(CLI::Range(1, largest_block))
        ->capture_default_str();
    add_size_option(command, options->size);
    return [options] { return run_bench(*options); };
}

} // namespace ryk::tool
