// A small LV2 host on lilv, the library real hosts use: it finds the bundle through LV2_PATH, offers
// urid:map, work:schedule, log and state:mapPath, and runs the worker between blocks as hosts do (jobs
// after the block that scheduled them, their responses delivered before the next one). The audio
// side of a block (run() and work_response()) can be watched for heap allocations.
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ryk::test {

inline constexpr const char* mono_plugin_uri = "https://ryk.dev/lv2/ryk#mono";
inline constexpr const char* stereo_plugin_uri = "https://ryk.dev/lv2/ryk#stereo";

struct HostFeatures {
    bool map = true;
    bool worker = true;
    bool count_allocations = true; // off for timing
};

class Lv2Host {
  public:
    Lv2Host(const std::string& plugin_uri, double sample_rate, HostFeatures features = {});
    ~Lv2Host();
    Lv2Host(const Lv2Host&) = delete;
    Lv2Host& operator=(const Lv2Host&) = delete;

    int channels() const { return channel_count; }
    void set_control(const std::string& symbol, float value);
    float latency() const;
    // The value of a control port, input or output.
    float control(const std::string& symbol) const;

    // Sends patch:Set of the model path and runs an empty block, after which the worker has answered.
    void set_model(const std::string& path);
    // Several patch:Set messages in one block.
    void set_models(const std::vector<std::string>& paths);
    // Sends patch:Set of the cabinet's impulse response and runs an empty block.
    void set_ir(const std::string& path);
    void request_model(); // patch:Get
    // Runs an empty block: control changes are seen and their work is done.
    void cycle() { run(nullptr, nullptr, 0); }
    // One block of `frames` frames from and to a buffer per channel, then the worker's turn.
    void run(const float* const* in, float* const* out, int frames);

    // Feeds every channel's signal (all of one length) in blocks whose sizes cycle through `pattern`.
    std::vector<std::vector<float>> process(const std::vector<std::vector<float>>& input,
                                            const std::vector<int>& pattern = {64});

    // The path of the plug-in's last patch:Set notification, and whether one came since the last call.
    const std::string& notified_path() const { return last_notified; }
    bool take_notification();
    // The last value notified for a property (by its URI), "" when none came.
    const std::string& notified_value(const std::string& property) const;
    // Lines the plug-in logged as errors, and as notes.
    const std::vector<std::string>& errors() const { return error_lines; }
    const std::vector<std::string>& notes() const { return note_lines; }
    // Heap allocations seen on the audio side since construction (0 where they cannot be counted).
    std::size_t audio_allocations() const { return allocations; }
    // Jobs the worker has run (builds and destructions).
    std::size_t worker_jobs() const { return jobs_done; }

    // The plug-in's state through lilv, as a session would store it, and a restore from it.
    std::string save_state();
    void restore_state(const std::string& text);
    // A preset of the bundle, as a host's preset menu loads it.
    void load_preset(const std::string& uri);

    // The features offered at instantiation, for restore() and tests.
    struct Shared;

  private:
    void read_notifications();
    void do_work();

    std::unique_ptr<Shared> shared;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    int channel_count = 0;
    std::vector<float> control_values;
    std::vector<uint32_t> audio_in_ports;
    std::vector<uint32_t> audio_out_ports;
    uint32_t latency_port = 0;
    std::string last_notified;
    std::map<std::string, std::string> notified_values;
    bool notified = false;
    std::vector<std::string> error_lines;
    std::vector<std::string> note_lines;
    std::size_t allocations = 0;
    std::size_t jobs_done = 0;
    bool counting = true;
};

} // namespace ryk::test
