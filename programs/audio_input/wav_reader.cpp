// Reads one mono WAV file front to back into 32-bit float samples, walking its chunks in order
// and stopping at the first data chunk. Every refusal writes one flushed line to standard error
// (an unknown chunk cut short excepted) before returning its code; nothing here throws its own error.
// The stream only ever moves forward, so a pipe reads as well as a file.

#include "audio_input/wav_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace ryk {
namespace {

// Sample data is read straight into memory and reinterpreted, which needs a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the WAV reader assumes a little-endian host");

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t FORMAT_ALAW = 6;
constexpr std::uint16_t FORMAT_MULAW = 7;
// 0xFFFE: the sample format proper stands in the first two bytes of the sub-format, which
// read_format() puts in effective_format.
constexpr std::uint16_t FORMAT_EXTENSIBLE = 65534;

WavLoadResult fail(WavLoadResult code, const std::string& line)
{
    std::cerr << line << std::endl;
    return code;
}

constexpr std::int32_t DATA_TO_END_OF_FILE = -1; // size 0xFFFFFFFF: a stream whose length was never written

// Samples are read a piece at a time and the array grows by what each piece held, so memory
// follows the bytes the file has, whatever its data chunk declares, and nothing is read twice.
constexpr std::size_t piece_samples = 1 << 14;

// Appends up to `limit` whole samples of `width` bytes, decoded by `decode`; stops early at the end
// of the file, where the bytes of a partial last sample are dropped.
template <std::size_t width, float (*decode)(const unsigned char*)>
void read_decoded(std::istream& in, std::vector<float>& out, std::uint64_t limit)
{
    // At most 16384 * 4 = 65536 bytes of stack, for 32-bit samples.
    unsigned char raw[piece_samples * width];
    // `limit` is the length `out` may reach, counting what it already holds; load_wav_file()
    // passes it in empty.
    while (out.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), piece_samples));
        in.read(reinterpret_cast<char*>(raw), static_cast<std::streamsize>(want * width));
        const std::size_t got = static_cast<std::size_t>(in.gcount()) / width;
        const std::size_t held = out.size();
        out.resize(held + got);
        for (std::size_t i = 0; i < got; ++i)
            out[held + i] = decode(raw + width * i);
        if (got < want)
            break;
    }
}

// Copying the bytes avoids reading through a pointer of the wrong type or alignment; the value
// comes out right because of the little-endian check above.
template <typename T> T load_le(const unsigned char* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// The negative end is full scale: -32768 becomes exactly -1, while 32767 becomes 0.99997, just
// short of 1.
float decode_pcm16(const unsigned char* b)
{
    return static_cast<float>(load_le<std::int16_t>(b)) * (1.0f / 32768.0f);
}

float decode_pcm24(const unsigned char* b)
{
    // The three bytes give 0 to 16777215, and a set top bit moves the value down by 2^24 to
    // restore the sign: bytes FF FF FF give 16777215 - 16777216 = -1.
    std::int32_t v = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
    if (v & 0x800000)
        v -= 0x1000000;
    return static_cast<float>(v) * (1.0f / 8388608.0f);
}

// A float keeps 24 significant bits, so large values are rounded: 2147483647 becomes 2147483648
// and decodes to exactly 1.
float decode_pcm32(const unsigned char* b)
{
    return static_cast<float>(load_le<std::int32_t>(b)) * (1.0f / 2147483648.0f);
}

// IEEE float needs no decoding, so it is read straight into the array, a piece at a time as above.
void read_float32(std::istream& in, std::vector<float>& out, std::uint64_t limit)
{
    // Values are kept as the file has them, so samples beyond 1, infinities and NaN reach the
    // caller.
    while (out.size() < limit) {
        const std::size_t held = out.size();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - held, piece_samples));
        // The array needs its room before read() writes into it; the second resize cuts off what
        // the file did not fill, a partial sample included. With 10 bytes left, two samples stay.
        out.resize(held + want);
        in.read(reinterpret_cast<char*>(out.data() + held), static_cast<std::streamsize>(want * sizeof(float)));
        const std::size_t got = static_cast<std::size_t>(in.gcount()) / sizeof(float);
        out.resize(held + got);
        if (got < want)
            break;
    }
}

