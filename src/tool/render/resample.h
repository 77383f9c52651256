// One channel's sample-rate conversion with libsoxr at very-high quality, over a whole stream fed in
// pieces. libsoxr removes its filter's delay, so output sample n lies at input time n * in/out rate.
// Two ways to feed it: push() and finish() give all they can at once, which suits a ratio that is
// not large; feed(), pull() and end() give at most a given count per call whatever the ratio (from
// 1 Hz, one input frame is 48000 at 48 kHz, and libsoxr gives them in bursts of tens of millions),
// keeping the input not yet taken, and stop the flushed end at the stream's length.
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

    // Appends to `out` what the resampler can give for `in` so far.
    void push(const float* in, std::size_t frames, std::vector<float>& out);
    // Appends the rest, once the input has ended.
    void finish(std::vector<float>& out);

    // Takes `frames` more input, to be given by pull().
    void feed(const float* in, std::size_t frames);
    // The input has ended: pull() gives the rest, up to the stream's length (input frames x ratio,
    // rounded to the nearest).
    void end();
    // Appends at most `most` frames; returns whether more may follow before any more is fed.
    bool pull(std::vector<float>& out, std::size_t most);

  private:
    void run(const float* in, std::size_t frames, std::vector<float>& out);

    soxr_t soxr = nullptr;
    double from;
    double to;
    double ratio;
    std::vector<float> backlog; // fed, not yet taken by libsoxr
    std::size_t taken = 0;      // of `backlog`
    bool room_filled = false;
    bool ended = false;
    bool flushed = false;
    long long fed_frames = 0;
    long long given_frames = 0;
};

} // namespace ryk::tool
