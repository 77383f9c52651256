// `ryk render`'s batch within its bounds: a thread ceiling far beyond the work starts no more threads
// than the work needs, a thread that cannot start is an error before any job runs, an input rate
// outside 1..768000 Hz is refused whatever the format and one at its low end renders in bounded
// memory, and the batch's progress counts each job by
// its work.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_support.h"

namespace {

using namespace ryk::test;

// `ryk ARGS` in `dir` with its address space limited to 1 GiB: room for a few dozen threads' stacks.
ProgramResult ryk_in_one_gib(const ToolDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> shell = {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", RYK_TOOL_PROGRAM};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_program({"/bin/sh", shell, dir.dir, {}});
}

std::string bytes_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void put_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

#if defined(RYK_SANITIZE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers reserve more address space than the limit"
#else
#define SKIP_UNDER_SANITIZERS()
#endif

// Within 1 GiB of address space: threads follow the work, a thread that cannot start is an error,
// and a 1 Hz input renders (1200 frames are 20 minutes at the model's 48 kHz: it took gigabytes, the
// resampler giving all of a read's output at once).
TEST(RykRenderBatch, ThreadsAndMemoryStayWithinBounds)
{
    SKIP_UNDER_SANITIZERS();
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    write_audio(dir.path("a.wav"), sines(48000, 2, 4800, {1000.0}));
    write_audio(dir.path("slow.wav"), sines(1, 1, 1200, {0.1}));

    const ProgramResult slow = ryk_in_one_gib(dir, {"render", "-m", "m.ryk", "slow.wav", "-o", "slow-out.wav"});
    ASSERT_EQ(slow.status, 0) << slow.err;
    const Audio back = read_audio(dir.path("slow-out.wav"));
    EXPECT_EQ(back.rate, 1);
    EXPECT_EQ(back.frames(), 1200u);

    // One job on a ceiling of 100000 threads: it asks for no more than its segments need.
    const ProgramResult one = ryk_in_one_gib(dir, {"render", "-m", "m.ryk", "-j", "100000", "a.wav"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(dir.exists("a-m.wav"));

    // 300 jobs on 300 threads cannot start in 1 GiB: one line, status 1, and no job run.
    std::vector<std::string> args = {"render", "-m", "m.ryk", "-j", "300", "-o", "out/{input}.wav"};
    ASSERT_EQ(std::system(("mkdir " + dir.path("out")).c_str()), 0);
    for (int k = 0; k < 300; ++k) {
        const std::string name = "i" + std::to_string(k) + ".wav";
        put_bytes(dir.path(name), bytes_of(dir.path("a.wav")));
        args.push_back(name);
    }
    const ProgramResult many = ryk_in_one_gib(dir, args);
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.signal, 0);
    EXPECT_EQ(many.err.rfind("ryk render: cannot start thread ", 0), 0u) << many.err;
    EXPECT_NE(many.err.find(" of 300: "), std::string::npos) << many.err;
    EXPECT_EQ(std::count(many.err.begin(), many.err.end(), '\n'), 1) << many.err;
    EXPECT_EQ(std::system(("rmdir " + dir.path("out")).c_str()), 0) << "a job ran";
}

// A little-endian or big-endian 32-bit field.
std::string le32(std::uint32_t v)
{
    return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
std::string be32(std::uint32_t v)
{
    return {char(v >> 24 & 0xff), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

TEST(RykRenderBatch, InputRatesOutsideOneTo768000HzAreRefusedInEveryFormat)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    const Audio short_sine = sines(8000, 1, 100, {1000.0});
    // WAV and AU keep the rate in a 32-bit field at a fixed place: written at 8 kHz, then rewritten.
    write_audio(dir.path("g.wav"), short_sine);
    std::string wav = bytes_of(dir.path("g.wav"));
    wav.replace(24, 4, le32(1000000000));
    put_bytes(dir.path("g.wav"), wav);
    write_audio(dir.path("z.au"), short_sine, 0x030006);
    std::string au = bytes_of(dir.path("z.au"));
    au.replace(16, 4, be32(2000000));
    put_bytes(dir.path("z.au"), au);
    write_audio(dir.path("h.caf"), sines(800000, 1, 100, {1000.0}), 0x180006);

    struct Case {
        const char* input;
        const char* rate;
    };
    for (const Case c : {Case{"g.wav", "1000000000"}, Case{"z.au", "2000000"}, Case{"h.caf", "800000"}}) {
        const ProgramResult r = dir.ryk({"render", "-m", "m.ryk", c.input, "-o", "out.wav"});
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.err, std::string(c.input) + " (m.ryk): " + c.input + ": a sample rate of " + c.rate +
                             " Hz is outside 1..768000 Hz\n");
        EXPECT_FALSE(dir.exists("out.wav"));
    }
    // The ends of the range render.
    write_audio(dir.path("top.wav"), sines(768000, 1, 1000, {1000.0}));
    const ProgramResult top = dir.ryk({"render", "-m", "m.ryk", "top.wav", "-o", "top-out.wav"});
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(read_audio(dir.path("top-out.wav")).frames(), 1000u);
}

// Three short jobs, then one of five hundred times their frames: once the short ones are done, the
// batch has done little more than the long job itself (it counted each job the same: 75% and more).
TEST(RykRenderBatch, ProgressCountsEachJobByItsWork)
{
    ToolDir dir;
    // 4096 taps, the last one 1: the long job takes long enough for bars to be drawn while it runs.
    std::vector<float> taps(4096, 0.0f);
    taps.back() = 1.0f;
    dir.write_model("m.ryk", model_document("Linear", {{"receptive_field", 4096}, {"bias", false}}, taps));
    const Audio short_sine = sines(48000, 1, 4800, {1000.0});
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        write_audio(dir.path(name), short_sine);
    write_audio(dir.path("long.wav"), sines(48000, 1, 2400000, {1000.0}));
    // One thread, so the jobs run in the batch's order: a, b, c, long.
    const ProgramResult r = run_program(
        {"/usr/bin/script",
         {"-qec", "'" RYK_TOOL_PROGRAM "' render -j 1 -m m.ryk a.wav b.wav c.wav long.wav -o '{input}.out.wav'",
          "/dev/null"},
         dir.dir,
         {}});
    ASSERT_EQ(r.status, 0) << r.out;
    // The bars, each line as drawn: the cursor controls between them become line ends.
    const std::string text = std::regex_replace(r.out, std::regex("\033\\[[0-9]*[A-Z]|\r"), "\n");
    std::istringstream lines(text);
    int long_percent = -1;
    int compared = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\\] +([0-9]+)%  long\\.wav \\(m\\.ryk\\)$"))) {
            long_percent = std::stoi(m[1]);
        } else if (std::regex_search(line, m, std::regex("\\] +([0-9]+)%  3 of 4 jobs")) && long_percent >= 0) {
            EXPECT_LE(std::stoi(m[1]), long_percent + 2) << line;
            compared += long_percent < 97 ? 1 : 0;
        }
    }
    EXPECT_GT(compared, 0) << r.out;
}

} // namespace
