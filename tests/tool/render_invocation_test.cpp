// `ryk` as a user calls it: a table of command lines with their exact status, standard output and
// standard error, and a batch in which some jobs fail while the others complete.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_support.h"

namespace {

using namespace ryk::test;
namespace fs = std::filesystem;

// A job's summary ends with its duration, which no test can know.
std::string without_durations(const std::string& text)
{
    return std::regex_replace(text, std::regex(" in [0-9.]+ s\n"), " in T\n");
}

// Every case starts from a folder holding m.ryk (an identity model at 48 kHz), a.wav and b.wav
// (4800 frames of mono float at 48 kHz) and nan.wav (a.wav with sample 3 not finite).
void make_fixtures(const ToolDir& dir)
{
    dir.write_model("m.ryk", identity_model());
    const Audio a = sines(48000, 1, 4800, {1000.0});
    write_audio(dir.path("a.wav"), a);
    write_audio(dir.path("b.wav"), a);
    Audio nan = a;
    nan.samples[3] = std::nanf("");
    write_audio(dir.path("nan.wav"), nan);
}

const std::vector<std::string> fixtures = {"a.wav", "b.wav", "m.ryk", "nan.wav"};

struct InvocationCase {
    std::vector<std::string> args;
    int status;
    const char* out; // nullptr: anything that contains `out_part`
    const char* out_part;
    const char* err;
    std::vector<std::string> files_after; // beside the fixtures
};

// The usage errors' second line, pasted onto their first as a string literal.
#define TRY_RENDER_HELP "Try 'ryk render --help' for more information.\n"

// One case a line or two, as a reader scans a table.
// clang-format off
const InvocationCase invocation_cases[] = {
    {{"--version"}, 0, "ryk " RYK_VERSION "\n", nullptr, "", {}},
    {{"--help"}, 0, nullptr, "render", "", {}},
    {{"render", "--help"}, 0, nullptr, "--no-clobber", "", {}},
    {{"bogus"}, 2, "", nullptr, "ryk: unknown command 'bogus'\nTry 'ryk --help' for more information.\n", {}},
    {{"render"}, 2, "", nullptr, "ryk render: --model is required\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--frob"}, 2, "", nullptr,
     "ryk render: The following argument was not expected: --frob\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--bits", "12"}, 2, "", nullptr,
     "ryk render: --bits: 12 not in {16,24,32,float}\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "b.wav", "-o", "x.wav"}, 2, "", nullptr,
     "ryk render: x.wav: written by two jobs (a.wav with m.ryk, and b.wav with m.ryk); put {input} and {model} "
     "in -o\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "./a.wav"}, 2, "", nullptr,
     "ryk render: ./a.wav: the output would replace the input a.wav\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "m.ryk"}, 2, "", nullptr,
     "ryk render: m.ryk: the output would replace the model m.ryk\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "x.flac", "--bits", "float"}, 2, "", nullptr,
     "ryk render: x.flac: the format cannot hold float samples\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "{name}.wav"}, 2, "", nullptr,
     "ryk render: -o {name}.wav: unknown field {name} (known: {input}, {model}, {size}, {dir}, {ext})\n"
     TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-j", "0"}, 2, "", nullptr,
     "ryk render: --jobs: 0 threads: give 1 or more\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--size", "nan"}, 2, "", nullptr,
     "ryk render: --size nan: expected a number from 0 to 1\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--target-loudness", "nan"}, 2, "", nullptr,
     "ryk render: --target-loudness nan: expected a level in dB\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--no-normalize", "--target-loudness", "-10"}, 2, "", nullptr,
     "ryk render: --target-loudness excludes --no-normalize\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--skip-existing", "--no-clobber"}, 2, "", nullptr,
     "ryk render: --no-clobber excludes --skip-existing\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "."}, 2, "", nullptr,
     "ryk render: .: is a folder; -o names a file, such as ./{input}-{model}.wav\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "--shard", "3/2"}, 2, "", nullptr,
     "ryk render: --shard 3/2: expected I/N with 1 <= I <= N\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav", "b.wav", "-o", "-"}, 2, "", nullptr,
     "ryk render: '-' (standard input or output) needs a single job; this batch has 2\n" TRY_RENDER_HELP, {}},
    {{"render", "-m", "m.ryk", "a.wav"}, 0, "", nullptr,
     "a.wav (m.ryk): wrote a-m.wav (4800 frames, 1 channel, 48000 Hz, float) in T\n", {"a-m.wav"}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "{model}.{input}.flac"}, 0, "", nullptr,
     "a.wav (m.ryk): wrote m.a.flac (4800 frames, 1 channel, 48000 Hz, 24-bit) in T\n", {"m.a.flac"}},
    {{"render", "-m", "m.ryk", "a.wav", "--shard", "2/2"}, 0, "", nullptr, "", {}},
    {{"render", "-m", "m.ryk", "missing.wav"}, 1, "", nullptr,
     "missing.wav (m.ryk): missing.wav: No such file or directory\n", {}},
    {{"render", "-m", "none.ryk", "a.wav", "b.wav"}, 1, "", nullptr, "none.ryk: No such file or directory\n", {}},
    {{"render", "-m", ".", "-m", "m.ryk", "a.wav", "-o", "{model}-{input}.wav"}, 1, "", nullptr,
     ".: Is a directory\na.wav (m.ryk): wrote m-a.wav (4800 frames, 1 channel, 48000 Hz, float) in T\n", {"m-a.wav"}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "a.wav/x.wav"}, 1, "", nullptr,
     "ryk render: a.wav: Not a directory\n", {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "/dev/null"}, 0, "", nullptr,
     "a.wav (m.ryk): wrote /dev/null (4800 frames, 1 channel, 48000 Hz, float) in T\n", {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "/dev/null", "--format", "flac"}, 0, "", nullptr,
     "a.wav (m.ryk): wrote /dev/null (4800 frames, 1 channel, 48000 Hz, 24-bit) in T\n", {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "b.wav", "--skip-existing"}, 0, "", nullptr,
     "a.wav (m.ryk): skipped: b.wav exists\n", {}},
    {{"render", "-m", "m.ryk", "a.wav", "--size", "0.5"}, 1, "", nullptr,
     "a.wav (m.ryk): Error: this model has no cheaper forms (it is not slimmable)\n", {}},
    {{"render", "-m", "m.ryk", "nan.wav"}, 1, "", nullptr,
     "nan.wav (m.ryk): Error: input sample 3 (from 0) is not finite\n", {}},
    {{"render", "-m", "m.ryk", "nan.wav", "-o", "b.wav"}, 1, "", nullptr,
     "nan.wav (m.ryk): Error: input sample 3 (from 0) is not finite\n", {}},
    {{"render", "-m", "m.ryk", "a.wav", "-o", "b.wav", "--no-clobber"}, 1, "", nullptr,
     "a.wav (m.ryk): b.wav: File exists\n", {}},
};
// clang-format on

