// The render program end to end: the built binary on small fixtures, checking its exit status,
// every standard-error line, that standard output stays empty, and the output file's bytes.
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "renderer/wav_writer.h"
#include "test_support.h"
#include "wav_bytes.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What one run of the program left behind: exit status and both captured streams. Tests compare
// the streams byte for byte, so they are kept unaltered.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Binary mode keeps line endings as written. A file that is empty or can't be opened gives an
// empty string.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds one shell command that enters `cwd` first, so a relative output name such as "output.wav"
// lands there. Arguments are wrapped in single quotes, which lets them hold spaces but means they
// must not contain a single quote.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd)
{
    std::string command = "cd '" + cwd + "' && '" RYK_RENDER_PROGRAM "'";
    for (const auto& a : args)
        command += " '" + a + "'";
    const std::string out = ryk::test::temp_path("stdout"), err = ryk::test::temp_path("stderr");
    // Input comes from /dev/null, so the program can't wait on the terminal.
    command += " >'" + out + "' 2>'" + err + "' </dev/null";
    // `std::system` returns a wait status, not the exit code, so it has to be unpacked. If the
    // shell did not exit normally the status becomes -1, which matches neither 0 nor 1 in the
    // tests.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

// Reads a little-endian field; `at + 3` must be inside the vector. Bytes 0x80, 0xBB, 0, 0 give
// 0xBB80 = 48000. The top byte is cast to unsigned before its shift, because shifting it as an
// `int` could reach the sign bit.
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Takes everything after the 44-byte header as 32-bit floats: 60 bytes give (60 - 44) / 4 = 4
// samples. The vector must hold at least 44 bytes, since the unsigned subtraction would otherwise
// wrap to a huge count.
std::vector<float> samples_of(const std::vector<unsigned char>& b)
{
    std::vector<float> s((b.size() - 44) / 4);
    std::memcpy(s.data(), b.data() + 44, s.size() * 4);
    return s;
}

// Gives each test a directory and helpers that write model and input files into it. The tests also
// pass this directory to `run_program` as the working directory, so relative output names can be
// checked under `dir`.
class Render : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = ryk::test::temp_path("render");
        fs::create_directories(dir);
    }

    // A Linear model that passes its input through scaled by `gain`.
    std::string model(json extra = json::object(), float gain = 1.0f, json config = json::object())
    {
        json c = {{"receptive_field", 1}, {"bias", false}};
        // A `{}` passed for a json parameter arrives as null, not as an empty object, and `update`
        // throws when given null. Keys in `config` replace the defaults above or add to them.
        if (config.is_object())
            c.update(config);
        json doc = ryk::test::model_document("Linear", c, {gain});
        // `extra` is merged at the top level of the document, beside the config, which is where
        // "sample_rate" and "metadata" go.
        if (extra.is_object())
            doc.update(extra);
        // The counter is shared with `input` and raised before use, so files made by these helpers
        // within one test never overwrite each other.
        const std::string path = dir + "/model" + std::to_string(++serial) + ".ryk";
        ryk::test::write_text_file(path, doc.dump());
        return path;
    }

    // `rate` is passed on for the WAV file only; the samples are not resampled. An empty vector is
    // allowed and gives a file without samples.
    std::string input(const std::vector<std::int16_t>& samples, std::uint32_t rate = 48000)
    {
        const std::string path = dir + "/input" + std::to_string(++serial) + ".wav";
        ryk::test::write_binary_file(path, ryk::test::pcm16_wav(samples, rate));
        return path;
    }

    std::string dir;
    int serial = 0;
};

// The full line expected when the model document carries no loudness, with its newline, so it can
// be joined into an exact comparison of standard error.
const char* const no_loudness = "Model has no loudness metadata; output left at raw level.\n";

