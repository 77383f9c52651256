// Reads one mono WAV file front to back into 32-bit float samples, walking its chunks in order
// and stopping at the first data chunk. Every refusal writes one flushed line to standard error
// (an unknown chunk cut short excepted) before returning its code; nothing here throws its own error.
// The stream only ever moves forward.

#include "audio_input/wav_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>

namespace ryk {
namespace {

// Sample data is read straight into memory and reinterpreted, which needs a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the WAV reader assumes a little-endian host");

// The codes of the fmt chunk's first field. The two companded codes are named only so that each is
// refused with its own result. 65534 (0xFFFE) says that the actual sample format stands in the
// sub-format field further on.
constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t FORMAT_ALAW = 6;
constexpr std::uint16_t FORMAT_MULAW = 7;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 65534;

// Hands back the code it was given, so a refusal can print and leave in one return statement.
WavLoadResult fail(WavLoadResult code, const std::string& line)
{
    std::cerr << line << std::endl;
    return code;
}

// Integer samples are read through a small buffer, a piece at a time, so that a data chunk that
// declares more than the file holds costs no allocation beyond the sample array itself and no
// read beyond the file's end.
constexpr std::size_t piece_bytes = 1 << 16;

// Reads up to `count` integers of type Int and scales them; returns how many the file held.
template <typename Int> std::size_t read_pcm(std::istream& in, float* out, std::size_t count, float scale)
{
    // 64 KiB on the stack: 32768 samples a piece for 16-bit input, 16384 for 32-bit.
    Int raw[piece_bytes / sizeof(Int)];
    std::size_t held = 0;
    while (held < count) {
        const std::size_t want = std::min(count - held, piece_bytes / sizeof(Int));
        in.read(reinterpret_cast<char*>(raw), static_cast<std::streamsize>(want * sizeof(Int)));
        // The division drops an integer cut off by the end of the file: 7 bytes of 16-bit data
        // give 3 samples, and the fourth keeps the value the caller put there.
        const std::size_t got = static_cast<std::size_t>(in.gcount()) / sizeof(Int);
        for (std::size_t i = 0; i < got; ++i)
            out[held + i] = static_cast<float>(raw[i]) * scale;
        held += got;
        // A short read means the end of the file, and the stream has failed by now, so another
        // round could only read nothing.
        if (got < want)
            break;
    }
    return held;
}

// Works like read_pcm, but no built-in type is three bytes wide, so each sample is put together
// from its bytes, lowest first.
std::size_t read_pcm24(std::istream& in, float* out, std::size_t count)
{
    // Rounded down to a multiple of three, 65535 bytes or 21845 samples, so that no sample
    // straddles two pieces.
    unsigned char raw[piece_bytes / 3 * 3];
    // 1 / 2^23, which maps the lowest value, -8388608, to exactly -1.0 and the highest to just
    // under 1.0. A 24-bit integer fits a float without rounding.
    const float scale = 1.0f / 8388608.0f;
    std::size_t held = 0;
    while (held < count) {
        const std::size_t want = std::min(count - held, sizeof(raw) / 3);
        in.read(reinterpret_cast<char*>(raw), static_cast<std::streamsize>(want * 3));
        const std::size_t got = static_cast<std::size_t>(in.gcount()) / 3;
        for (std::size_t i = 0; i < got; ++i) {
            const unsigned char* b = raw + 3 * i;
            std::int32_t v = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
            // Bit 23 is the sign, but in a 32-bit integer it is an ordinary bit, so negative
            // values must be moved down by 2^24. The bytes FF FF FF give 16777215, which becomes
            // -1.
            if (v & 0x800000)
                v -= 0x1000000;
            out[held + i] = static_cast<float>(v) * scale;
        }
        held += got;
        if (got < want)
            break;
    }
    return held;
}

// The file's bytes already are the floats wanted, so they go straight into the caller's array in
// one read, neither scaled nor clamped. The array must hold count elements.
std::size_t read_float32(std::istream& in, float* out, std::size_t count)
{
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(float)));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    const std::size_t held = got / sizeof(float);
    // A remainder implies that fewer than count samples arrived, so out[held] is still inside the
    // array. Without this, that element would mix file bytes with the zero bytes already there and
    // yield an arbitrary value.
    if (got % sizeof(float) != 0)
        out[held] = 0.0f; // the bytes of a sample cut off by the end of the file
    return held;
}

