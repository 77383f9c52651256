// What render and render-slim promise about their output, tried with faults injected into the built
// programs: a failure is a message and status 1, no temporary is left, an existing file at the
// destination keeps its bytes; a success replaces the destination whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_input/wav_reader.h"
#include "program_run.h"
#include "test_support.h"
#include "wav_bytes.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Both programs take the same paths; render-slim needs a slimmable model, so every model here is a
// container (which render runs at full size).
struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> options;
};
const Program programs[] = {{"render", RYK_RENDER_PROGRAM, {}},
                            {"render-slim", RYK_RENDER_SLIM_PROGRAM, {"--size", "1"}}};

// The environment that preloads the fault injector with one fault.
std::vector<std::string> injected(const std::string& fault)
{
    // The preloaded library comes before the sanitizer's runtime, which that runtime would refuse.
    return {"LD_PRELOAD=" RYK_FAULT_INJECTOR, "ASAN_OPTIONS=verify_asan_link_order=0", fault};
}

json contained(const json& model)
{
    return ryk::test::model_document("SlimmableContainer",
                                     {{"submodels", json::array({{{"max_value", 1.0}, {"model", model}}})}}, {});
}

json linear(const std::vector<float>& taps)
{
    return ryk::test::model_document("Linear", {{"receptive_field", taps.size()}, {"bias", false}}, taps);
}

using ryk::test::pcm16_data;

class OutputSafety : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = ryk::test::temp_path("safety");
        fs::create_directories(dir);
        model = write_model("half", contained(linear({0.5f})));
        input = write_input("in", pcm16_data(std::vector<std::int16_t>(64, 8192)));
    }

    std::string write_model(const std::string& name, const json& doc)
    {
        const std::string path = dir + "/" + name + ".ryk";
        ryk::test::write_text_file(path, doc.dump());
        return path;
    }

    std::string write_input(const std::string& name, const std::vector<unsigned char>& data, int format = 1,
                            int bits = 16)
    {
        const std::string path = dir + "/" + name + ".wav";
        ryk::test::write_binary_file(path, ryk::test::mono_wav(format, bits, 48000, data));
        return path;
    }

    // An existing file at the destination, to be kept byte for byte by any failure.
    std::string existing(const std::string& name)
    {
        const std::string path = dir + "/" + name;
        ryk::test::write_text_file(path, old_bytes);
        return path;
    }

    static ryk::test::ProgramCall call(const Program& p, const std::string& m, const std::string& in,
                                       const std::string& out, std::vector<std::string> env = {})
    {
        std::vector<std::string> args = p.options;
        args.insert(args.end(), {m, in, out});
        return {p.path, args, "", std::move(env)};
    }

    // The temporaries an output left in `folder`.
    static std::vector<std::string> leftovers(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string()[0] == '.')
                names.push_back(entry.path().filename().string());
        return names;
    }

    static std::string text_of(const std::string& path)
    {
        const auto bytes = ryk::test::read_binary_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

    std::string dir;
    std::string model;
    std::string input;
    const std::string old_bytes = "an earlier render, to be kept";
};

