// The per-level table: child runs of this program, one per model, level and round, their results read
// back from Google Benchmark's JSON output. The clock of a shared machine drifts over seconds, so a
// model's runs at the levels follow one another closely, the rounds alternating their order
// (forwards, then backwards), and each cell keeps its fastest run: every level of a ratio gets the
// same chances. Each level's fractions are taken against the best float32 peak its children measured
// in the whole run (each measures the peak of its own level's kernel, its widest multiply-adds, around
// every model): other work only ever lowers a measurement, and one peak for all of a level's rows
// keeps their ratios those of their speeds. Model benchmarks come one row per model and level with a
// column per block size; load benchmarks in a table of their own.
#include "levels.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ryk/isa.h>

#include "model_bench.h"

namespace ryk::bench {
namespace {

struct Figure {
    double realtime_x = 0.0;
    double gflops = 0.0;
    double peak = 0.0;    // the float32 peak measured around the run
    double load_ms = 0.0; // a load benchmark's time per load (then realtime_x is 1 / load_ms)
    double buffer_bytes = 0.0;
};

// model -> figure, for one level.
using Figures = std::map<std::string, Figure>;

// A temporary file's path, the file created empty; empty if it could not be made.
std::string temporary_file()
{
    char path[] = "/tmp/ryk_bench_levels_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return {};
    }
    close(fd);
    return path;
}

std::string read_and_remove(const std::string& path)
{
    std::ifstream file(path);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    return text;
}

// Runs this program (through /proc/self/exe: argv[0] need not be a path) with RYK_ISA=level and the given
// arguments. With `json`, it receives the child's JSON results; its console output comes back in `console` if that is
// given, else goes to /dev/null. False if the child failed.
bool run_child(const char* program, const std::vector<std::string>& args, IsaLevel level, std::string* json,
               std::string* console)
{
    const std::string json_path = json ? temporary_file() : std::string();
    const std::string console_path = console ? temporary_file() : std::string("/dev/null");
    if ((json && json_path.empty()) || console_path.empty())
        return false;
    std::vector<std::string> child_args = {program};
    child_args.insert(child_args.end(), args.begin(), args.end());
    if (json) {
        child_args.push_back("--benchmark_out=" + json_path);
        child_args.push_back("--benchmark_out_format=json");
    }
    std::vector<char*> child_argv;
    for (std::string& a : child_args)
        child_argv.push_back(a.data());
    child_argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("RYK_ISA", isa_level_name(level), 1);
        if (std::freopen(console_path.c_str(), "w", stdout) == nullptr)
            _exit(127);
        execv("/proc/self/exe", child_argv.data());
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (json)
        *json = read_and_remove(json_path);
    if (console)
        *console = read_and_remove(console_path);
    return ok;
}

// The benchmarks that `args` select, by name, as a child lists them.
std::vector<std::string> list_benchmarks(const char* program, std::vector<std::string> args, IsaLevel level)
{
    args.push_back("--benchmark_list_tests=true");
    std::string listing;
    std::vector<std::string> names;
    if (!run_child(program, args, level, nullptr, &listing))
        return names;
    std::size_t begin = 0;
    for (std::size_t end; (end = listing.find('\n', begin)) != std::string::npos; begin = end + 1)
        if (end > begin)
            names.push_back(listing.substr(begin, end - begin));
    return names;
}

// A filter that selects exactly the benchmark `name`.
std::string exact_filter(const std::string& name)
{
    std::string pattern = "--benchmark_filter=^";
    for (const char c : name) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// Merges the model and load benchmarks of one child's results into `figures`, keeping each one's
// fastest run; `order` gains the names not seen before.
void read_figures(const std::string& json, Figures& figures, std::vector<std::string>& order)
{
    const nlohmann::json results = nlohmann::json::parse(json);
    for (const nlohmann::json& run : results.at("benchmarks")) {
        if (run.value("run_type", "") != "iteration")
            continue;
        Figure figure;
        if (run.contains("MAC_per_sample") && run.contains("local_peak_GFLOP_per_s")) {
            figure.realtime_x = run.at("realtime_x");
            figure.peak = run.at("local_peak_GFLOP_per_s");
            figure.gflops = 2.0 * run.at("MAC_per_sample").get<double>() * sample_rate * figure.realtime_x / 1e9;
        } else if (run.contains("load_ms")) {
            figure.load_ms = run.at("load_ms");
            figure.buffer_bytes = run.at("buffer_bytes");
            figure.realtime_x = figure.load_ms > 0.0 ? 1.0 / figure.load_ms : 0.0;
        } else {
            continue;
        }
        const std::string name = run.at("run_name");
        auto [it, inserted] = figures.try_emplace(name);
        if (inserted && std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);
        if (figure.realtime_x > it->second.realtime_x)
            it->second = figure;
    }
}

constexpr const char* frames_tag = "/frames:";

// A model benchmark's name without its block size, and the block size (0 for a load benchmark).
std::pair<std::string, int> split_frames(const std::string& name)
{
    const std::size_t at = name.find(frames_tag);
    if (at == std::string::npos)
        return {name, 0};
    return {name.substr(0, at), std::atoi(name.c_str() + at + std::strlen(frames_tag))};
}

} // namespace

int run_per_level(const char* program, int argc, char** args)
{
    std::vector<std::string> forwarded;
    int rounds = default_rounds;
    bool filtered = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = args[i];
        if (a.rfind(rounds_option, 0) == 0) {
            rounds = std::atoi(a.c_str() + std::strlen(rounds_option));
            if (rounds < 1) {
                std::fprintf(stderr, "%s needs a count of at least 1\n", rounds_option);
                return 1;
            }
            continue;
        }
        filtered = filtered || a.rfind("--benchmark_filter=", 0) == 0;
        forwarded.push_back(a);
    }
    if (!filtered)
        forwarded.push_back("--benchmark_filter=^(LSTM|ConvNet|WaveNet|Load)/");

