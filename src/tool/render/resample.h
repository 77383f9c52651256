// One channel's sample-rate conversion with libsoxr at very-high quality, over a whole stream fed in
// pieces. libsoxr removes its filter's delay, so output sample n lies at input time n * in/out rate;
// the caller trims or pads the flushed end to the length it expects.
#pragma once

#include <soxr.h>

#include <vector>

namespace ryk::tool {

class Resampler {
  public:
    Resampler(double from_rate, double to_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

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