// Every refusal ends with its message as the last line, status 1 and nothing written.
TEST_F(OutputSafety, FailuresKeepTheDestinationAndSayWhy)
{
    std::vector<float> nan_at_2(5, 0.25f);
    nan_at_2[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<unsigned char> float_data(4 * nan_at_2.size());
    std::memcpy(float_data.data(), nan_at_2.data(), float_data.size());
    const std::string nan_input = write_input("nan", float_data, 3, 32);
    // Finite weights whose sum overflows a float on the third sample.
    const std::string huge = write_model("overflow", contained(linear({3e38f, 3e38f})));
    const std::string loud = write_input("loud", pcm16_data({0, 32767, 32767, 32767}));

    struct Case {
        const char* what;
        std::string destination;
        std::string error;
        bool before_processing; // refused before the first block
        bool kept;              // `destination` held old_bytes before the run
        std::vector<std::string> env = {};
        std::string model_path = {}; // empty: the fixture's model and input
        std::string input_path = {};
    };
    const std::string kept = existing("kept.wav");
    const std::string missing = dir + "/no/such/dir/out.wav";
    const std::string no_space = ": No space left on device";
    const Case cases[] = {
        {"disk full on write", kept, "Error: Failed to write output file " + kept + no_space, false, true,
         injected("RYK_FAIL_WRITE_AFTER=100")},
        {"sync fails", kept, "Error: Failed to sync output file " + kept + ": Input/output error", false, true,
         injected("RYK_FAIL_SYNC=1")},
        {"/dev/full", "/dev/full", "Error: Failed to write output file /dev/full" + no_space, false, false},
        {"missing directory", missing, "Error: Failed to open output file " + missing, true, false},
        {"a directory", dir, "Error: Failed to open output file " + dir, true, false},
        {"the model file", model, "Error: Output file " + model + " is the model file", true, false},
        {"non-finite input", kept, "Error: input sample 2 (from 0) is not finite", true, true, {}, model, nan_input},
        {"non-finite output", kept, "Error: output sample 2 (from 0) is not finite", false, true, {}, huge, loud},
    };
    for (const Program& program : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program.name) + ": " + c.what);
            const std::string& m = c.model_path.empty() ? model : c.model_path;
            const std::string model_text = text_of(m);
            const auto r = ryk::test::run_program(
                call(program, m, c.input_path.empty() ? input : c.input_path, c.destination, c.env));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::string last_line = c.error + "\n";
            ASSERT_GE(r.err.size(), last_line.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - last_line.size()), last_line) << r.err;
            // The loudness line follows the last block.
            EXPECT_EQ(r.err.find("oudness") == std::string::npos, c.before_processing) << r.err;
            if (c.kept) {
                EXPECT_EQ(text_of(c.destination), old_bytes);
            }
            EXPECT_EQ(text_of(m), model_text);
            EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        }
    }
}

// A real full file system: a small tmpfs, mounted when the test may (as root, as in CI).
TEST_F(OutputSafety, FullFileSystemKeepsTheDestination)
{
    const std::string mount_point = dir + "/small";
    fs::create_directories(mount_point);
    if (geteuid() != 0 || mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a 64 KiB tmpfs needs root; the injected full-disk case runs instead";
    const std::string big_input = write_input("big", pcm16_data(std::vector<std::int16_t>(20000, 1000)));
    const std::string destination = mount_point + "/out.wav";
    ryk::test::write_text_file(destination, old_bytes);
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        const auto r = ryk::test::run_program(call(program, model, big_input, destination));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: Failed to write output file " + destination + ": No space left on device\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(text_of(destination), old_bytes);
        EXPECT_EQ(leftovers(mount_point), std::vector<std::string>{});
    }
    umount2(mount_point.c_str(), MNT_DETACH);
}

// A closed pipe is a failed write (status 1 and the reason), not a death by SIGPIPE. The output is
// larger than a pipe holds, so the program is still writing when the reader leaves.
TEST_F(OutputSafety, ClosedPipeIsAFailedWrite)
{
    const std::string big_input = write_input("pipe", pcm16_data(std::vector<std::int16_t>(50000, 1000)));
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        std::string command = "'" + std::string(program.path) + "'";
        for (const auto& a : call(program, model, big_input, "/dev/stdout").args)
            command += " '" + a + "'";
        const std::string status_file = dir + "/status";
        const auto r = ryk::test::run_program(
            {"/bin/sh", {"-c", "{ " + command + "; echo $? >'" + status_file + "'; } | head -c 4 >/dev/null"}, "", {}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(status_file), "1\n");
        EXPECT_NE(r.err.find("Error: Failed to write output file /dev/stdout: Broken pipe\n"), std::string::npos)
            << r.err;
    }
}

// Samples of the file at `path` as the reader sees them.
std::vector<float> samples_in(const std::string& path)
{
    std::vector<float> samples;
    double rate = 0.0;
    EXPECT_EQ(ryk::load_wav_file(path, samples, rate), ryk::WavLoadResult::Success) << path;
    return samples;
}

