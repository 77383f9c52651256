// The output file: mono 32-bit IEEE float WAV with a 44-byte header.
#pragma once

#include <cstddef>
#include <string>

namespace ryk {

// Largest sample count whose data size still fits the header's unsigned 32-bit size fields.
inline constexpr std::size_t max_output_samples = (0xFFFFFFFFull - 36) / 4;

// Replaces an existing file. Returns false (with a message on standard error) when the file cannot
// be opened or is too large for the format, and false without a message when a write fails.
bool write_output_wav(const std::string& path, const float* samples, std::size_t count, double sample_rate);

} // namespace ryk