TEST_F(Render, WrongArgumentCountsGiveUsage)
{
    // Two or three arguments are valid, so one, four and none are tried. An exact match on
    // standard error shows that nothing is printed besides the usage line.
    for (const auto& args :
         {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b", "c", "d"}, std::vector<std::string>{}}) {
        const auto r = run_program(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: render <model.ryk> <input.wav> [output.wav]\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Render, RendersToDefaultOutputWithExactHeader)
{
    // The gain of 0.5 makes scaling visible in the output: 16384 becomes 0.5 and then 0.25, and
    // -32768 becomes -1 and then -0.5.
    const auto m = model({{"sample_rate", 48000}}, 0.5f);
    const auto in = input({16384, -32768, 0, 8192});
    const auto r = run_program({m, in}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The whole text is compared, so the order of the lines and the absence of others are checked
    // too. With no third argument the name falls back to output.wav.
    EXPECT_EQ(r.err, "Loading model [" + m + "]\nModel loaded successfully\n" + no_loudness +
                         "Wrote 4 samples to output.wav\n");
    const auto bytes = ryk::test::read_binary_file(dir + "/output.wav");
    // Four samples of four bytes follow the 44-byte header. The test stops here on a mismatch,
    // because the code below copies the first 44 bytes.
    ASSERT_EQ(bytes.size(), 44u + 16u);
    // Sixteen bytes a row, as a hex dump shows them.
    // clang-format off
    const unsigned char header[44] = {'R', 'I', 'F', 'F', 52, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 3, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,
                                      4, 0, 32, 0, 'd', 'a', 't', 'a', 16, 0, 0, 0};
    // clang-format on
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 44),
              std::vector<unsigned char>(header, header + 44));
    // Exact equality is right here: these values are sums of few powers of two, so neither the
    // conversion nor the scaling rounds.
    EXPECT_EQ(samples_of(bytes), (std::vector<float>{0.25f, -0.5f, 0.0f, 0.125f}));
}

TEST_F(Render, ChecksTheSampleRate)
{
    struct Case {
        json model_rate; // null: the model file has none
        std::uint32_t file_rate;
        bool passes;
        // The rate expected in the output's header. Rows that must be refused hold 0, which is not
        // looked at.
        std::uint32_t header_rate;
    };
    // The accepted difference is half a hertz, inclusive: 48000.5 against 48000 passes and 48000.6
    // does not. A passing run writes a whole rate, and a model without a rate takes the input
    // file's, 22050 in the last row.
    const Case cases[] = {{48000, 48000, true, 48000},   {48000, 44100, false, 0},   {48000.5, 48000, true, 48000},
                          {48000.4, 48000, true, 48000}, {48000.6, 48000, false, 0}, {nullptr, 22050, true, 22050}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model_rate.dump() + " vs " + std::to_string(c.file_rate));
        json doc = ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, -1);
        if (!c.model_rate.is_null())
            doc["sample_rate"] = c.model_rate;
        const std::string m = dir + "/rate.ryk", out = dir + "/rate.wav";
        ryk::test::write_text_file(m, doc.dump());
        // The cases share one output path, so the file of an earlier passing case has to go before
        // a refused case can be checked for leaving none.
        fs::remove(out);
        const auto r = run_program({m, input({1, 2, 3}, c.file_rate), out}, dir);
        if (c.passes) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(u32_at(ryk::test::read_binary_file(out), 24), c.header_rate);
        } else {
            EXPECT_EQ(r.status, 1);
            // Building the text with a stream gives the default number format, in which 48000.6
            // keeps its fraction and 44100 shows none.
            std::ostringstream expected;
            expected << "Error: Input WAV sample rate (" << double(c.file_rate)
                     << " Hz) does not match model expected rate (" << c.model_rate.get<double>() << " Hz)\n";
            EXPECT_NE(r.err.find(expected.str()), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
    // The same message spelled out in full, so the number format is also pinned by a literal and
    // not only by the stream above.
    const auto mismatch = run_program({model({{"sample_rate", 48000}}), input({1}, 44100)}, dir);
    EXPECT_NE(mismatch.err.find("(44100 Hz) does not match model expected rate (48000 Hz)\n"), std::string::npos);
}

TEST_F(Render, EmptyInputWritesHeaderOnly)
{
    // A loudness of -18 equals the target, so the gain is exactly 1 and the report line has round
    // numbers. Having no samples is not an error.
    const auto r = run_program({model({{"metadata", {{"loudness", -18}}}}), input({}), "empty.wav"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Loudness normalization: model=-18 dB, gain=1 (0 dB)\nWrote 0 samples to empty.wav\n"),
              std::string::npos);
    const auto bytes = ryk::test::read_binary_file(dir + "/empty.wav");
    ASSERT_EQ(bytes.size(), 44u);
    // The RIFF size counts what follows its own field: 36 header bytes plus the data, here 0.
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST_F(Render, BlocksCarryHistoryAndLoudnessScales)
{
    // A one-sample delay over 65 samples: the last block has one frame and sees the previous block.
    json doc = ryk::test::model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {0.0f, 1.0f});
    // The model lies 6 dB under the target of -18, so the gain is 10^(6/20) = 1.99526.
    doc["metadata"] = {{"loudness", -24.0}};
    const std::string m = dir + "/delay.ryk";
    ryk::test::write_text_file(m, doc.dump());
    std::vector<std::int16_t> x(65);
    // A ramp from -3000 to 3400 gives each frame its own value, so a delay that is off by one
    // frame or lost between blocks shows up.
    for (int i = 0; i < 65; ++i)
        x[i] = std::int16_t(100 * i - 3000);
    const auto r = run_program({m, input(x), "delay.wav"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Loudness normalization: model=-24 dB, gain=1.99526 (6 dB)\n"), std::string::npos) << r.err;
    const auto y = samples_of(ryk::test::read_binary_file(dir + "/delay.wav"));
    ASSERT_EQ(y.size(), 65u);
    const double gain = std::pow(10.0, 6.0 / 20.0);
    // Before the first frame the delay line holds silence.
    EXPECT_EQ(y[0], 0.0f);
    // The expected value is scaled in double and rounded to float once. The comparison is exact,
    // so a change in the order or precision of these steps in the renderer can make it fail in the
    // last bit.
    for (int i = 1; i < 65; ++i)
        EXPECT_EQ(y[i], float(double(float(x[i - 1] / 32768.0f)) * gain)) << i;
}

TEST_F(Render, ChannelChecks)
{
    // The leading `{}` leaves the document as it is; the last argument adds the channel count to
    // the config. The run must fail before an output file appears.
    const auto stereo_in = run_program({model({}, 1.0f, {{"in_channels", 2}}), input({1}), "x.wav"}, dir);
    EXPECT_EQ(stereo_in.status, 1);
    EXPECT_NE(
        stereo_in.err.find("Error: render tool currently supports mono input only (model has 2 input channels)\n"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/x.wav"));

    // Two output channels are accepted, unlike two inputs. One input frame must still give exactly
    // one sample, 1000 / 32768 * 2, so the file does not hold both channels.
    const auto two_out = run_program({model({}, 2.0f, {{"out_channels", 2}}), input({1000}), "y.wav"}, dir);
    EXPECT_EQ(two_out.status, 0);
    EXPECT_EQ(samples_of(ryk::test::read_binary_file(dir + "/y.wav")), std::vector<float>{2000 / 32768.0f});
}

TEST_F(Render, LoadFailuresReportTheirMessageOnce)
{
    struct Case {
        std::string model_path;
        // Compared with the end of standard error. A tail that starts with a newline or "]" also
        // shows that the message starts on a line of its own.
        std::string expected_tail;
    };
    const std::string unknown = dir + "/unknown.ryk";
    ryk::test::write_text_file(unknown, ryk::test::model_document("Nope", json::object(), {}).dump());
    const std::string not_json = dir + "/broken.ryk";
    // The text ends after its first character, which is why the parser reports column 2.
    ryk::test::write_text_file(not_json, "{");
    // render's own messages, whatever the other programs say for these files.
    json partial = ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    // This version is one step past the newest fully supported one. It brings only a warning and
    // loading goes on, so the missing weights are what ends it.
    partial["version"] = "0.7.1";
    partial.erase("weights");
    const std::string partial_unweighted = dir + "/partial.ryk";
    ryk::test::write_text_file(partial_unweighted, partial.dump());
    const std::string oversized = dir + "/oversized.ryk"; // sparse: refused from its size
    ryk::test::write_text_file(oversized, "{}");
    // 32 << 20 is 33554432, the limit itself; one byte more is the smallest size that is refused.
    fs::resize_file(oversized, (32u << 20) + 1);
    const Case cases[] = {
        {dir + "/absent.ryk", "Config file doesn't exist!\nFailed to load model\n"},
        {unknown, "No config parser registered for architecture: Nope\nFailed to load model\n"},
        {not_json, "\n[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                   "object key - unexpected end of input; expected string literal\nFailed to load model\n"},
        {dir, "\nbasic_filebuf::underflow error reading the file: Is a directory\nFailed to load model\n"},
        {partial_unweighted, "]\nModel config is a partially-supported version 0.7.1. The latest fully-supported "
                             "version is 0.7.0. Continuing with partial support.\nCorrupted model file is missing "
                             "weights.\nFailed to load model\n"},
        {oversized, "\nModel file is 33554433 bytes, more than the limit of 33554432\nFailed to load model\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model_path);
        const auto r = run_program({c.model_path, input({1}), "never.wav"}, dir);
        EXPECT_EQ(r.status, 1);
        // The loading line is printed first for each of these files, even one that does not exist.
        EXPECT_EQ(r.err.substr(0, 8), "Loading ");
        // Stops before the subtraction below could wrap: an output shorter than the tail would
        // make `substr` throw and hide the real text.
        ASSERT_GE(r.err.size(), c.expected_tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.expected_tail.size()), c.expected_tail);
        // An empty line would mean that a message ended with two newlines or that an empty message
        // was printed.
        EXPECT_EQ(r.err.find("\n\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir + "/never.wav"));
    }
}

TEST_F(Render, InputAndOutputFailures)
{
    // The model is valid here, so the failure belongs to the input file alone. Two lines are
    // expected in direct succession, the reader's and then the program's.
    const auto bad_input = run_program({model(), dir + "/absent.wav", "z.wav"}, dir);
    EXPECT_EQ(bad_input.status, 1);
    EXPECT_NE(bad_input.err.find("Error opening WAV file\nFailed to load input WAV: Failed to open file (is it being "
                                 "used by another program?)\n"),
              std::string::npos)
        << bad_input.err;

    // The parent directories don't exist, and the program is expected to report that instead of
    // creating them.
    const std::string out = dir + "/no/such/dir/out.wav";
    const auto bad_output = run_program({model(), input({1}), out}, dir);
    EXPECT_EQ(bad_output.status, 1);
    EXPECT_NE(bad_output.err.find("Error: Failed to open output file " + out + "\n"), std::string::npos);
}

// 2 GiB of 16-bit samples (a sparse file) would be 4 GiB of float output: refused from the header,
// before a sample is read (this once held 4.2 GB for 9 s before refusing).
TEST_F(Render, RefusesAnInputWhoseOutputPassesTheSizeFields)
{
    const std::string m = model();
    // Starts from a valid file without samples, so only the two size fields need patching before
    // the file is stretched.
    const std::string in = input({});
    std::vector<unsigned char> header = ryk::test::read_binary_file(in);
    // Half of this byte count is 1073741823 samples. As floats they need 4294967292 bytes, and
    // with the 36 header bytes that passes the largest 32-bit value, 4294967295.
    const std::uint32_t data = 0x7FFFFFFE;
    for (int i = 0; i < 4; ++i) {
        // Both sizes are stored low byte first. 36 + `data` still fits in 32 bits, so the input's
        // own header is consistent.
        header[4 + i] = static_cast<unsigned char>((36 + data) >> (8 * i));
        header[40 + i] = static_cast<unsigned char>(data >> (8 * i));
    }
    ryk::test::write_binary_file(in, header);
    // The file is extended to the length its header declares, so the refusal can't be blamed on a
    // truncated input.
    fs::resize_file(in, 44 + std::uintmax_t{data});
    const auto r = run_program({m, in, "big.wav"}, dir);
    // The huge file is removed as soon as the run is over, before the checks.
    fs::remove(in);
    EXPECT_EQ(r.status, 1);
    // There is no loudness line and no "Wrote" line in the exact text, so the run ends right after
    // the model has loaded.
    EXPECT_EQ(r.err, "Loading model [" + m + "]\nModel loaded successfully\nError: " + in +
                         " holds 1073741823 samples, more than a WAV file of 32-bit floats can hold (at most "
                         "1073741814)\n");
    EXPECT_FALSE(fs::exists(dir + "/big.wav"));
}

TEST(WavWriter, RefusesOutputsBeyondTheSizeFields)
{
    const std::string path = ryk::test::temp_path("huge.wav");
    float sample = 0.0f;
    // The count is checked before anything is read from the buffer or the file is created.
    const std::string err = ryk::test::capture_stderr(
        [&] { EXPECT_FALSE(ryk::write_output_wav(path, &sample, ryk::max_output_samples + 1, 48000.0)); });
    // At the limit, 1073741814 * 4 + 36 = 4294967292 still fits in 32 bits. One sample more gives
    // 4294967296, one past the largest value.
    EXPECT_EQ(err, "Error: 1073741815 samples are more than a WAV file can hold (at most 1073741814)\n");
    EXPECT_FALSE(fs::exists(path));
}

} // namespace

namespace {

// Registration must survive static linking: the built program knows every architecture by name.
TEST_F(Render, ProgramKnowsEveryArchitecture)
{
    // The config is a string, so loading fails for each name and the status is 1. What matters is
    // the reason: the message for an unknown architecture, which
    // `LoadFailuresReportTheirMessageOnce` expects for "Nope", must not appear.
    for (const char* name : {"SlimmableContainer", "ConvNet", "Linear", "LSTM", "WaveNet"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".ryk";
        ryk::test::write_text_file(path, ryk::test::model_document(name, "not a config", {}).dump());
        const auto r = run_program({path, input({1}), "never.wav"}, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("No config parser registered"), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// The README's first command: the bundled example renders and lands at -18 dB.
TEST_F(Render, BundledExampleRendersAtTargetLoudness)
{
    // The inputs are found through the source directory compiled into the test, while the output
    // goes to the test's own directory.
    const auto r = run_program(
        {RYK_SOURCE_DIR "/examples/example.ryk", RYK_SOURCE_DIR "/examples/example_input.wav", "example.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto y = samples_of(ryk::test::read_binary_file(dir + "/example.wav"));
    ASSERT_EQ(y.size(), 144000u);
    // Sums the squares in double; the sum divided by the count is the mean square, and 10 * log10
    // of that is the level in dB. A constant 0.125 would give 10 * log10(1/64), about -18.06.
    double energy = 0.0;
    for (float v : y)
        energy += double(v) * v;
    EXPECT_NEAR(10.0 * std::log10(energy / y.size()), -18.0, 0.01);
}

} // namespace