    std::vector<IsaLevel> levels;
    for (int i = 0; i < isa_level_count; ++i)
        if (isa_level_usable(static_cast<IsaLevel>(i)))
            levels.push_back(static_cast<IsaLevel>(i));
    const std::vector<std::string> names = list_benchmarks(program, forwarded, levels.front());
    if (names.empty()) {
        std::fprintf(stderr, "no benchmark to run\n");
        return 1;
    }
    Figures figures[isa_level_count];
    std::vector<std::string> order;
    for (const std::string& name : names) {
        std::fprintf(stderr, "%s: %d rounds at %zu levels\n", name.c_str(), rounds, levels.size());
        std::vector<std::string> model_args = forwarded;
        model_args.push_back(exact_filter(name)); // the last filter given wins
        for (int round = 0; round < rounds; ++round) {
            for (const IsaLevel level : levels) {
                std::string json;
                if (!run_child(program, model_args, level, &json, nullptr)) {
                    std::fprintf(stderr, "the run of %s at %s failed\n", name.c_str(), isa_level_name(level));
                    return 1;
                }
                read_figures(json, figures[static_cast<int>(level)], order);
            }
            std::reverse(levels.begin(), levels.end());
        }
    }

    // Each level against its own peak: the best its children measured.
    double best_peak[isa_level_count] = {};
    for (int i = 0; i < isa_level_count; ++i)
        for (const auto& [name, figure] : figures[i])
            best_peak[i] = std::max(best_peak[i], figure.peak);
    std::printf("One thread at %.0f Hz, the fastest of %d rounds: %% of the level's own float32 peak (its widest "
                "multiply-adds; the best it measured in this run) and real-time factor, by block size; 16/64: the "
                "16-frame block's speed as a "
                "share of the 64-frame one's.\nPeaks:",
                sample_rate, rounds);
    for (const IsaLevel level : levels)
        std::printf(" %s %.1f GFLOP/s;", isa_level_name(level), best_peak[static_cast<int>(level)]);
    std::printf("\n%-34s %-8s", "model", "level");
    for (const int frames : block_sizes)
        std::printf(" %15d", frames);
    std::printf(" %6s\n", "16/64");
    std::sort(levels.begin(), levels.end());
    std::vector<std::string> models, loads;
    for (const std::string& name : order) {
        const auto [model, frames] = split_frames(name);
        std::vector<std::string>& list = frames == 0 ? loads : models;
        if (std::find(list.begin(), list.end(), model) == list.end())
            list.push_back(model);
    }
    for (const std::string& model : models)
        for (const IsaLevel level : levels) {
            const int i = static_cast<int>(level);
            std::printf("%-34s %-8s", model.c_str(), isa_level_name(level));
            double speed[std::size(block_sizes)] = {};
            for (std::size_t b = 0; b < std::size(block_sizes); ++b) {
                const auto it = figures[i].find(model + frames_tag + std::to_string(block_sizes[b]));
                if (it == figures[i].end()) {
                    std::printf(" %15s", "-");
                    continue;
                }
                speed[b] = it->second.realtime_x;
                const double percent = best_peak[i] > 0.0 ? 100.0 * it->second.gflops / best_peak[i] : 0.0;
                std::printf("  %5.1f%% (%5.1fx)", percent, it->second.realtime_x);
            }
            if (speed[0] > 0.0 && speed[2] > 0.0)
                std::printf(" %5.0f%%", 100.0 * speed[0] / speed[2]);
            std::printf("\n");
        }
    if (loads.empty())
        return 0;
    std::printf("\nLoading (parse, build, warm-up): milliseconds, the fastest of the rounds; buffers: heap bytes per "
                "instance reset for 64-frame blocks.\n%-34s %-8s %10s %12s\n",
                "model", "level", "ms", "buffers");
    for (const std::string& model : loads)
        for (const IsaLevel level : levels) {
            const auto it = figures[static_cast<int>(level)].find(model);
            if (it != figures[static_cast<int>(level)].end())
                std::printf("%-34s %-8s %10.2f %12.0f\n", model.c_str(), isa_level_name(level), it->second.load_ms,
                            it->second.buffer_bytes);
        }
    return 0;
}

} // namespace ryk::bench
