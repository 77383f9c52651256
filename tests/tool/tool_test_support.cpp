/*
 * Gives each test a scratch folder, runs the programs inside it, and writes, reads and synthesizes
 * the audio they exchange. A ToolDir owns its folder from construction to destruction, so results
 * must be read while it lives. Audio samples are interleaved floats throughout; read_with_sox
 * decodes independently of libsndfile, which read_audio uses.
 */
#include "tool_test_support.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace ryk::test {

namespace fs = std::filesystem;

ToolDir::ToolDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/ryk-tool-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = made;
}

ToolDir::~ToolDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

bool ToolDir::exists(const std::string& name) const
{
    return fs::exists(path(name));
}

std::vector<std::string> ToolDir::files() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare whole lists. Names
    // starting with a dot are included.
    std::sort(names.begin(), names.end());
    return names;
}

ProgramResult ToolDir::ryk(const std::vector<std::string>& args) const
{
    // The folder is the working directory, so tests can pass bare names such as a.wav.
    return run_program({RYK_TOOL_PROGRAM, args, dir, {}});
}

ProgramResult ToolDir::render(const std::vector<std::string>& args) const
{
    return run_program({RYK_RENDER_PROGRAM, args, dir, {}});
}

void ToolDir::write_model(const std::string& name, const nlohmann::json& document) const
{
    write_text_file(path(name), document.dump());
}

void write_audio(const std::string& path, const Audio& audio, int format)
{
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // With clipping off, libsndfile does not saturate integer formats, so samples for those must
    // stay within full scale; float files keep values such as 1.5.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // The count is in frames: 4800 stereo frames consume 9600 floats.
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

Audio read_audio(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

Audio read_with_sox(const std::string& path)
{
    // The raw copy has no header, hence the separate soxi queries for rate and channels below.
    const std::string raw = path + ".raw";
    const ProgramResult converted = run_program({"/usr/bin/sox", {path, "-t", "f32", raw}, "", {}});
    if (converted.status != 0)
        throw std::runtime_error("sox " + path + ": " + converted.err);
    Audio audio;
    audio.rate = std::stoi(run_program({"/usr/bin/soxi", {"-r", path}, "", {}}).out);
    audio.channels = std::stoi(run_program({"/usr/bin/soxi", {"-c", path}, "", {}}).out);
    const std::vector<unsigned char> bytes = read_binary_file(raw);
    audio.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * sizeof(float));
    fs::remove(raw);
    return audio;
}

nlohmann::json identity_model(double rate)
{
    return model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, rate);
}

Audio sines(int rate, int channels, std::size_t frames, const std::vector<double>& frequencies)
{
    Audio audio{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    for (std::size_t n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c) {
            double sum = 0.0;
            // The phase f + c starts each frequency at a different point and shifts neighbouring
            // channels by one radian, so swapped channels would show. Four frequencies peak at no
            // more than 0.8.
            for (double f : frequencies)
                sum += 0.2 * std::sin(2.0 * M_PI * f * static_cast<double>(n) / rate + f + c);
            audio.samples[n * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(sum);
        }
    return audio;
}

} // namespace ryk::test
