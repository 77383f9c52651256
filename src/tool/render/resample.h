// One channel's sample-rate conversion with libsoxr at very-high quality, over a whole stream fed in
// pieces. libsoxr removes its filter's delay, so output sample n lies at input time n * in/out rate;
// the caller trims or pads the flushed end to the length it expects. What one call gives stays
// bounded whatever the ratio when the caller feeds as many frames as input_frames_for() allows.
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

  private:
    void run(const float* in, std::size_t frames, std::vector<float>& out);

    soxr_t soxr = nullptr;
    double ratio;
};

} // namespace ryk::tool
