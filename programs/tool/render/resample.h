// One channel's sample-rate conversion with libsoxr at very-high quality, over a whole stream fed in
// pieces. libsoxr removes its filter's delay, so output sample n lies at input time n * in/out rate.
// Each call gives at most a count the caller chooses, whatever the ratio (from 1 Hz, one input
// frame is 48000 at 48 kHz, and libsoxr gives them in bursts of tens of millions): the resampler
// keeps the input libsoxr has not yet taken, and the flushed end stops at the length the caller gives.
#pragma once

#include <soxr.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ryk::tool {

// The input rates `ryk render` takes, whatever the format: the range `render` takes for WAV.
inline constexpr int min_input_rate = 1;
inline constexpr int max_input_rate = 768000;

// `rate`, or throws "<path>: a sample rate of <rate> Hz is outside 1..768000 Hz".
double checked_input_rate(double rate, const std::string& path);

class Resampler {
  public:
    Resampler(double from_rate, double to_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // The input frames (at least one) that give about `output_frames`.
    std::size_t input_frames_for(std::size_t output_frames) const;
    // Takes `frames` more input, for pull() to give.
    void feed(const float* in, std::size_t frames);
    // The input has ended: pull() gives the rest, up to `length` frames in all.
    void end(long long length);
    // Appends at most `most` frames; returns whether more may follow before any more is fed.
    bool pull(std::vector<float>& out, std::size_t most);

  private:
    soxr_t soxr = nullptr;
    double ratio;
    std::vector<float> backlog; // fed, not yet taken by libsoxr
    std::size_t taken = 0;      // of `backlog`
    bool ended = false;
    bool flushed = false;
    long long length = 0; // once ended
    long long given_frames = 0;
};

} // namespace ryk::tool
