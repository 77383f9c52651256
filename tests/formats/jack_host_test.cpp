// ryk-jack, the standalone, under a real JACK server on its dummy backend (started and stopped by
// the suite, under a name of its own): two clients of the test feed its inputs and record its
// outputs in the same cycles, and the recording is checked against the LV2 plug-in's output. Its
// command line is checked as a user meets it. The standalone runs in its own process, where its
// allocations cannot be counted. It opens its window, so without a display the suite gives it a
// virtual one (Xvfb) of its own.
#include <jack/jack.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "format_rows.h"
#include "program_run.h"
#include "test_support.h"

namespace ryk::test {
namespace {

const std::string server_name = "ryk-test-" + std::to_string(getpid());
const std::string standalone_program = module_path("RYK_TEST_STANDALONE", RYK_STANDALONE);

ProgramResult stop(RunningProgram& program)
{
    if (!program.ended())
        kill(program.pid(), SIGTERM);
    return program.wait();
}

// JACK keeps its servers in a registry in /dev/shm with room for eight, and a server that was
// killed keeps its place there: on a machine shared with other JACK users the registry may be
// full. As root the suite gets a /dev/shm of its own (a private mount namespace, which the server
// and the standalone inherit); otherwise it shares the machine's.
void isolate_jack()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("ryk-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        std::fprintf(stderr, "no private /dev/shm: the machine's JACK registry is shared\n");
}

bool wait_for(const std::function<bool()>& condition, double seconds);

// The display the standalone's window opens on: the test's own, or a virtual one started here.
class Display {
  public:
    Display()
    {
        const char* own = std::getenv("DISPLAY");
        if (own != nullptr && own[0] != '\0') {
            name = own;
            return;
        }
#ifdef RYK_XVFB
        const std::string number = std::to_string(100 + getpid() % 800);
        server = std::make_unique<RunningProgram>(
            ProgramCall{RYK_XVFB, {":" + number, "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {}, {}});
        struct stat socket_file;
        const std::string socket = "/tmp/.X11-unix/X" + number;
        if (wait_for([&] { return server->ended() || stat(socket.c_str(), &socket_file) == 0; }, 10.0) &&
            !server->ended())
            name = ":" + number;
#endif
    }
    ~Display()
    {
        if (server != nullptr) {
            kill(server->pid(), SIGTERM);
            server->wait();
        }
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // "DISPLAY=..." for the standalone's environment; empty when there is none.
    std::string variable() const
    {
        return name.empty() ? "" : "DISPLAY=" + name;
    }

  private:
    std::unique_ptr<RunningProgram> server;
    std::string name;
};

bool wait_for(const std::function<bool()>& condition, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The feeder plays `signal` from one cycle on; the recorder, after the standalone in the same
// cycle, records from that cycle on.
class Session {
  public:
    explicit Session(const Channels& played)
        : signal(played), recorded(played.size(), std::vector<float>(played[0].size()))
    {
        feeder = open("ryk-test-feeder");
        recorder = open("ryk-test-recorder");
        for (int c = 0; c < 2; ++c) {
            outs[c] = jack_port_register(feeder, ("out_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsOutput, 0);
            ins[c] = jack_port_register(recorder, ("in_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsInput, 0);
        }
        jack_set_process_callback(
            feeder, [](jack_nframes_t n, void* s) { return static_cast<Session*>(s)->feed(n); }, this);
        jack_set_process_callback(
            recorder, [](jack_nframes_t n, void* s) { return static_cast<Session*>(s)->record(n); }, this);
        if (jack_activate(feeder) != 0 || jack_activate(recorder) != 0)
            throw std::runtime_error("cannot activate the test's JACK clients");
        for (int c = 0; c < 2; ++c) {
            const std::string n = std::to_string(c + 1);
            jack_connect(feeder, ("ryk-test-feeder:out_" + n).c_str(), ("ryk:audio_in_" + n).c_str());
            jack_connect(recorder, ("ryk:audio_out_" + n).c_str(), ("ryk-test-recorder:in_" + n).c_str());
        }
    }
    ~Session()
    {
        jack_client_close(feeder);
        jack_client_close(recorder);
    }

    Channels play()
    {
        go.store(true);
        const double seconds = 5.0 + static_cast<double>(signal[0].size()) / jack_get_sample_rate(feeder);
        EXPECT_TRUE(wait_for([this] { return done.load(); }, seconds));
        return recorded;
    }

  private:
    static jack_client_t* open(const char* name)
    {
        jack_status_t status;
        jack_client_t* client = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &status, server_name.c_str());
        if (client == nullptr)
            throw std::runtime_error("cannot open a JACK client on " + server_name);
        return client;
    }
    int feed(jack_nframes_t frames)
    {
        const int64_t now = jack_last_frame_time(feeder);
        if (go.load() && start.load() < 0)
            start.store(now);
        const int64_t from = start.load();
        for (int c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(outs[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                const int64_t at = from < 0 ? -1 : now - from + i;
                out[i] = at >= 0 && at < static_cast<int64_t>(signal[c].size()) ? signal[c][at] : 0.0f;
            }
        }
        return 0;
    }
    int record(jack_nframes_t frames)
    {
        const int64_t now = jack_last_frame_time(recorder);
        const int64_t from = start.load();
        if (from < 0 || now < from || done.load())
            return 0;
        const int64_t length = static_cast<int64_t>(recorded[0].size());
        for (int c = 0; c < 2; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(ins[c], frames));
            for (jack_nframes_t i = 0; i < frames && now - from + i < length; ++i)
                recorded[c][now - from + i] = in[i];
        }
        if (now - from + frames >= length)
            done.store(true);
        return 0;
    }

    const Channels& signal;
    Channels recorded;
    jack_client_t* feeder = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* outs[2] = {};
    jack_port_t* ins[2] = {};
    std::atomic<bool> go{false};
    std::atomic<int64_t> start{-1};
    std::atomic<bool> done{false};
};

// How long the standalone runs on silence before the signal comes: its state is then the one
// that silence leads to, which the LV2 reference reaches by the same silence.
constexpr double settle_seconds = 1.0;

class JackRow : public ::testing::TestWithParam<FormatRow> {
  public:
    static void SetUpTestSuite()
    {
        isolate_jack();
        display = std::make_unique<Display>();
        const FormatRow row = rows_of("jack").front();
        // The server is not there until it is: the probes' complaints say nothing.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        // The dummy backend waits a period's time between cycles: the signal plays in real time.
        // Synchronous, with a generous timeout: on a busy machine a late client delays the cycle
        // instead of missing it.
        const int period = row.plan[0];
        const std::vector<std::string> args{"--no-realtime",
                                            "-S",
                                            "-t",
                                            "5000",
                                            "-n",
                                            server_name,
                                            "-d",
                                            "dummy",
                                            "-r",
                                            std::to_string(static_cast<int>(row.rate)),
                                            "-p",
                                            std::to_string(period),
                                            "-w",
                                            std::to_string(static_cast<int>(1e6 * period / row.rate))};
        std::string failures;
        for (int attempt = 0; attempt < 3 && server == nullptr; ++attempt) {
            server = std::make_unique<RunningProgram>(ProgramCall{RYK_JACKD, args, {}, {}});
            if (wait_for([] { return server->ended() || server_answers(); }, 10.0) && !server->ended())
                return;
            const ProgramResult result = stop(*server);
            failures += result.err + result.out;
            server.reset();
        }
        FAIL() << "jackd did not start: " << failures;
    }
    static bool server_answers()
    {
        jack_status_t status;
        jack_client_t* probe =
            jack_client_open("ryk-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                             server_name.c_str());
        if (probe != nullptr)
            jack_client_close(probe);
        return probe != nullptr;
    }
    static void TearDownTestSuite()
    {
        if (server != nullptr)
            stop(*server);
        server.reset();
        display.reset();
    }

  protected:
    // ryk-jack with `args`, once its ports are there and it has run on silence for a while.
    static std::unique_ptr<RunningProgram> standalone(const std::vector<std::string>& args)
    {
        std::vector<std::string> env{"JACK_DEFAULT_SERVER=" + server_name};
        if (!display->variable().empty())
            env.push_back(display->variable());
        auto program = std::make_unique<RunningProgram>(ProgramCall{standalone_program, args, {}, env});
        jack_status_t status;
        jack_client_t* probe =
            jack_client_open("ryk-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                             server_name.c_str());
        EXPECT_NE(probe, nullptr);
        EXPECT_TRUE(
            wait_for([&] { return probe != nullptr && jack_port_by_name(probe, "ryk:audio_out_2") != nullptr; }, 10.0));
        if (probe != nullptr)
            jack_client_close(probe);
        std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds * 1.5));
        return program;
    }

    static std::unique_ptr<RunningProgram> server;
    static std::unique_ptr<Display> display;
};
std::unique_ptr<RunningProgram> JackRow::server;
std::unique_ptr<Display> JackRow::display;

TEST_P(JackRow, PlaysTheModelAndCabinetAsTheLv2PluginDoesAfterSilence)
{
    const FormatRow& row = GetParam();
    const int settle = static_cast<int>(settle_seconds * row.rate);
    const Channels input = test_signal(row.channels, 4800, row.rate);

    auto program = standalone({"--model", example_model(), "--ir", example_ir()});
    Channels output;
    {
        Session session(input);
        output = session.play();
    }
    stop(*program);
    expect_row_output(row, input, output, std::nullopt, settle, false);
}

TEST_P(JackRow, ABadModelIsReportedAndTheInputPassesThrough)
{
    auto program = standalone({"--model", bad_model()});
    const Channels input = test_signal(2, 2048, GetParam().rate);
    Channels output;
    {
        Session session(input);
        output = session.play();
    }
    const ProgramResult result = stop(*program);
    EXPECT_NE(result.err.find("ryk: Failed to load model"), std::string::npos) << result.err;
    EXPECT_TRUE(bit_equal(output, input)) << relative_difference(output, input);
}

INSTANTIATE_TEST_SUITE_P(Formats, JackRow, ::testing::ValuesIn(rows_of("jack")),
                         [](const auto& test) { return row_name(test.param); });

TEST(Standalone, CommandLineFollowsGnuHabits)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: ryk-jack [OPTIONS]", ""},
        {{"--version"}, 0, "ryk-jack " RYK_VERSION_TEXT "\n", ""}, // the whole output
        {{"--bogus"}, 2, "", "ryk-jack: The following argument was not expected: --bogus\nTry 'ryk-jack --help'"},
        {{"--model"}, 2, "", "ryk-jack: --model: 1 required PATH missing"},
        {{"--model", "/nonexistent.ryk"}, 1, "", "ryk-jack: No such file: /nonexistent.ryk\n"},
        {{"--ir", "/nonexistent.wav"}, 1, "", "ryk-jack: No such file: /nonexistent.wav\n"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = run_program({standalone_program, c.args, {}, {}});
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_NE(result.out.find(c.out), std::string::npos) << c.args[0] << ": " << result.out;
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << "(starts with)" << c.args[0] << ": " << result.err;
    }
}

} // namespace
} // namespace ryk::test
