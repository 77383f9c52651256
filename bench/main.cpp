// The benchmark program's entry: runs the selected benchmarks, then prints, for every model
// benchmark, its real-time factor next to its limit at this core's float32 peak for the kernel level
// in use (AVX-512's peak where the library runs AVX-512, and so on) and the fraction reached. The
// clock of a shared machine moves with the load of its other cores, so the peak of a row is the one
// measured just before and after that benchmark (BM_Float32Peak gives the best the core reached in
// the run); "at best peak" holds the same fraction against the run's best peak, the cautious figure.
// With --benchmark_repetitions a row is its fastest repetition. With --levels the model benchmarks
// run at every instruction-set level instead, in alternated rounds, into one table (levels.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "levels.h"
#include "model_bench.h"
#include "peak/float32_peak.h"

namespace {

// The counters of a benchmark's best repetition: noise from other work on the machine only ever
// slows a run down, so the fastest of several repetitions is the steadiest figure. (Choosing by
// the fraction instead would favour the repetitions whose peak measurement was disturbed.)
using Counters = std::map<std::string, double>;

double speed_of(const Counters& c)
{
    auto value = [&](const char* key) {
        auto it = c.find(key);
        return it == c.end() ? 0.0 : it->second;
    };
    return value("realtime_x") > 0.0 ? value("realtime_x") : value("GFLOP_per_s");
}

class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            Counters c;
            for (const auto& [key, counter] : run.counters)
                c[key] = counter.value;
            const std::string name = run.run_name.str();
            auto it = table.find(name);
            if (it == table.end()) {
                order.push_back(name);
                table.emplace(name, std::move(c));
            } else if (speed_of(c) > speed_of(it->second)) {
                it->second = std::move(c);
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void print_summary() const
    {
        bool header = false;
        for (const std::string& name : order) {
            const Counters& c = table.at(name);
            if (c.count("MAC_per_sample") == 0)
                continue;
            if (!header) {
                std::printf("\nOne thread, blocks of the frames that each name gives, at %.0f Hz, kernels at %s. peak: "
                            "float32 GFLOP/s of this core at that level (%s) measured around the benchmark; limit RTF "
                            "= peak / (2 x MAC/sample x %.0f);\nworking set: heap bytes per instance.",
                            ryk::bench::sample_rate, ryk::isa_level_name(ryk::isa_level()),
                            ryk::peak::kernel_name(ryk::peak::kernel_in_use()), ryk::bench::sample_rate);
                std::printf(" Best peak in this run: %.1f GFLOP/s.", best_peak());
                std::printf("\n%-34s %11s %8s %10s %8s %7s %10s %9s %13s %12s\n", "model", "samples/s", "RTF",
                            "MAC/sample", "GFLOP/s", "peak", "limit RTF", "fraction", "at best peak", "working set");
                header = true;
            }
            const double macs = c.at("MAC_per_sample");
            const double rtf = c.at("realtime_x");
            const double peak =
                c.count("local_peak_GFLOP_per_s") ? c.at("local_peak_GFLOP_per_s") : ryk::peak::peak_gflops();
            auto fraction_at = [&](double gflops) {
                return gflops > 0.0 ? rtf * 2.0 * macs * ryk::bench::sample_rate / (gflops * 1e9) : 0.0;
            };
            const double limit = peak > 0.0 ? peak * 1e9 / (2.0 * macs * ryk::bench::sample_rate) : 0.0;
            std::printf("%-34s %11.0f %8.2f %10.0f %8.2f %7.1f %10.1f %8.1f%% %12.1f%% %9.1f KiB\n", name.c_str(),
                        c.at("samples_per_s"), rtf, macs, c.at("GFLOP_per_s"), peak, limit, 100.0 * fraction_at(peak),
                        100.0 * fraction_at(best_peak()), c.at("working_set_bytes") / 1024.0);
        }
    }

  private:
    // The highest peak measured in the run: BM_Float32Peak's, or any model's own measurement.
    double best_peak() const
    {
        double best = 0.0;
        for (const auto& [name, c] : table) {
            if (auto it = c.find("local_peak_GFLOP_per_s"); it != c.end())
                best = std::max(best, it->second);
            if (name == "BM_Float32Peak")
                best = std::max(best, c.at("GFLOP_per_s"));
        }
        return best;
    }

    std::map<std::string, Counters> table;
    std::vector<std::string> order;
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == ryk::bench::per_level_option) {
            std::vector<char*> rest(argv + 1, argv + argc);
            rest.erase(rest.begin() + (i - 1));
            return ryk::bench::run_per_level(argv[0], static_cast<int>(rest.size()), rest.data());
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
