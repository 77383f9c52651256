// Float samples to integers of a chosen depth: scaled by 2^(bits-1), TPDF dither of +-1 LSB added,
// rounded, clipped to the depth's range and counted when clipped. The dither comes from a generator
// seeded by the job's position and the channel, so a batch split across machines dithers as one.
#pragma once

#include <cstdint>

namespace ryk::tool {

class Quantizer {
  public:
    Quantizer(int bits, bool dither, std::uint64_t seed);

    // Left-justified in 32 bits, as libsndfile takes integers for every depth.
    int quantize(float sample);
    long long clipped() const { return clipped_count; }

  private:
    double uniform();

    double scale;
    double top;    // largest value of the depth
    double bottom; // smallest
    int shift;
    bool dither;
    std::uint64_t state;
    long long clipped_count = 0;
};

} // namespace ryk::tool
