// `ryk bench` over real models with a short run: one row per block size asked for, whose figures
// agree with each other (percentiles in order, the budget of a block, instances from the real-time
// factor), and not one allocation in process().
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/isa.h>

#include "report_fixtures.h"

namespace ryk::test {
namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Bench, ReportsConsistentFiguresAndNoAllocationAtEachBlockSize)
{
    const std::string models[] = {example_model(), model_file("lstm", lstm_model())};
    for (const std::string& path : models) {
        SCOPED_TRACE(path);
        const ProgramResult r = run_ryk({"bench", path, "--seconds", "0.02", "--block", "1", "48", "300"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 7u) << r.out;
        EXPECT_EQ(lines[0].rfind(path + ": ", 0), 0u);
        EXPECT_NE(lines[0].find(" multiply-adds per sample, at 48000 Hz"), std::string::npos);
        EXPECT_EQ(lines[1].rfind(std::string("kernels: ") + isa_level_name(isa_level()) + "; ", 0), 0u) << lines[1];
        const int blocks[] = {1, 48, 300};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(lines[3 + i]);
            std::istringstream row(lines[3 + i]);
            int block = 0;
            double realtime = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, budget = 0, instances = 0;
            std::string x, of_limit, allocations;
            row >> block >> realtime >> x >> of_limit >> p50 >> p90 >> p99 >> max >> budget >> allocations >> instances;
            ASSERT_FALSE(row.fail());
            EXPECT_EQ(block, blocks[i]);
            EXPECT_EQ(x, "x");
            EXPECT_GT(realtime, 1.0);
            EXPECT_TRUE(of_limit == "n/a" || of_limit.back() == '%');
            EXPECT_GT(p50, 0.0);
            EXPECT_LE(p50, p90);
            EXPECT_LE(p90, p99);
            EXPECT_LE(p99, max);
            EXPECT_NEAR(budget, 1e6 * block / 48000.0, 0.01);
            EXPECT_EQ(allocations, "0");
            // The whole instances of the factor, which is shown rounded to 0.1.
            EXPECT_EQ(instances, std::floor(instances));
            EXPECT_LE(instances, realtime + 0.05);
            EXPECT_GT(instances, realtime - 1.05);
        }
    }
}

// The peak is measured with the multiply-adds of the level the kernels run at, and the header says
// which: a core with full-width AVX-512 units reaches twice AVX2's peak, so one figure for all levels
// would halve or double every fraction.
TEST(Bench, HeaderNamesThePeakOfTheLevelInUse)
{
    const struct {
        IsaLevel level;
        const char* kernel;
    } levels[] = {{IsaLevel::BASELINE, "SSE2 multiply and add, 128-bit"},
                  {IsaLevel::AVX2, "AVX2 FMA, 256-bit"},
                  {IsaLevel::AVX512, "AVX-512 FMA, 512-bit"}};
    for (const auto& l : levels) {
        if (!isa_level_usable(l.level))
            continue;
        const std::string name = isa_level_name(l.level);
        SCOPED_TRACE(name);
        const ProgramResult r = run_program({RYK_TOOL_PROGRAM,
                                             {"bench", example_model(), "--seconds", "0.01", "--block", "64"},
                                             "",
                                             {"RYK_ISA=" + name}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string header = lines_of(r.out).at(1);
        EXPECT_EQ(
            header.rfind("kernels: " + name + "; float32 peak of this core at that level (" + l.kernel + "): ", 0), 0u)
            << header;
        EXPECT_NE(header.find(" GFLOP/s, a real-time limit of "), std::string::npos) << header;
    }
}

// --size measures the form asked for: the container's smallest is a one-tap Linear.
TEST(Bench, MeasuresTheSizeAsked)
{
    const std::string path = model_file("container", container_model());
    const ProgramResult r = run_ryk({"bench", path, "--seconds", "0.02", "--block", "64", "--size", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), path + ": SlimmableContainer, 1 multiply-adds per sample, at 48000 Hz");
}

} // namespace
} // namespace ryk::test
