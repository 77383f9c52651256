// Helpers for the tool's end-to-end tests: a fresh folder per test, the tool run there as a
// process, and audio files written and read back through libsndfile or, as a second reader, sox.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_run.h"

namespace ryk::test {

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// A folder of its own, removed with everything in it at the end of the test.
class ToolDir {
  public:
    ToolDir();
    ~ToolDir();
    ToolDir(const ToolDir&) = delete;
    ToolDir& operator=(const ToolDir&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    bool exists(const std::string& name) const;
    // Files in the folder, sorted; temporaries (".name.XXXXXX") included.
    std::vector<std::string> files() const;
    // `ryk ARGS` run in the folder.
    ProgramResult ryk(const std::vector<std::string>& args) const;
    ProgramResult render(const std::vector<std::string>& args) const;
    void write_model(const std::string& name, const nlohmann::json& document) const;

    std::string dir;
};

// libsndfile's SF_FORMAT_* value; 32-bit float WAV by default.
void write_audio(const std::string& path, const Audio& audio, int format = 0x010006);
Audio read_audio(const std::string& path);
// Read by sox, as 32-bit floats; rate and channels from its header report.
Audio read_with_sox(const std::string& path);

// An identity model (a one-tap Linear of weight 1) at `rate`.
nlohmann::json identity_model(double rate = 48000.0);
// Sines of the given frequencies (Hz) and amplitude 0.2 each, phase-shifted, on every channel.
Audio sines(int rate, int channels, std::size_t frames, const std::vector<double>& frequencies);

} // namespace ryk::test