// Walks one stream once. The seen flags are never reset, so each file needs a new parser, and the
// stream and both output variables are held by reference and must outlive it.
class WavParser {
  public:
    WavParser(std::istream& stream, std::vector<float>& out, double& rate) : in(stream), samples(out), sample_rate(rate)
    {
    }

    // Each handler is entered just after the chunk's four-byte name and must leave the stream at
    // the next name, or the walk would take chunk contents for a name. The data chunk ends the
    // walk, so whatever follows it is not looked at, and a fmt or fact chunk there comes too late.
    WavLoadResult run()
    {
        char id[4];
        while (read_bytes(id, 4)) {
            // The id has no terminating zero, so the length is given. Names are compared with all
            // four characters, which is why "fmt " carries a space.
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
        // Reached when no further complete name can be read, so an empty file ends here too and is
        // reported as invalid contents, not as NotRiff.
        return fail(WavLoadResult::InvalidContents, "Error: File does not contain expected data chunk.");
    }

  private:
    // True only if all n bytes were there. After a short read the stream stays failed, so later
    // reads fail as well.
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

    // Takes the same two bytes as read_u16 and reinterprets them as two's complement, so 0xFFFF
    // becomes -1.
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
        // Each byte is widened to unsigned before shifting, because a top byte of 128 or more
        // shifted by 24 would not fit a signed int. Sizes from 2^31 up come out negative, which
        // the callers check for.
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                          (static_cast<std::uint32_t>(b[2]) << 16) |
                                          (static_cast<std::uint32_t>(b[3]) << 24));
        return true;
    }

    // Moves forward by exactly n bytes, or returns false if the file ends first. n must not be
    // negative; zero succeeds without reading.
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

    // Consumes only the size and the form type, not the chunk's contents, so that run() meets the
    // inner chunks as if they stood side by side.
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
        // Sixteen bytes are the fields every format has, from the format code to the bits per
        // sample.
        if (size < 16)
            return fail(WavLoadResult::InvalidContents,
                        "WAV chunk 1 size is " + std::to_string(size) +
                            ", which is smaller than the requried 16 to fit the expected information.");

        // Stored in the member at once, but a refused code ends the whole parse, so read_data()
        // sees accepted codes only.
        if (!read_u16(format_code))
            return cut_short("fmt ");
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
        // The byte rate and block alignment are read only to move past them. The sample width is
        // kept unchecked here, since which widths are allowed depends on the format and
        // read_data() decides that.
        if (!read_i32(rate) || !read_i32(byte_rate) || !read_u16(block_align) || !read_i16(bits_per_sample))
            return cut_short("fmt ");
        if (rate <= 0 || rate > max_wav_sample_rate)
            return fail(WavLoadResult::InvalidContents,
                        "Error: Invalid sample rate " + std::to_string(rate) + " in fmt chunk.");
        // The number of bytes the fields should take up, counted from after the size field;
        // whatever size declares beyond it is skipped below.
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
            // The sub-format's first two bytes hold an ordinary format code, such as 1 for PCM or
            // 3 for float. Other values pass here and are refused in read_data() as
            // UnsupportedFormat, even the A-law code.
            effective_format = static_cast<std::uint16_t>(sub_format[0] | (sub_format[1] << 8));
            // 16 common bytes, 2 for the extension size field and the extension itself: with the
            // usual 22 that makes 40.
            expected = 18 + extension_size;
        }

        if (size > expected) {
            // A plain PCM chunk of size 18 has 2 bytes skipped and one of size 20 has 4, while 21
            // is refused.
            if (size - expected > 4)
                return fail(WavLoadResult::InvalidContents, "More than 4 extra bytes in fmt chunk.");
            if (!skip(size - expected))
                return cut_short("fmt ");
        }

        // The caller's rate is written only once the whole chunk is accepted. It then stays set
        // even if a later chunk is refused.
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
        fact_seen = true;
        return WavLoadResult::Success;
    }

    WavLoadResult read_data()
    {
        if (!format_seen)
            return fail(WavLoadResult::InvalidContents, "Error: Tried to read data chunk before fmt chunk.");
        // The raw code is tested, not the effective one, so the fact chunk is demanded of
        // extensible files only; plain PCM and plain float files may omit it.
        if (format_code == FORMAT_EXTENSIBLE && !fact_seen)
            return fail(WavLoadResult::InvalidContents,
                        "Error: Tried to read data chunk before fact chunk for extensible format WAVE file.");
        std::int32_t size = 0;
        if (!read_i32(size))
            return cut_short("data");
        if (size < 0)
            return negative_size("data", size);
        // A size of zero is accepted and gives success with no samples. In the divisions below,
        // bytes that do not fill a whole sample are dropped: 10 bytes of 32-bit data make 2
        // samples.
        const auto bytes = static_cast<std::size_t>(size);
        const std::string bits = std::to_string(bits_per_sample);

        // Samples the file does not hold stay 0: the array is sized and zeroed once, then only
        // the bytes actually present are read.
        if (effective_format == FORMAT_IEEE_FLOAT) {
            // The width is checked before the array is sized, here and for PCM, so a refused width
            // leaves the caller's samples empty.
            if (bits_per_sample != 32)
                return fail(WavLoadResult::UnsupportedBitsPerSample,
                            "Error: Unsupported bits per sample for IEEE files: " + bits);
            samples.assign(bytes / 4, 0.0f);
            read_float32(in, samples.data(), samples.size());
        } else if (effective_format == FORMAT_PCM) {
            if (bits_per_sample == 16) {
                samples.assign(bytes / 2, 0.0f);
                read_pcm<std::int16_t>(in, samples.data(), samples.size(), 1.0f / 32768.0f);
            } else if (bits_per_sample == 24) {
                samples.assign(bytes / 3, 0.0f);
                read_pcm24(in, samples.data(), samples.size());
            } else if (bits_per_sample == 32) {
                samples.assign(bytes / 4, 0.0f);
                // Converting to float rounds to 24 significant bits, so the highest input,
                // 2147483647, becomes 2147483648 and scales to exactly 1.0, not just below it.
                read_pcm<std::int32_t>(in, samples.data(), samples.size(), 1.0f / 2147483648.0f);
            } else {
                return fail(WavLoadResult::UnsupportedBitsPerSample,
                            "Error: Unsupported bits per sample for PCM files: " + bits);
            }
        } else {
            return fail(WavLoadResult::UnsupportedFormat,
                        "Error: Unsupported audio format: " + std::to_string(effective_format));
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
        // The pad byte must be present even when the chunk is the last thing in the file. A size
        // of 5 moves 6 bytes on, a size of 4 moves 4.
        if (!skip(size) || (size % 2 != 0 && !skip(1)))
            return WavLoadResult::InvalidContents;
        return WavLoadResult::Success;
    }

    std::istream& in;
    // The caller's array, filled by read_data() alone.
    std::vector<float>& samples;
    double& sample_rate;
    bool wave_seen = false;
    bool format_seen = false;
    bool fact_seen = false;
    // Kept beside effective_format because the fact chunk rule needs to know that the file was
    // extensible after the sub-format has taken over the choice of decoder.
    std::uint16_t format_code = 0;
    std::uint16_t effective_format = 0; // the format code, or the sub-format's for the extensible format
    std::int16_t bits_per_sample = 0;
};

} // namespace

WavLoadResult load_wav_file(const std::string& path, std::vector<float>& samples, double& sample_rate,
                            WavDeclaredLength* declared)
{
    // Reset before anything can fail, so that after a refusal the caller finds default values
    // here, not those of an earlier file.
    if (declared != nullptr)
        *declared = WavDeclaredLength{};
    // Also ahead of the first refusal, so a file that cannot be opened leaves no old samples
    // behind. The sample rate, by contrast, keeps its former value until a fmt chunk is accepted.
    samples.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return fail(WavLoadResult::OpenFailed, "Error opening WAV file");
    const WavLoadResult result = WavParser(in, samples, sample_rate).run();
    // The array has the size the data chunk declares, so this count can exceed what the file
    // really holds.
    if (declared != nullptr && result == WavLoadResult::Success)
        declared->samples = samples.size(); // samples the file does not hold are read as zero
    return result;
}

// Gives a short text for display. It is coarser than the lines written to standard error: NotRiff
// and NotWave share one text, and success gives an empty string.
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
    // Reached only by a value that none of the cases names, such as an integer cast to the
    // enumeration.
    return "???";
}

} // namespace ryk
