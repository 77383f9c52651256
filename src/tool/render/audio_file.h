// Audio files through libsndfile: any format it reads, and the formats named by an output's
// extension. Samples cross this interface as interleaved 32-bit floats (reading) or as floats and
// left-justified 32-bit integers (writing), so libsndfile never rescales or clips them itself.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <string>

namespace ryk::tool {

// "-" reads standard input. Throws "<path>: <reason>" when the file cannot be opened or read.
class InputAudio {
  public:
    explicit InputAudio(const std::string& path);
    ~InputAudio();
    InputAudio(const InputAudio&) = delete;
    InputAudio& operator=(const InputAudio&) = delete;

    int channels() const { return info.channels; }
    double sample_rate() const { return info.samplerate; }
    // The frame count the file declares; unknown (negative) for a stream.
    long long frames() const { return declared_frames; }
    // Up to `frames` frames; returns how many were read, 0 at the end.
    std::size_t read(float* interleaved, std::size_t frames);

  private:
    std::string path;
    SF_INFO info{};
    SNDFILE* file = nullptr;
    int fd = -1;
    long long declared_frames = -1;
};

// 0 stands for 32-bit float samples.
inline constexpr int float_bits = 0;

// The libsndfile format for `path`'s extension ("-": WAV) at `bits`, or float_bits; bits < 0 asks
// for the default (float where the format holds float, otherwise 24 bits). Throws UsageError for
// an unknown extension or a depth the format cannot hold.
int output_format(const std::string& path, int bits, int channels);
int format_bits(int format);

// Writes through libsndfile on a descriptor it does not own (an OutputFile's). Throws
// "<path>: <reason>" when libsndfile refuses or a write falls short.
class OutputAudio {
  public:
    OutputAudio(int fd, const std::string& path, int format, int channels, int sample_rate);
    ~OutputAudio();
    OutputAudio(const OutputAudio&) = delete;
    OutputAudio& operator=(const OutputAudio&) = delete;

    void write(const float* interleaved, std::size_t frames);
    void write(const int* interleaved, std::size_t frames);
    // Completes the header; the descriptor stays open for the caller to commit.
    void close();

  private:
    void check(sf_count_t written, std::size_t frames);

    std::string path;
    SNDFILE* file = nullptr;
};

} // namespace ryk::tool