TEST(RykInvocation, StatusAndMessages)
{
    for (const InvocationCase& c : invocation_cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        ToolDir dir;
        make_fixtures(dir);
        const std::vector<unsigned char> b_before = read_binary_file(dir.path("b.wav")); // no case may change it
        const ProgramResult r = dir.ryk(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out != nullptr)
            EXPECT_EQ(r.out, c.out);
        else
            EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
        EXPECT_EQ(without_durations(r.err), c.err);
        std::vector<std::string> expected = fixtures;
        expected.insert(expected.end(), c.files_after.begin(), c.files_after.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.files(), expected);
        EXPECT_EQ(read_binary_file(dir.path("b.wav")), b_before);
    }
}

// A model that does not load is reported once, before any job, and its jobs are not run; an input
// with a non-finite sample fails its job alone; the good jobs still write their outputs and the
// status is 1.
TEST(RykInvocation, FailingJobsAmongGoodOnes)
{
    ToolDir dir;
    make_fixtures(dir);
    write_text_file(dir.path("broken.ryk"), "{");
    const ProgramResult r =
        dir.ryk({"render", "-m", "m.ryk", "-m", "broken.ryk", "a.wav", "nan.wav", "b.wav", "-j", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines;
    std::istringstream text(without_durations(r.err));
    for (std::string l; std::getline(text, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0].rfind("broken.ryk: not a model file (JSON expected): line 1, column 2: ", 0), 0u)
        << lines[0]; // first, and once
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines[1], "a.wav (m.ryk): wrote a-m.wav (4800 frames, 1 channel, 48000 Hz, float) in T");
    EXPECT_EQ(lines[2], "b.wav (m.ryk): wrote b-m.wav (4800 frames, 1 channel, 48000 Hz, float) in T");
    EXPECT_EQ(lines[3], "nan.wav (m.ryk): Error: input sample 3 (from 0) is not finite");
    EXPECT_EQ(dir.files(),
              (std::vector<std::string>{"a-m.wav", "a.wav", "b-m.wav", "b.wav", "broken.ryk", "m.ryk", "nan.wav"}));
}

// Output folders are made before the first job (mode 0777 less the umask); {dir} and {ext} name
// the input's folder and extension; two inputs of one name are told apart by what differs; with
// --skip-existing a second run skips every job, reported, with status 0.
TEST(RykInvocation, OutputFoldersPlaceholdersAndSkipping)
{
    ToolDir dir;
    make_fixtures(dir);
    fs::create_directory(dir.path("in"));
    fs::copy_file(dir.path("a.wav"), dir.path("in/a.wav"));
    const ProgramResult same_stem = dir.ryk({"render", "-m", "m.ryk", "a.wav", "in/a.wav"});
    EXPECT_EQ(same_stem.status, 2);
    EXPECT_EQ(same_stem.err, "ryk render: a-m.wav: written by two jobs (a.wav with m.ryk, and in/a.wav with m.ryk); "
                             "the inputs share the name a: put {dir} in -o\n" TRY_RENDER_HELP);

    const std::vector<std::string> batch = {
        "render", "-m", "m.ryk", "a.wav", "in/a.wav", "-o", "out/{model}/{dir}/{input}.{ext}.flac", "--skip-existing"};
    std::vector<std::string> under_umask = {"-c", "umask 027 && exec \"$0\" \"$@\"", RYK_TOOL_PROGRAM};
    under_umask.insert(under_umask.end(), batch.begin(), batch.end());
    const ProgramResult r = run_program({"/bin/sh", under_umask, dir.dir, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir.path("out/m/in")).permissions(), fs::perms(0750));
    EXPECT_EQ(read_with_sox(dir.path("out/m/in/a.wav.flac")).frames(), 4800u);
    EXPECT_EQ(read_with_sox(dir.path("out/m/./a.wav.flac")).frames(), 4800u);
    const ProgramResult again = dir.ryk(batch);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "a.wav (m.ryk): skipped: out/m/./a.wav.flac exists\n"
                         "in/a.wav (m.ryk): skipped: out/m/in/a.wav.flac exists\n");
}

