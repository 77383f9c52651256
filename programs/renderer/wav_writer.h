// The output file: mono 32-bit IEEE float WAV with a 44-byte header, written through an OutputFile
// so that it appears complete or not at all.
#pragma once

#include <cstddef>
#include <string>

namespace ryk {

namespace file_output {
class OutputFile;
}

// Largest sample count whose data size still fits the header's unsigned 32-bit size fields.
inline constexpr std::size_t max_output_samples = (0xFFFFFFFFull - 36) / 4;

// Throws std::length_error "Error: <count> samples are more than a WAV file can hold (at most <max>)".
void check_output_sample_count(std::size_t count);

// Writes header and samples to the open file (committing is the caller's); throws as the file does.
void write_output_wav(file_output::OutputFile& file, const float* samples, std::size_t count, double sample_rate);

// Replaces the file at `path` whole: opens, writes and commits. Returns false, with the message on
// standard error, when the count is too large for the format or any step fails.
bool write_output_wav(const std::string& path, const float* samples, std::size_t count, double sample_rate);

} // namespace ryk