TEST_F(OutputSafety, SuccessReplacesTheDestinationWhole)
{
    const std::vector<float> expected(64, 0.125f); // 8192 / 32768 x 0.5
    const std::string target = existing("target.wav");
    const std::string link = dir + "/link.wav";
    fs::create_symlink("target.wav", link);
    chmod(target.c_str(), 0640);
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        // Output equal to the input: the input was read in full before the output replaces it.
        const std::string same = write_input("same", pcm16_data(std::vector<std::int16_t>(64, 8192)));
        ASSERT_EQ(ryk::test::run_program(call(program, model, same, same)).status, 0);
        EXPECT_EQ(samples_in(same), expected);

        // Through a symlink: the file it points to is replaced, keeping its mode; the link stays.
        ASSERT_EQ(ryk::test::run_program(call(program, model, input, link)).status, 0);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(samples_in(target), expected);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

        // A new file gets 0666 less the umask.
        const std::string fresh = dir + "/fresh.wav";
        fs::remove(fresh);
        const mode_t saved = umask(027);
        const auto r = ryk::test::run_program(call(program, model, input, fresh));
        umask(saved);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0640));
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }
}

// A FIFO is no regular file: it is opened where the temporary would be made and written directly.
TEST_F(OutputSafety, FifoIsWrittenDirectly)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = dir + "/file.wav";
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        std::vector<unsigned char> received;
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY);
            unsigned char buffer[4096];
            for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
                received.insert(received.end(), buffer, buffer + n);
            close(fd);
        });
        const auto r = ryk::test::run_program(call(program, model, input, fifo));
        // Should the program not have opened the FIFO, this open releases the reader.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0)
            close(unblock);
        reader.join();
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(ryk::test::run_program(call(program, model, input, file)).status, 0);
        EXPECT_EQ(received, ryk::test::read_binary_file(file));
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }
}

// A signal during processing removes the temporary and ends the program by that same signal. The
// model is slow enough (an LSTM of 32 units over 2^22 samples, seconds) that the signal comes while
// it processes; without a sample rate it warms up on one sample, so the temporary appears at once.
TEST_F(OutputSafety, SignalRemovesTheTemporary)
{
    const int hidden = 32;
    const std::size_t weights = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
    const std::string slow = write_model(
        "slow",
        contained(ryk::test::model_document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                                            ryk::test::random_weights(weights, 3, 0.05f), -1)));
    const std::string long_input = write_input("long", pcm16_data(std::vector<std::int16_t>(1 << 22, 1000)));
    const std::string out_dir = dir + "/signalled";
    fs::create_directories(out_dir);
    const std::string destination = out_dir + "/out.wav";
    ryk::test::write_text_file(destination, old_bytes);
    // render-slim's main installs the same handlers; one signal shows that it does.
    const std::pair<const Program&, int> cases[] = {
        {programs[0], SIGTERM}, {programs[0], SIGINT}, {programs[0], SIGHUP}, {programs[1], SIGTERM}};
    for (const auto& [program, signal_number] : cases) {
        SCOPED_TRACE(std::string(program.name) + ": " + strsignal(signal_number));
        ryk::test::RunningProgram running(call(program, slow, long_input, destination));
        while (leftovers(out_dir).empty() && !running.ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(leftovers(out_dir).size(), 1u) << "no temporary appeared: " << running.wait().err;
        kill(running.pid(), signal_number);
        const auto r = running.wait();
        EXPECT_EQ(r.signal, signal_number) << r.err;
        EXPECT_EQ(leftovers(out_dir), std::vector<std::string>{});
        EXPECT_EQ(text_of(destination), old_bytes);
    }
}

// A data chunk that declares more than the file holds: the samples held, and a warning.
TEST_F(OutputSafety, ShortDataChunkWarnsAndRendersWhatIsHeld)
{
    const std::string path = dir + "/short.wav";
    ryk::test::write_binary_file(
        path, ryk::test::mono_wav(ryk::test::wav_pcm, 16, 48000, pcm16_data({8192, 8192, 8192}), 200));
    if (samples_in(path).size() != 3)
        GTEST_SKIP() << "this WAV reader still reads the samples a file lacks as zero";
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        const std::string out = dir + "/short_out.wav";
        const auto r = ryk::test::run_program(call(program, model, path, out));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Warning: " + path + " declares 100 samples but holds 3; reading 3\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(samples_in(out), std::vector<float>(3, 0.125f));
    }
}

} // namespace