// "-" reads standard input and writes standard output, a pipe at both ends.
TEST(RykInvocation, PipesThroughStandardStreams)
{
    ToolDir dir;
    make_fixtures(dir);
    const ProgramResult r = run_program(
        {"/bin/sh", {"-c", "cat a.wav | '" RYK_TOOL_PROGRAM "' render -m m.ryk - -o - | cat >piped.wav"}, dir.dir, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_durations(r.err), "- (m.ryk): wrote - (4800 frames, 1 channel, 48000 Hz, float) in T\n");
    EXPECT_EQ(read_audio(dir.path("piped.wav")).samples, read_audio(dir.path("a.wav")).samples);
}

// A model is read once for the whole batch, so one from a pipe serves every job.
TEST(RykInvocation, AModelFromAPipeServesEveryJob)
{
    ToolDir dir;
    make_fixtures(dir);
    const ProgramResult r = run_program({"/bin/sh",
                                         {"-c", "cp a.wav b.wav && cat m.ryk | '" RYK_TOOL_PROGRAM
                                                "' render -j 1 -m /dev/stdin a.wav b.wav -o '{input}.out.wav'"},
                                         dir.dir,
                                         {}});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* out : {"a.out.wav", "b.out.wav"})
        EXPECT_EQ(read_audio(dir.path(out)).samples, read_audio(dir.path("a.wav")).samples) << out;
}

// On a terminal (a pseudo-terminal made by script(1)) the batch draws bars and erases them; the
// summary line still comes whole. Elsewhere there are no bars at all: see the table above.
TEST(RykInvocation, ProgressBarsOnlyOnATerminal)
{
    ToolDir dir;
    make_fixtures(dir);
    const ProgramResult r = run_program(
        {"/usr/bin/script", {"-qec", "'" RYK_TOOL_PROGRAM "' render -m m.ryk a.wav", "/dev/null"}, dir.dir, {}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0 of 1 jobs, --:-- left"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033[1A\033[2K"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a.wav (m.ryk): wrote a-m.wav (4800 frames, 1 channel, 48000 Hz, float) in "),
              std::string::npos)
        << r.out;
}

} // namespace
