// `ryk render` at the edges of its files: every format libsndfile writes, read from a pipe as from
// a file; a header that declares frames a pipe does not bring; and outputs past what 32-bit size
// fields hold (the limit lowered through RYK_TEST_SIZE_FIELD_LIMIT, so that no test needs 4 GiB):
// WAV as RF64, AIFF and AU refused or failing at the limit with nothing left behind.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_support.h"

namespace {

using namespace ryk::test;
namespace fs = std::filesystem;

// `cat INPUT | ryk ARGS` in the folder, with `env` added.
ProgramResult piped(const ToolDir& dir, const std::string& input, const std::string& args,
                    const std::vector<std::string>& env = {})
{
    return run_program({"/bin/sh", {"-c", "cat '" + input + "' | '" RYK_TOOL_PROGRAM "' " + args}, dir.dir, env});
}

std::string head_tag(const std::string& path)
{
    const std::vector<unsigned char> bytes = read_binary_file(path);
    return bytes.size() < 4 ? "" : std::string(bytes.begin(), bytes.begin() + 4);
}

// A file of each major format in the first subtype and rate libsndfile will write it with.
struct Written {
    std::string name;
    int rate;
};

std::vector<Written> every_writable_format(const ToolDir& dir)
{
    const int subtypes[] = {SF_FORMAT_PCM_16,  SF_FORMAT_FLOAT,         SF_FORMAT_PCM_24,  SF_FORMAT_PCM_S8,
                            SF_FORMAT_PCM_U8,  SF_FORMAT_VORBIS,        SF_FORMAT_OPUS,    SF_FORMAT_ULAW,
                            SF_FORMAT_ALAW,    SF_FORMAT_GSM610,        SF_FORMAT_DWVW_16, SF_FORMAT_IMA_ADPCM,
                            SF_FORMAT_ALAC_16, SF_FORMAT_MPEG_LAYER_III};
    int majors = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    std::vector<Written> written;
    for (int m = 0; m < majors; ++m) {
        SF_FORMAT_INFO major{};
        major.format = m;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
        if (major.format == SF_FORMAT_RAW)
            continue; // no header to read it by
        bool done = false;
        for (int rate : {48000, 44100, 8000}) {
            for (int subtype : subtypes) {
                SF_INFO info{};
                info.samplerate = rate;
                info.channels = 1;
                info.format = major.format | subtype;
                if (done || sf_format_check(&info) == 0)
                    continue;
                const std::string name = "in" + std::to_string(m) + "." + major.extension;
                SNDFILE* file = sf_open(dir.path(name).c_str(), SFM_WRITE, &info);
                if (file == nullptr)
                    continue;
                const Audio signal = sines(rate, 1, 4800, {440.0});
                const bool whole = sf_writef_float(file, signal.samples.data(), 4800) == 4800;
                done = sf_close(file) == 0 && whole;
                // Some formats are written here but read only elsewhere (SD2 keeps its header in a
                // resource fork): what libsndfile cannot read back is no test of ours.
                SF_INFO back{};
                const int fd = ::open(dir.path(name).c_str(), O_RDONLY);
                SNDFILE* reading = done ? sf_open_fd(fd, SFM_READ, &back, SF_TRUE) : nullptr;
                done = reading != nullptr && back.frames > 0;
                if (reading != nullptr)
                    sf_close(reading);
                else
                    ::close(fd);
                if (!done)
                    for (const std::string& left : dir.files())
                        if (left.find(name) != std::string::npos)
                            fs::remove(dir.path(left));
                if (done)
                    written.push_back({name, rate});
            }
        }
    }
    return written;
}

// A pipe and a file of the same bytes give the same output, in every format: those libsndfile
// cannot read front to back (FLAC lost sync, CAF gave 0 frames) are copied to a temporary first.
TEST(RykRenderFiles, EveryFormatFromAPipeAsFromAFile)
{
    ToolDir dir;
    const std::vector<Written> formats = every_writable_format(dir);
    ASSERT_GE(formats.size(), 15u);
    for (const Written& f : formats) {
        SCOPED_TRACE(f.name);
        const std::string model = "m" + std::to_string(f.rate) + ".ryk";
        dir.write_model(model, identity_model(f.rate));
        const ProgramResult from_file = dir.ryk({"render", "-m", model, f.name, "-o", "file.wav"});
        ASSERT_EQ(from_file.status, 0) << from_file.err;
        const ProgramResult from_pipe = piped(dir, f.name, "render -m " + model + " - -o pipe.wav");
        ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
        const Audio file = read_audio(dir.path("file.wav"));
        const Audio pipe = read_audio(dir.path("pipe.wav"));
        EXPECT_GT(file.frames(), 0u);
        EXPECT_EQ(pipe.rate, file.rate);
        EXPECT_EQ(pipe.samples, file.samples);
    }
    for (const std::string& name : dir.files())
        EXPECT_NE(name.front(), '.') << "a temporary left behind";
}

// A header that declares frames a pipe does not bring is a failure, not an empty output.
TEST(RykRenderFiles, DeclaredFramesThatNeverCome)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    write_audio(dir.path("a.wav"), sines(48000, 1, 4800, {440.0}));
    std::vector<unsigned char> header = read_binary_file(dir.path("a.wav"));
    header.resize(header.size() - 4800 * 4);
    write_binary_file(dir.path("cut.wav"), header);
    const ProgramResult r = piped(dir, "cut.wav", "render -m m.ryk - -o out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "- (m.ryk): -: the header declares 4800 frames, but none could be read\n");
    EXPECT_FALSE(dir.exists("out.wav"));
}

// 4800 float frames are 19200 bytes, and a header needs at most 4096 more: a limit of 23296 holds
// them, 23295 does not. Known lengths choose before the first block; a pipe's output is RF64 that
// becomes WAV again when small, or, in a format that cannot grow, fails at its limit.
TEST(RykRenderFiles, OutputsPastThirtyTwoBitSizes)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    const Audio in = sines(48000, 1, 4800, {440.0});
    write_audio(dir.path("a.wav"), in);
    ASSERT_EQ(dir.ryk({"render", "-m", "m.ryk", "a.wav", "-o", "today.wav"}).status, 0);
    struct SizeCase {
        bool pipe;
        const char* limit;
        const char* output;
        int status;
        const char* tag; // of the output; "" for none
        const char* err;
    };
    const SizeCase cases[] = {
        {false, "23296", "out.wav", 0, "RIFF", nullptr},
        {false, "23295", "out.wav", 0, "RF64", nullptr},
        {false, "23295", "out.caf", 0, "caff", nullptr},
        {false, "23295", "out.aiff", 1, "",
         "a.wav (m.ryk): out.aiff: the audio (19200 bytes) is more than an AIFF file can hold (23295 bytes: its sizes "
         "are 32-bit); write WAV (RF64), W64 or CAF instead\n"},
        {false, "23295", "out.au", 1, "",
         "a.wav (m.ryk): out.au: the audio (19200 bytes) is more than an AU file can hold (23295 bytes: its sizes are "
         "32-bit); write WAV (RF64), W64 or CAF instead\n"},
        {true, "23295", "out.wav", 0, "RIFF", nullptr},
        {true, "23296", "out.aiff", 0, "FORM", nullptr},
        {true, "20000", "out.aiff", 1, "",
         "- (m.ryk): out.aiff: the audio passed 15904 bytes, more than an AIFF file can hold (20000 bytes: its sizes "
         "are 32-bit); write WAV (RF64), W64 or CAF instead\n"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.pipe ? "pipe " : "file ") + c.limit + " " + c.output);
        const std::vector<std::string> env = {std::string("RYK_TEST_SIZE_FIELD_LIMIT=") + c.limit};
        const ProgramResult r =
            c.pipe ? piped(dir, "a.wav", std::string("render -m m.ryk - -o ") + c.output, env)
                   : run_program({RYK_TOOL_PROGRAM, {"render", "-m", "m.ryk", "a.wav", "-o", c.output}, dir.dir, env});
        EXPECT_EQ(r.status, c.status);
        if (c.err != nullptr) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(dir.files().size(), 3u + (c.status == 0)) << "a temporary, or an output that should not be";
        if (c.status != 0)
            continue;
        EXPECT_EQ(head_tag(dir.path(c.output)), c.tag);
        const Audio out = read_with_sox(dir.path(c.output));
        EXPECT_EQ(out.frames(), in.frames());
        // Small enough from a file: the bytes of today's WAV; otherwise the samples.
        if (std::string(c.output) == "out.wav" && std::string(c.tag) == "RIFF" && !c.pipe) {
            EXPECT_EQ(read_binary_file(dir.path(c.output)), read_binary_file(dir.path("today.wav")));
        } else if (std::string(c.output) == "out.wav") {
            EXPECT_EQ(read_audio(dir.path(c.output)).samples, in.samples);
        }
        fs::remove(dir.path(c.output));
    }
    // To standard output, a pipe or a file: nothing at all comes out of a render that fails at the limit.
    for (const char* to : {"| cat >piped.aiff", ">piped.aiff"}) {
        SCOPED_TRACE(to);
        const ProgramResult to_stdout = piped(dir, "a.wav", std::string("render -m m.ryk - -o - --format aiff ") + to,
                                              {"RYK_TEST_SIZE_FIELD_LIMIT=20000"});
        EXPECT_NE(to_stdout.err.find("the audio passed 15904 bytes"), std::string::npos) << to_stdout.err;
        EXPECT_EQ(fs::file_size(dir.path("piped.aiff")), 0u);
    }
}

} // namespace

