// Reading one mono WAV file into 32-bit float samples. Reports by result code, after writing a
// detailed line to standard error; raises no errors of its own.
#pragma once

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

// Resizes `samples` to the decoded count; sets `sample_rate` as soon as the format chunk is accepted.
WavLoadResult load_wav_file(const std::string& path, std::vector<float>& samples, double& sample_rate);
std::string wav_load_result_text(WavLoadResult code);

} // namespace ryk
