/*
 * Builds small WAV files in memory, one little-endian field at a time. The two whole-file builders
 * turn samples into bytes first, then pass them to mono_wav, which appends header fields in file
 * order and the data last. Nothing is patched afterwards, so the order of the appends is the file
 * layout.
 */
#include "wav_bytes.h"

#include <cstring>

namespace ryk::test {
namespace {

// Appends the low `count` bytes of value, lowest first: 48000 in 4 bytes becomes 80 BB 00 00.
// Count stays at most 4, since a shift by 32 is undefined.
void put(std::vector<unsigned char>& bytes, std::uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Byte by byte: gcc 12 warns of a false overflow for a range inserted into an empty vector.
void tag(std::vector<unsigned char>& bytes, const char* id)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<unsigned char>(id[i]));
}

} // namespace

std::vector<unsigned char> mono_wav(std::uint16_t format, std::uint16_t bits, std::uint32_t rate,
                                    const std::vector<unsigned char>& data, std::optional<std::uint32_t> declared)
{
    // A declared size changes the two size fields only; the data is still appended whole.
    const std::uint32_t data_bytes = declared.value_or(static_cast<std::uint32_t>(data.size()));
    std::vector<unsigned char> bytes;
    tag(bytes, "RIFF");
    put(bytes, 36 + data_bytes, 4);
    tag(bytes, "WAVE");
    tag(bytes, "fmt ");
    put(bytes, 16, 4);
    put(bytes, format, 2);
    put(bytes, 1, 2); // channels
    put(bytes, rate, 4);
    // Multiplies before dividing: 48000 * 16 / 8 = 96000 bytes per second.
    put(bytes, rate * bits / 8, 4);
    put(bytes, bits / 8, 2);
    put(bytes, bits, 2);
    tag(bytes, "data");
    put(bytes, data_bytes, 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<unsigned char> pcm16_data(const std::vector<std::int16_t>& samples)
{
    std::vector<unsigned char> bytes;
    for (const std::int16_t s : samples)
        put(bytes, static_cast<std::uint16_t>(s), 2);
    return bytes;
}

std::vector<unsigned char> float_data(const std::vector<float>& samples)
{
    std::vector<unsigned char> bytes;
    for (const float s : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &s, 4);
        put(bytes, bits, 4);
    }
    return bytes;
}

std::vector<unsigned char> pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate)
{
    return mono_wav(wav_pcm, 16, rate, pcm16_data(samples));
}

std::vector<unsigned char> float_wav(const std::vector<float>& samples, std::uint32_t rate)
{
    return mono_wav(wav_ieee_float, 32, rate, float_data(samples));
}

} // namespace ryk::test
