// Reading one mono WAV file into 32-bit float samples. Reports by result code, after writing a
// detailed line to standard error; raises no errors of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryk {

enum class WavLoadResult {
    Success = 0,
    OpenFailed = 1,
    NotRiff = 2,
    NotWave = 3,
    MissingFormatChunk = 4,
    InvalidContents = 5,
    UnsupportedALaw = 6,
    UnsupportedMuLaw = 7,
    UnsupportedFormat = 8,
    UnsupportedBitsPerSample = 9,
    NotMono = 10,
};

// Rates above this, like rates of 0 or below, are refused as invalid contents.
inline constexpr std::int32_t max_wav_sample_rate = 768000;

// What a data chunk's size field said, so that a caller can report a file that holds less.
struct WavDeclaredLength {
    bool to_end_of_file = false; // size 0xFFFFFFFF: a stream whose length was never written
    std::uint64_t samples = 0;   // size / bytes per sample; 0 when to_end_of_file
    // With a sample_limit: the file holds more than that, and no samples are returned. `held` is how
    // many a regular file holds, known before any is read; 0 for a stream, read up to the limit.
    bool over_limit = false;
    std::uint64_t held = 0;
};

// Fills `samples` with the whole samples the file holds, never more than its data chunk declares
// (nothing is invented for a shortfall); sets `sample_rate` as soon as the format chunk is accepted.
// `declared`, when given, receives what the data chunk declared (on success; zeros otherwise), and
// whether the file holds more than `sample_limit` samples.
WavLoadResult load_wav_file(const std::string& path, std::vector<float>& samples, double& sample_rate,
                            WavDeclaredLength* declared = nullptr, std::uint64_t sample_limit = UINT64_MAX);
std::string wav_load_result_text(WavLoadResult code);

} // namespace ryk
