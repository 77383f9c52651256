// The bytes of the small WAV files the tests feed the programs and the reader: a mono file with the
// canonical 44-byte header (RIFF, a 16-byte fmt chunk, data), little-endian throughout. The data
// chunk and the RIFF size may declare more than the file holds, as a truncated file does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ryk::test {

constexpr std::uint16_t wav_pcm = 1;
constexpr std::uint16_t wav_ieee_float = 3;

// The header for `format` and `bits` at `rate`, then `data`; the data chunk declares `declared` bytes
// (data.size() when not given) and the RIFF chunk 36 more.
std::vector<unsigned char> mono_wav(std::uint16_t format, std::uint16_t bits, std::uint32_t rate,
                                    const std::vector<unsigned char>& data,
                                    std::optional<std::uint32_t> declared = std::nullopt);

// Sample data: 16-bit integers, and 32-bit floats bit for bit.
std::vector<unsigned char> pcm16_data(const std::vector<std::int16_t>& samples);
std::vector<unsigned char> float_data(const std::vector<float>& samples);

// Whole files of those samples.
std::vector<unsigned char> pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate = 48000);
std::vector<unsigned char> float_wav(const std::vector<float>& samples, std::uint32_t rate = 48000);

} // namespace ryk::test