// Walks the chunks of one stream, once. It writes straight into the caller's samples, rate and
// length through references, which must outlive it. The three flags carry the order rules from
// chunk to chunk: RIFF first, fmt before data, and fact before data for the extensible format.
class WavParser {
  public:
    WavParser(std::istream& stream, std::uintmax_t bytes, std::vector<float>& out, double& rate,
              WavDeclaredLength& length, std::uint64_t most)
        : in(stream), file_bytes(bytes), samples(out), sample_rate(rate), declared(length), sample_limit(most)
    {
    }

    // The loop relies on each reader leaving the stream at the next chunk's name. The data chunk
    // ends the walk, so whatever follows it is never looked at.
    WavLoadResult run()
    {
        char id[4];
        while (read_bytes(id, 4)) {
            const std::string name(id, 4);
            if (!wave_seen && name != "RIFF")
                return fail(WavLoadResult::NotRiff,
                            "Error: File does not start with expected RIFF chunk. Got" + name + " instead.");
            WavLoadResult result = WavLoadResult::Success;
            if (name == "RIFF")
                result = read_riff();
            else if (name == "fmt ")
                result = read_format();
            else if (name == "fact")
                result = read_fact();
            else if (name == "data")
                return read_data();
            else
                result = skip_chunk(name);
            if (result != WavLoadResult::Success)
                return result;
        }
        // Reached when fewer than four bytes remain, so an empty file gets this refusal and not
        // NotRiff.
        return fail(WavLoadResult::InvalidContents, "Error: File does not contain expected data chunk.");
    }

