/*
 * Lays out a 44-byte WAV header byte by byte, low byte first, and writes it ahead of the samples.
 * The put helpers write at a cursor and return the position after it, so the order of the calls is
 * the order of the fields. One write_output_wav() fills a file its caller opened and will commit;
 * the other does the whole job from a path and turns exceptions into false.
 */
#include "renderer/wav_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "file_output/output_file.h"

namespace ryk {
namespace {

unsigned char* put_u32(unsigned char* at, std::uint32_t v)
{
    // 44100 is 0xAC44 and becomes the bytes 44 AC 00 00.
    for (int i = 0; i < 4; ++i)
        *at++ = static_cast<unsigned char>(v >> (8 * i));
    return at;
}

unsigned char* put_u16(unsigned char* at, std::uint16_t v)
{
    *at++ = static_cast<unsigned char>(v & 0xFF);
    *at++ = static_cast<unsigned char>(v >> 8);
    return at;
}

unsigned char* put_tag(unsigned char* at, const char* tag)
{
    // Copies four characters and no terminator, which is why "fmt " carries its space.
    std::memcpy(at, tag, 4);
    return at + 4;
}

// The rate truncated toward zero; values outside the field wrap as unsigned 32-bit arithmetic does.
std::uint32_t integer_rate(double rate)
{
    // Beyond the range of a 64-bit integer the cast below would be undefined; NaN fails the test
    // as well and gives 0.
    if (!(rate > -9.2e18 && rate < 9.2e18))
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(rate));
}

} // namespace

void check_output_sample_count(std::size_t count)
{
    if (count > max_output_samples)
        throw std::length_error("Error: " + std::to_string(count) +
                                " samples are more than a WAV file can hold (at most " +
                                std::to_string(max_output_samples) + ")");
}

void write_output_wav(file_output::OutputFile& file, const float* samples, std::size_t count, double sample_rate)
{
    check_output_sample_count(count);
    // Cannot wrap, as the count was checked just above.
    const std::uint32_t data_size = static_cast<std::uint32_t>(4 * count);
    const std::uint32_t rate = integer_rate(sample_rate);
    unsigned char header[44];
    unsigned char* at = put_tag(header, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so ten samples give 76.
    at = put_u32(at, 36 + data_size);
    at = put_tag(at, "WAVE");
    at = put_tag(at, "fmt ");
    at = put_u32(at, 16);
    at = put_u16(at, 3); // IEEE float
    at = put_u16(at, 1); // channels
    at = put_u32(at, rate);
    at = put_u32(at, 4 * rate);
    at = put_u16(at, 4);  // block align
    at = put_u16(at, 32); // bits per sample
    at = put_tag(at, "data");
    put_u32(at, data_size);
    file.write(header, sizeof header);
    static_assert(sizeof(float) == 4, "samples are written as 32-bit IEEE floats");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Memory already has the file's byte order here, so the samples go out as they are.
    file.write(samples, 4 * count);
#else
    unsigned char chunk[4096];
    for (std::size_t done = 0; done < count;) {
        // At most 1024 samples a round: 2500 go out as 1024, 1024 and 452.
        const std::size_t n = std::min<std::size_t>(count - done, sizeof chunk / 4);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &samples[done + i], 4);
            put_u32(chunk + 4 * i, bits);
        }
        file.write(chunk, 4 * n);
        done += n;
    }
#endif
}

bool write_output_wav(const std::string& path, const float* samples, std::size_t count, double sample_rate)
{
    try {
        check_output_sample_count(count); // before the file is created
        file_output::OutputFile file(path);
        write_output_wav(file, samples, count, sample_rate);
        file.commit();
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return false;
    }
}

} // namespace ryk
