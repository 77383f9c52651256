#include "tool/render/quantize.h"

#include <cmath>

namespace ryk::tool {

Quantizer::Quantizer(int bits, bool with_dither, std::uint64_t seed)
    : scale(std::ldexp(1.0, bits - 1)), top(scale - 1.0), bottom(-scale), shift(32 - bits), dither(with_dither),
      state(seed)
{
}

// splitmix64: fully specified, so the same seed gives the same dither on every machine.
double Quantizer::uniform()
{
    std::uint64_t x = (state += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

int Quantizer::quantize(float sample)
{
    double v = static_cast<double>(sample) * scale;
    if (dither)
        v += uniform() - uniform(); // triangular over (-1, 1) LSB
    v = std::nearbyint(v);
    if (v > top || v < bottom) {
        ++clipped_count;
        v = v > top ? top : bottom;
    }
    // Shifting a negative value left is defined only from C++20; multiplying says the same.
    return static_cast<int>(static_cast<std::int64_t>(v) * (std::int64_t{1} << shift));
}

} // namespace ryk::tool
