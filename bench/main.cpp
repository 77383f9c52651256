// The benchmark program's entry: runs the selected benchmarks, then prints, for every model
// benchmark, its real-time factor next to its limit at this core's float32 peak (measured in the
// same run by BM_Float32Peak, or here when that benchmark was filtered out) and the fraction reached.
// With --benchmark_repetitions the table shows each benchmark's fastest repetition.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model_bench.h"
#include "peak.h"

namespace {

// The counters of a benchmark's fastest repetition: noise from other work on the machine only ever
// slows a run down, so the best of several repetitions is the steadiest figure.
using Counters = std::map<std::string, double>;

double speed_of(const Counters& c)
{
    if (auto it = c.find("realtime_x"); it != c.end())
        return it->second;
    if (auto it = c.find("GFLOP_per_s"); it != c.end())
        return it->second;
    return 0.0;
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
        double peak = 0.0;
        const char* source = "BM_Float32Peak";
        if (auto it = table.find("BM_Float32Peak"); it != table.end())
            peak = it->second.at("GFLOP_per_s");
        else {
            peak = ryk::bench::peak_gflops();
            source = "measured after the run";
        }
        bool header = false;
        for (const std::string& name : order) {
            const Counters& c = table.at(name);
            if (c.count("MAC_per_sample") == 0)
                continue;
            if (!header) {
                std::printf("\nOne thread, %d-frame blocks at %.0f Hz; float32 peak %.1f GFLOP/s (%s).\n"
                            "limit RTF = peak / (2 x MAC/sample x %.0f); working set = heap bytes per instance.\n",
                            ryk::bench::block_frames, ryk::bench::sample_rate, peak, source,
                            ryk::bench::sample_rate);
                std::printf("%-36s %11s %9s %10s %8s %10s %9s %12s\n", "model", "samples/s", "RTF", "MAC/sample",
                            "GFLOP/s", "limit RTF", "fraction", "working set");
                header = true;
            }
            const double macs = c.at("MAC_per_sample");
            const double rtf = c.at("realtime_x");
            const double limit = peak > 0.0 ? peak * 1e9 / (2.0 * macs * ryk::bench::sample_rate) : 0.0;
            const double fraction = limit > 0.0 ? rtf / limit : 0.0;
            std::printf("%-36s %11.0f %9.2f %10.0f %8.2f %10.1f %8.1f%% %9.1f KiB\n", name.c_str(),
                        c.at("samples_per_s"), rtf, macs, c.at("GFLOP_per_s"), limit, 100.0 * fraction,
                        c.at("working_set_bytes") / 1024.0);
        }
    }

private:
    std::map<std::string, Counters> table;
    std::vector<std::string> order;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
