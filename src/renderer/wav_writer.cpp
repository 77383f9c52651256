/*
 * Writes a header and then the samples into one stream, building the numeric fields byte by byte
 * so they are little-endian on any host. Write errors gather in the stream's state, which the last
 * line turns into the result.
 */
#include "renderer/wav_writer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>

namespace ryk {
namespace {

void put_u32(std::ofstream& out, std::uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.write(bytes, 4);
}

void put_u16(std::ofstream& out, std::uint16_t v)
{
    const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    out.write(bytes, 2);
}

// The rate truncated toward zero; values outside the field wrap as unsigned 32-bit arithmetic does.
std::uint32_t integer_rate(double rate)
{
    // NaN fails both comparisons and gives 0; the bounds keep the cast to int64 defined.
    if (!(rate > -9.2e18 && rate < 9.2e18))
        return 0;
    // Going through int64 lets a negative rate wrap, where a direct cast to unsigned would be
    // undefined: -1.0 gives 4294967295.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(rate));
}

} // namespace

bool write_output_wav(const std::string& path, const float* samples, std::size_t count, double sample_rate)
{
    // Refusing before the open leaves an existing file untouched, since trunc would empty it.
    if (count > max_output_samples) {
        std::cerr << "Error: " << count << " samples are more than a WAV file can hold (at most " << max_output_samples
                  << ")\n";
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "Error: Failed to open output file " << path << "\n";
        return false;
    }
    const std::uint32_t data_size = static_cast<std::uint32_t>(4 * count);
    const std::uint32_t rate = integer_rate(sample_rate);
    out.write("RIFF", 4);
    // 36 counts the header bytes after this field: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // data chunk's head.
    put_u32(out, 36 + data_size);
    out.write("WAVE", 4);
    out.write("fmt ", 4);
    put_u32(out, 16);
    put_u16(out, 3); // IEEE float
    put_u16(out, 1); // channels
    put_u32(out, rate);
    put_u32(out, 4 * rate);
    put_u16(out, 4);  // block align
    put_u16(out, 32); // bits per sample
    out.write("data", 4);
    put_u32(out, data_size);
    static_assert(sizeof(float) == 4, "samples are written as 32-bit IEEE floats");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    out.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(4 * count));
#else
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        put_u32(out, bits);
    }
#endif
    // Flushing brings failures of buffered writes into the stream state before it is read.
    out.flush();
    return static_cast<bool>(out);
}

} // namespace ryk