  private:
    bool read_bytes(void* out, std::size_t n)
    {
        in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount()) == n;
    }

    bool read_u16(std::uint16_t& value)
    {
        unsigned char b[2];
        if (!read_bytes(b, 2))
            return false;
        value = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        return true;
    }

    bool read_i16(std::int16_t& value)
    {
        std::uint16_t bits = 0;
        if (!read_u16(bits))
            return false;
        value = static_cast<std::int16_t>(bits);
        return true;
    }

    bool read_i32(std::int32_t& value)
    {
        unsigned char b[4];
        if (!read_bytes(b, 4))
            return false;
        // The bytes are widened to unsigned first: shifting one of 0x80 or more by 24 as a signed
        // int would overflow.
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                          (static_cast<std::uint32_t>(b[2]) << 16) |
                                          (static_cast<std::uint32_t>(b[3]) << 24));
        return true;
    }

    // Reads past `n` bytes instead of seeking, and fails if the file ends first. Callers make sure
    // that `n` is not negative.
    bool skip(std::int32_t n)
    {
        in.ignore(n);
        return in.gcount() == n;
    }

    static WavLoadResult cut_short(const std::string& name)
    {
        return fail(WavLoadResult::InvalidContents, "Error: File ends inside the '" + name + "' chunk.");
    }

    static WavLoadResult negative_size(const std::string& name, std::int32_t size)
    {
        return fail(WavLoadResult::InvalidContents,
                    "Error: Chunk '" + name + "' declares a negative size (" + std::to_string(size) + ").");
    }

    WavLoadResult read_riff()
    {
        if (wave_seen)
            return fail(WavLoadResult::InvalidContents, "Error: RIFF chunk already read.");
        std::int32_t size = 0; // not used: the walk goes by the chunks inside
        char form[4];
        if (!read_i32(size) || !read_bytes(form, 4))
            return cut_short("RIFF");
        const std::string form_type(form, 4);
        if (form_type != "WAVE")
            return fail(WavLoadResult::NotWave,
                        "Error: File format is not expected 'WAVE'. Got '" + form_type + "' instead.");
        wave_seen = true;
        return WavLoadResult::Success;
    }

    WavLoadResult read_format()
    {
        if (format_seen)
            return fail(WavLoadResult::InvalidContents, "Error: Format chunk already read.");
        std::int32_t size = 0;
        if (!read_i32(size))
            return cut_short("fmt ");
        // The basic fields take 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes; with a smaller chunk, the reads
        // below would run into the next one.
        if (size < 16)
            return fail(WavLoadResult::InvalidContents,
                        "WAV chunk 1 size is " + std::to_string(size) +
                            ", which is smaller than the requried 16 to fit the expected information.");

        if (!read_u16(format_code))
            return cut_short("fmt ");
        // Decided before the channel count is read, so a stereo A-law file is reported as A-law
        // and not as NotMono.
        if (format_code != FORMAT_PCM && format_code != FORMAT_IEEE_FLOAT && format_code != FORMAT_EXTENSIBLE) {
            const std::string prefix = "Error: Unsupported WAV format detected. ";
            if (format_code == FORMAT_ALAW)
                return fail(WavLoadResult::UnsupportedALaw, prefix + "(Got: A-law)");
            if (format_code == FORMAT_MULAW)
                return fail(WavLoadResult::UnsupportedMuLaw, prefix + "(Got: mu-law)");
            return fail(WavLoadResult::InvalidContents,
                        prefix + "(Got unknown format " + std::to_string(format_code) + ")");
        }

        std::uint16_t channels = 0;
        if (!read_u16(channels))
            return cut_short("fmt ");
        if (channels != 1)
            return fail(WavLoadResult::NotMono, "Require mono (using for IR loading)");

        std::int32_t rate = 0;
        std::int32_t byte_rate = 0;
        std::uint16_t block_align = 0;
        // byte_rate and block_align are read only to move past them and are not compared with the
        // rest; the sample width comes from bits_per_sample, which read_data() checks.
        if (!read_i32(rate) || !read_i32(byte_rate) || !read_u16(block_align) || !read_i16(bits_per_sample))
            return cut_short("fmt ");
        if (rate <= 0 || rate > max_wav_sample_rate)
            return fail(WavLoadResult::InvalidContents,
                        "Error: Invalid sample rate " + std::to_string(rate) + " in fmt chunk.");
        std::int32_t expected = 16;

        effective_format = format_code;
        if (format_code == FORMAT_EXTENSIBLE) {
            std::uint16_t extension_size = 0;
            std::uint16_t valid_bits = 0;
            std::int32_t channel_mask = 0;
            unsigned char sub_format[16];
            if (!read_u16(extension_size) || !read_u16(valid_bits) || !read_i32(channel_mask) ||
                !read_bytes(sub_format, 16))
                return cut_short("fmt ");
            effective_format = static_cast<std::uint16_t>(sub_format[0] | (sub_format[1] << 8));
            // The 18 is the 16 basic bytes plus the two that hold the extension's size. A 22-byte
            // extension gives 18 + 22 = 40, which matches the 16 bytes read first and the 24 read
            // here.
            expected = 18 + extension_size;
        }

        if (size > expected) {
            // A plain chunk of 18 bytes has 18 - 16 = 2 to spare and passes, one of 20 has 4 and
            // passes, one of 21 is refused.
            if (size - expected > 4)
                return fail(WavLoadResult::InvalidContents, "More than 4 extra bytes in fmt chunk.");
            if (!skip(size - expected))
                return cut_short("fmt ");
        }

        // The caller's rate is written only once the whole chunk has passed; a refusal later in
        // the file leaves it set.
        sample_rate = static_cast<double>(rate);
        format_seen = true;
        return WavLoadResult::Success;
    }

    WavLoadResult read_fact()
    {
        if (fact_seen)
            return fail(WavLoadResult::InvalidContents, "Error: Duplicate fact chunk.");
        std::int32_t size = 0;
        if (!read_i32(size))
            return cut_short("fact");
        if (size != 4)
            return fail(WavLoadResult::InvalidContents, "Error: Invalid fact chunk size. Only 4 is supported; got " +
                                                            std::to_string(size) + " instead.");
        std::int32_t frame_count = 0; // not used: the data chunk's size decides
        if (!read_i32(frame_count))
            return cut_short("fact");
        // Only the chunk's presence counts: read_data() asks for it when the format is extensible.
        fact_seen = true;
        return WavLoadResult::Success;
    }

    WavLoadResult read_data()
    {
        if (!format_seen)
            return fail(WavLoadResult::InvalidContents, "Error: Tried to read data chunk before fmt chunk.");
        // Tests format_code, not effective_format: an extensible file needs its fact chunk even
        // when its sub-format is plain PCM.
        if (format_code == FORMAT_EXTENSIBLE && !fact_seen)
            return fail(WavLoadResult::InvalidContents,
                        "Error: Tried to read data chunk before fact chunk for extensible format WAVE file.");
        std::int32_t size = 0;
        if (!read_i32(size))
            return cut_short("data");
        // Sizes are read as signed numbers, so 0xFFFFFFFF arrives as -1 and is let through as the
        // open-ended length, while the other sizes from 0x80000000 up are refused.
        if (size < 0 && size != DATA_TO_END_OF_FILE)
            return negative_size("data", size);
        const std::string bits = std::to_string(bits_per_sample);

        if (effective_format == FORMAT_IEEE_FLOAT) {
            if (bits_per_sample != 32)
                return fail(WavLoadResult::UnsupportedBitsPerSample,
                            "Error: Unsupported bits per sample for IEEE files: " + bits);
            return read_data_samples<4, read_float32>(size);
        }
        if (effective_format == FORMAT_PCM) {
            if (bits_per_sample == 16)
                return read_data_samples<2, read_decoded<2, decode_pcm16>>(size);
            if (bits_per_sample == 24)
                return read_data_samples<3, read_decoded<3, decode_pcm24>>(size);
            if (bits_per_sample == 32)
                return read_data_samples<4, read_decoded<4, decode_pcm32>>(size);
            return fail(WavLoadResult::UnsupportedBitsPerSample,
                        "Error: Unsupported bits per sample for PCM files: " + bits);
        }
        // Only an extensible file gets this far, with a sub-format other than PCM or float;
        // read_format() has already refused other plain codes.
        return fail(WavLoadResult::UnsupportedFormat,
                    "Error: Unsupported audio format: " + std::to_string(effective_format));
    }

    // Reads the samples the file holds, at most the declared count; a shortfall is the caller's to report.
    template <std::size_t width, void (*read)(std::istream&, std::vector<float>&, std::uint64_t)>
    WavLoadResult read_data_samples(std::int32_t size)
    {
        declared.to_end_of_file = size == DATA_TO_END_OF_FILE;
        // Rounds down to whole samples: 7 bytes of 16-bit data count as 3. An open-ended chunk
        // reports 0, and to_end_of_file tells it from an empty one.
        declared.samples = declared.to_end_of_file ? 0 : static_cast<std::uint64_t>(size) / width;
        const std::uint64_t limit = declared.to_end_of_file ? UINT64_MAX : declared.samples;
        // A regular file's size says how many samples it can still hold, so the array is sized once;
        // without it (a pipe), or if the file changes meanwhile, the array only grows more often.
        const std::streamoff at = file_bytes > 0 ? static_cast<std::streamoff>(in.tellg()) : -1;
        if (at >= 0 && static_cast<std::uintmax_t>(at) <= file_bytes) {
            // A 1044-byte file read up to byte 44 can hold 1000 / 2 = 500 samples of 16 bits; a
            // smaller declared count lowers this, a larger one does not raise it. The check above
            // keeps the unsigned subtraction from wrapping.
            const std::uint64_t held = std::min<std::uint64_t>(limit, (file_bytes - at) / width);
            // Too long is no error here: the result is Success with no samples and over_limit set,
            // so a caller that passes a limit must look at that flag.
            if (held > sample_limit) {
                declared.over_limit = true;
                declared.held = held;
                return WavLoadResult::Success;
            }
            samples.reserve(static_cast<std::size_t>(held));
        }
        // One sample more than allowed is asked for, so that a longer stream shows itself: with a
        // limit of 10, an eleventh sample proves it. UINT64_MAX means no limit and is handled
        // apart, as adding 1 would wrap it to 0.
        read(in, samples, std::min(limit, sample_limit == UINT64_MAX ? limit : sample_limit + 1));
        if (samples.size() > sample_limit) {
            declared.over_limit = true;
            samples.clear();
            // clear() keeps the capacity; this asks for the memory back.
            samples.shrink_to_fit();
        }
        return WavLoadResult::Success;
    }

    // Unknown chunks are skipped by their size plus the pad byte of an odd size; one cut short
    // by the end of the file is refused without a message.
    WavLoadResult skip_chunk(const std::string& name)
    {
        std::int32_t size = 0;
        if (!read_i32(size))
            return WavLoadResult::InvalidContents;
        if (size < 0)
            return negative_size(name, size);
        // A chunk of 5 bytes takes 6 in the file. A last odd chunk without its pad byte counts as
        // cut short.
        if (!skip(size) || (size % 2 != 0 && !skip(1)))
            return WavLoadResult::InvalidContents;
        return WavLoadResult::Success;
    }

    std::istream& in;
    std::uintmax_t file_bytes; // 0 when unknown
    std::vector<float>& samples;
    double& sample_rate;
    WavDeclaredLength& declared;
    std::uint64_t sample_limit;
    bool wave_seen = false;
    bool format_seen = false;
    bool fact_seen = false;
    std::uint16_t format_code = 0;
    std::uint16_t effective_format = 0; // the format code, or the sub-format's for the extensible format
    std::int16_t bits_per_sample = 0;
};

} // namespace

