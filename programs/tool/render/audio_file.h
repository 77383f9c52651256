// Audio files through libsndfile: any format it reads, and the formats named by an output's
// extension. Samples cross this interface as interleaved 32-bit floats (reading) or as floats and
// left-justified 32-bit integers (writing), so libsndfile never rescales or clips them itself.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ryk::tool {

// The most a pipe is copied for when its format must be read from a file: far beyond a real batch's
// compressed inputs (FLAC of 3 hours of stereo at 48 kHz is about 1.5 GB), short of filling a disk.
inline constexpr std::uint64_t max_spooled_input_bytes = std::uint64_t{8} << 30;

// "-" reads standard input. A pipe whose format libsndfile cannot read front to back (anything but
// WAV, AIFF, AU and W64) is first copied to an unnamed file in $TMPDIR, at most
// max_spooled_input_bytes, so that a pipe gives what a file of the same bytes gives. Throws
// "<path>: <reason>" when the file cannot be opened or read.
class InputAudio {
  public:
    // Counts from 2^40 frames up (about 260 days at 48 kHz) are a stream's "unknown", not a length.
    static constexpr long long plausible_frames = 1LL << 40;

    explicit InputAudio(const std::string& path);
    ~InputAudio();
    InputAudio(const InputAudio&) = delete;
    InputAudio& operator=(const InputAudio&) = delete;

    int channels() const { return info.channels; }
    double sample_rate() const { return info.samplerate; }
    // The frame count the file declares; unknown (negative) for a stream.
    long long frames() const { return declared_frames; }
    // Whether frames() is the length that reading will find: false for a pipe read as it comes.
    bool length_known() const { return !streamed; }
    // Up to `frames` frames; returns how many were read, 0 at the end.
    std::size_t read(float* interleaved, std::size_t frames);

  private:
    std::string path;
    SF_INFO info{};
    SNDFILE* file = nullptr;
    int fd = -1;
    bool owns_fd = false;
    bool streamed = false;
    long long declared_frames = -1;
    long long read_frames = 0;
};

// 0 stands for 32-bit float samples.
inline constexpr int float_bits = 0;

// The names --format takes, as the extensions that choose them.
std::vector<std::string> output_format_names();

// The libsndfile format `name` chooses, or else `path`'s extension (WAV for "-", a device or any
// path without a known extension), at `bits`, or float_bits; bits < 0 asks for the default (float
// where the format holds float, otherwise 24 bits). Throws UsageError for a depth the format
// cannot hold.
int output_format(const std::string& path, const std::string& name, int bits, int channels);
int format_bits(int format);

// The container's sizes are 32-bit: past this, less room for the header, a WAV becomes RF64 and
// other such formats are refused. The tests lower it through RYK_TEST_SIZE_FIELD_LIMIT.
std::uint64_t size_field_limit();

// How an output is laid out once its length is known or known to be unknown.
struct OutputLayout {
    int format = 0;
    bool downgrade = false;                // RF64 that libsndfile makes a WAV again if it stays small
    std::uint64_t byte_limit = UINT64_MAX; // audio bytes past which writing fails, with limit_message
    std::string limit_message;
};

// `frames` < 0: unknown. A WAV that would pass 32-bit sizes is written as RF64 (unknown: RF64 that
// becomes WAV if it stays small); AIFF and AU, whose sizes are 32-bit as well, are refused with
// UsageError naming the limit when known to pass it, and otherwise fail at it.
OutputLayout output_layout(const std::string& path, int format, int channels, long long frames);

// Writes through libsndfile on a descriptor it does not own (an OutputFile's). Throws
// "<path>: <reason>" when libsndfile refuses or a write falls short.
class OutputAudio {
  public:
    OutputAudio(int fd, const std::string& path, const OutputLayout& layout, int channels, int sample_rate);
    ~OutputAudio();
    OutputAudio(const OutputAudio&) = delete;
    OutputAudio& operator=(const OutputAudio&) = delete;

    void write(const float* interleaved, std::size_t frames);
    void write(const int* interleaved, std::size_t frames);
    // Completes the header; the descriptor stays open for the caller to commit.
    void close();

  private:
    void check(sf_count_t written, std::size_t frames);
    void reserve(std::size_t frames);

    std::string path;
    OutputLayout layout;
    std::uint64_t frame_bytes = 0;
    std::uint64_t bytes = 0;
    SNDFILE* file = nullptr;
};

} // namespace ryk::tool
