// The plug-in in jalv, a host no one here wrote, on JACK's dummy backend: the test starts its own JACK
// server, loads the model (and cabinet) through a state directory given to jalv's -l, waits for the
// status its console reports, feeds and records the audio with JACK clients of its own, and compares
// with the plug-in in the lilv test host at the same block length. The player, jalv and the recorder
// run in that order within one JACK cycle, so the recording starts in the cycle in which the signal does.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/wav_reader.h"
#include "lv2_host.h"
#include "program_run.h"
#include "test_support.h"

namespace {

const std::string example_model = RYK_SOURCE_DIR "/examples/example.ryk";
const std::string example_input = RYK_SOURCE_DIR "/examples/example_input.wav";
const std::string example_cabinet = RYK_SOURCE_DIR "/examples/example_cabinet.wav";
constexpr double rate = 48000.0;
constexpr int signal_frames = 24000;  // 0.5 s
constexpr int lead_in_frames = 24000; // the silence the reference plays first: past every fade and tail

std::string server_name()
{
    return "ryk_jalv_test_" + std::to_string(getpid());
}

bool wait_until(const std::function<bool()>& done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

jack_client_t* open_client(const char* name)
{
    jack_status_t status;
    return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                            server_name().c_str());
}

// Plays silence, then on request the signal from the start of a cycle; the recorder, a client of
// its own behind jalv, records from that same cycle.
class PlayAndRecord {
  public:
    PlayAndRecord(std::vector<std::vector<float>> signal) : input(std::move(signal))
    {
        player = open_client("ryk_player");
        recorder = open_client("ryk_recorder");
        if (player == nullptr || recorder == nullptr)
            return;
        for (std::size_t c = 0; c < input.size(); ++c) {
            const std::string n = std::to_string(c + 1);
            outs.push_back(
                jack_port_register(player, ("out_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
            ins.push_back(
                jack_port_register(recorder, ("in_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            recorded.emplace_back(input[c].size());
        }
        jack_set_process_callback(player, play, this);
        jack_set_process_callback(recorder, record, this);
        jack_activate(player);
        jack_activate(recorder);
    }
    ~PlayAndRecord()
    {
        for (jack_client_t* c : {player, recorder})
            if (c != nullptr)
                jack_client_close(c);
    }
    bool opened() const { return player != nullptr && recorder != nullptr; }
    jack_client_t* client() const { return player; }

    // Connects the player to the plug-in's inputs and its outputs to the recorder, once jalv has
    // activated its client (JACK connects only the ports of active clients).
    bool connect(const std::vector<std::string>& plugin_ins, const std::vector<std::string>& plugin_outs)
    {
        auto connected = [](int result) { return result == 0 || result == EEXIST; };
        return wait_until(
            [&] {
                bool ok = true;
                for (std::size_t c = 0; c < outs.size(); ++c) {
                    ok &= connected(jack_connect(player, jack_port_name(outs[c]), plugin_ins[c].c_str()));
                    ok &= connected(jack_connect(player, plugin_outs[c].c_str(), jack_port_name(ins[c])));
                }
                return ok;
            },
            30.0);
    }
    // Plays the signal once and waits for its recording.
    bool play_and_record()
    {
        start_requested.store(true);
        return wait_until([this] { return recorded_frames.load() == recorded[0].size(); }, 30.0);
    }
    const std::vector<std::vector<float>>& recording() const { return recorded; }

  private:
    static int play(jack_nframes_t frames, void* self_pointer)
    {
        auto* self = static_cast<PlayAndRecord*>(self_pointer);
        if (self->start_requested.load() && !self->started.load()) {
            self->start_time.store(jack_last_frame_time(self->player));
            self->started.store(true);
        }
        const std::size_t length = self->input[0].size();
        for (std::size_t c = 0; c < self->outs.size(); ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->outs[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                const std::size_t n = self->played + i;
                out[i] = self->started.load() && n < length ? self->input[c][n] : 0.0f;
            }
        }
        if (self->started.load())
            self->played += frames;
        return 0;
    }
    static int record(jack_nframes_t frames, void* self_pointer)
    {
        auto* self = static_cast<PlayAndRecord*>(self_pointer);
        if (!self->started.load() || jack_last_frame_time(self->recorder) < self->start_time.load())
            return 0;
        const std::size_t at = self->recorded_frames.load();
        const std::size_t count = std::min<std::size_t>(frames, self->recorded[0].size() - at);
        for (std::size_t c = 0; c < self->ins.size(); ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ins[c], frames));
            std::copy(in, in + count, self->recorded[c].begin() + static_cast<long>(at));
        }
        self->recorded_frames.store(at + count);
        return 0;
    }

    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> recorded;
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    std::vector<jack_port_t*> outs;
    std::vector<jack_port_t*> ins;
    std::atomic<bool> start_requested{false};
    std::atomic<bool> started{false};
    std::atomic<jack_nframes_t> start_time{0};
    std::size_t played = 0; // the player's own
    std::atomic<std::size_t> recorded_frames{0};
};

// jalv as a user starts it: its console reads commands from standard input and quits at its end,
// so the input is a FIFO held open for as long as jalv should run. Its standard output goes to a file
// of the test's, line-buffered (stdbuf), so that the console's answers can be read while it runs.
class Jalv {
  public:
    Jalv(const std::string& state_dir, const std::string& name)
        : fifo(ryk::test::temp_path(name + ".fifo")), out_path(ryk::test::temp_path(name + ".out")), client_name(name)
    {
        mkfifo(fifo.c_str(), 0600);
        hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // a writer, so that jalv's open does not wait and reads no end
        // The shell only opens the files: jalv replaces it.
        program = std::make_unique<ryk::test::RunningProgram>(
            ryk::test::ProgramCall{"/bin/sh",
                                   {"-c", "exec stdbuf -oL \"$0\" -x -n \"$1\" -l \"$2\" <\"$3\" >\"$4\"", RYK_JALV,
                                    name, state_dir, fifo, out_path},
                                   "",
                                   {"JACK_DEFAULT_SERVER=" + server_name(), "JACK_NO_START_SERVER=1"}});
    }
    ~Jalv()
    {
        if (hold >= 0)
            close(hold);
    }
    // Once its ports exist, or false when it ended first.
    bool wait_for_ports(jack_client_t* client, const std::string& last_port)
    {
        const std::string port = client_name + ":" + last_port;
        return wait_until([&] { return program->ended() || jack_port_by_name(client, port.c_str()) != nullptr; },
                          30.0) &&
               !program->ended();
    }
    std::string port(const std::string& symbol) const { return client_name + ":" + symbol; }
    // The plug-in's status output once a load has ended, "Loaded" (2) or "Failed" (3), asked of the
    // console's `monitors` command as a user does ("status = 2.000000"). Before jalv's first cycle and
    // while the state's load waits for the worker it reads "No model" (0) or "Loading" (1): the last of
    // those when no load ends within the time.
    int settled_status()
    {
        int status = -1;
        wait_until(
            [&] {
                const char command[] = "monitors\n";
                if (program->ended() ||
                    write(hold, command, sizeof command - 1) != static_cast<ssize_t>(sizeof command - 1))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::vector<unsigned char> bytes = ryk::test::read_binary_file(out_path);
                const std::string out(bytes.begin(), bytes.end());
                const std::size_t at = out.rfind("\nstatus = ");
                status = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 10);
                return status == 2 || status == 3;
            },
            30.0);
        return status;
    }
    // Ends its input, as a user's Ctrl-D does, and waits for it.
    ryk::test::ProgramResult quit()
    {
        close(hold);
        hold = -1;
        return program->wait();
    }

  private:
    std::string fifo;
    std::string out_path;
    std::string client_name;
    int hold = -1;
    std::unique_ptr<ryk::test::RunningProgram> program;
};

class JalvOnJack : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // No real-time scheduling: the test must run where the user may not have it. A long client
        // timeout: the machine may be busy.
        server = new ryk::test::RunningProgram(ryk::test::ProgramCall{
            RYK_JACKD,
            {"--no-realtime", "-n", server_name(), "-t", "10000", "-d", "dummy", "-r", "48000", "-p", "64"},
            "",
            {}});
        // Quiet while the server starts: every refused probe would print its reasons.
        jack_set_error_function([](const char*) {});
        jack_client_t* probe = nullptr;
        wait_until(
            [&] {
                probe = server->ended() ? nullptr : open_client("ryk_probe");
                return probe != nullptr || server->ended();
            },
            30.0);
        if (probe != nullptr)
            jack_client_close(probe);
        jack_set_error_function([](const char* message) { std::fprintf(stderr, "JACK: %s\n", message); });
    }
    static void TearDownTestSuite()
    {
        kill(server->pid(), SIGTERM);
        server->wait();
        delete server;
        server = nullptr;
    }
    static ryk::test::RunningProgram* server;
};
ryk::test::RunningProgram* JalvOnJack::server = nullptr;

std::vector<float> example_signal(std::size_t from)
{
    std::vector<float> samples;
    double file_rate = 0.0;
    EXPECT_EQ(ryk::load_wav_file(example_input, samples, file_rate), ryk::WavLoadResult::Success);
    return std::vector<float>(samples.begin() + static_cast<long>(from),
                              samples.begin() + static_cast<long>(from + signal_frames));
}

// A state directory as a user writes one for jalv's -l (the README's recipe).
std::string state_directory(const std::string& name, const char* plugin_uri, const std::string& model,
                            const std::string& ir)
{
    const std::string dir = ryk::test::temp_path(name);
    std::filesystem::create_directories(dir);
    std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                       "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                       "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                       "<> a pset:Preset ;\n"
                       "\tlv2:appliesTo <" +
                       std::string(plugin_uri) +
                       "> ;\n"
                       "\tstate:state [\n"
                       "\t\t<https://ryk.dev/lv2/ryk#model> <file://" +
                       model + ">";
    if (!ir.empty())
        text += " ;\n\t\t<https://ryk.dev/lv2/ryk#ir> <file://" + ir + ">";
    text += "\n\t] .\n";
    ryk::test::write_text_file(dir + "/state.ttl", text);
    return dir;
}

double peak(const std::vector<float>& x)
{
    double p = 0.0;
    for (float v : x)
        p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}

struct Row {
    const char* name;
    const char* uri;
    int block;
    std::string model;
    std::string ir;
    bool exact; // bit for bit; else within 1e-6 of the peak
};

TEST_F(JalvOnJack, PlaysTheModelFromItsStateAsTheLilvHostDoes)
{
    ASSERT_FALSE(server->ended()) << server->wait().err;
    const std::string garbage = ryk::test::temp_path("garbage.ryk");
    ryk::test::write_text_file(garbage, "{\"architecture\": \"WaveNet\"");
    // The cabinet's convolution rounds by where its partitions fall, which the silence before the
    // signal decides: unknown in jalv, so that row compares within the tolerance.
    const Row rows[] = {
        {"mono_64", ryk::test::mono_plugin_uri, 64, example_model, "", true},
        {"stereo_256_cabinet", ryk::test::stereo_plugin_uri, 256, example_model, example_cabinet, false},
        {"mono_128_bad_model", ryk::test::mono_plugin_uri, 128, garbage, "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool stereo = std::strcmp(row.uri, ryk::test::stereo_plugin_uri) == 0;
        std::vector<std::vector<float>> input{example_signal(0)};
        if (stereo)
            input.push_back(example_signal(48000)); // another second of the file on the right
        const std::vector<std::string> ins =
            stereo ? std::vector<std::string>{"in_l", "in_r"} : std::vector<std::string>{"in"};
        const std::vector<std::string> outs =
            stereo ? std::vector<std::string>{"out_l", "out_r"} : std::vector<std::string>{"out"};

        PlayAndRecord io(input);
        ASSERT_TRUE(io.opened());
        ASSERT_EQ(jack_set_buffer_size(io.client(), static_cast<jack_nframes_t>(row.block)), 0);
        ASSERT_TRUE(wait_until(
            [&] { return jack_get_buffer_size(io.client()) == static_cast<jack_nframes_t>(row.block); }, 10.0));
        Jalv jalv(state_directory(row.name, row.uri, row.model, row.ir), std::string("ryk_") + row.name);
        ASSERT_TRUE(jalv.wait_for_ports(io.client(), outs.back())) << jalv.quit().err;
        std::vector<std::string> plugin_ins;
        std::vector<std::string> plugin_outs;
        for (std::size_t c = 0; c < ins.size(); ++c) {
            plugin_ins.push_back(jalv.port(ins[c]));
            plugin_outs.push_back(jalv.port(outs[c]));
        }
        ASSERT_TRUE(io.connect(plugin_ins, plugin_outs));
        const bool bad = row.model == garbage;
        EXPECT_EQ(jalv.settled_status(), bad ? 3 : 2);               // "Failed", "Loaded"
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // past the fades
        ASSERT_TRUE(io.play_and_record());
        const ryk::test::ProgramResult jalv_run = jalv.quit();
        EXPECT_EQ(jalv_run.status, 0) << jalv_run.err;

        std::vector<std::vector<float>> want;
        if (bad) {
            want = input; // passed through
            EXPECT_NE(jalv_run.err.find("error: Failed to load model " + garbage + ": "), std::string::npos)
                << jalv_run.err;
        } else {
            ryk::test::Lv2Host reference(row.uri, rate);
            reference.set_model(row.model);
            if (!row.ir.empty())
                reference.set_ir(row.ir);
            std::vector<std::vector<float>> lead_in_and_signal;
            for (const auto& channel : input) {
                lead_in_and_signal.emplace_back(lead_in_frames, 0.0f);
                lead_in_and_signal.back().insert(lead_in_and_signal.back().end(), channel.begin(), channel.end());
            }
            for (auto& channel : reference.process(lead_in_and_signal, {row.block}))
                want.emplace_back(channel.begin() + lead_in_frames, channel.end());
            EXPECT_EQ(jalv_run.err.find("error:"), std::string::npos) << jalv_run.err;
        }
        const auto& got = io.recording();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t c = 0; c < got.size(); ++c) {
            SCOPED_TRACE("channel " + std::to_string(c));
            ASSERT_EQ(got[c].size(), want[c].size());
            if (row.exact) {
                const auto differs = std::mismatch(got[c].begin(), got[c].end(), want[c].begin(),
                                                   [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
                EXPECT_EQ(differs.first, got[c].end())
                    << "first difference at frame " << differs.first - got[c].begin();
            } else {
                double worst = 0.0;
                for (std::size_t i = 0; i < got[c].size(); ++i)
                    worst = std::max(worst, std::fabs(static_cast<double>(got[c][i]) - want[c][i]));
                EXPECT_LE(worst, 1e-6 * peak(want[c]));
            }
            EXPECT_GT(peak(got[c]), 0.01); // something was played and recorded
        }
    }
}

} // namespace