// Empties `samples` before opening, and the parser reports no failure once it has begun to read
// samples, so every refusal leaves the array empty. `declared` is filled in only on success and
// otherwise keeps its defaults.
WavLoadResult load_wav_file(const std::string& path, std::vector<float>& samples, double& sample_rate,
                            WavDeclaredLength* declared, std::uint64_t sample_limit)
{
    if (declared != nullptr)
        *declared = WavDeclaredLength{};
    samples.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return fail(WavLoadResult::OpenFailed, "Error opening WAV file");
    std::error_code not_regular;
    // A path whose size cannot be told, such as a pipe, sets the error code instead of throwing,
    // and the parser then gets 0 for unknown.
    const std::uintmax_t file_bytes = std::filesystem::file_size(path, not_regular);
    WavDeclaredLength length;
    const WavLoadResult result =
        WavParser(in, not_regular ? 0 : file_bytes, samples, sample_rate, length, sample_limit).run();
    if (declared != nullptr && result == WavLoadResult::Success)
        *declared = length;
    return result;
}

// Success gives an empty text, and the final return answers values outside the enumeration. With
// no default case, a compiler can warn when a new code lacks its text.
std::string wav_load_result_text(WavLoadResult code)
{
    switch (code) {
    case WavLoadResult::Success:
        return "";
    case WavLoadResult::OpenFailed:
        return "Failed to open file (is it being used by another program?)";
    case WavLoadResult::NotRiff:
    case WavLoadResult::NotWave:
        return "File is not a WAV file.";
    case WavLoadResult::MissingFormatChunk:
        return "File is missing expected format chunk.";
    case WavLoadResult::InvalidContents:
        return "WAV file contents are invalid.";
    case WavLoadResult::UnsupportedALaw:
        return "Unsupported file format \"A-law\"";
    case WavLoadResult::UnsupportedMuLaw:
        return "Unsupported file format \"mu-law\"";
    case WavLoadResult::UnsupportedFormat:
        return "Unsupported file format.";
    case WavLoadResult::UnsupportedBitsPerSample:
        return "Unsupported bits per sample";
    case WavLoadResult::NotMono:
        return "File is not mono.";
    }
    return "???";
}

} // namespace ryk