// Standard output appended to (">>"): the render lands whole after what the file held, and a
// render that fails leaves that untouched (it was once written over, then cut back to nothing).
TEST(RykRenderFiles, StandardOutputAppendedToAFile)
{
    ToolDir dir;
    dir.write_model("m.ryk", identity_model());
    write_audio(dir.path("a.wav"), sines(48000, 1, 4800, {440.0}));
    ASSERT_EQ(dir.ryk({"render", "-m", "m.ryk", "a.wav", "-o", "plain.wav"}).status, 0);
    const std::vector<unsigned char> plain = read_binary_file(dir.path("plain.wav"));
    const std::string kept = "kept\n";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        ASSERT_EQ(std::system(("printf 'kept\\n' >" + dir.path("app.out")).c_str()), 0);
        // Failing: AIFF from a pipe, at a lowered limit that it passes once blocks are written.
        const ProgramResult r = piped(
            dir, "a.wav", std::string("render -m m.ryk ") + (fails ? "- --format aiff" : "a.wav") + " -o - >>app.out",
            fails ? std::vector<std::string>{"RYK_TEST_SIZE_FIELD_LIMIT=20000"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, fails ? 1 : 0) << r.err;
        std::vector<unsigned char> expected(kept.begin(), kept.end());
        if (!fails)
            expected.insert(expected.end(), plain.begin(), plain.end());
        EXPECT_EQ(read_binary_file(dir.path("app.out")), expected);
    }
}
