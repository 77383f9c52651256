// Seeded ConvNet weights that make a working model: random values with every batch-norm variance
// kept positive, shared by the model benchmarks and the plug-in benchmark.
#pragma once

#include <cstddef>
#include <vector>

namespace ryk::bench {

// Per stage: 2 conv taps over its input channels and a bias, then mean, var, weight, bias and eps.
inline void make_batchnorm_valid(std::vector<float>& weights, int channels, const std::vector<int>& dilations)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < dilations.size(); ++i) {
        pos += 2 * channels * (i == 0 ? 1 : channels) + channels;
        for (int c = 0; c < channels; ++c)
            weights[pos + c] = 1.0f + weights[pos + c];
        pos += 3 * channels;
        weights[pos++] = 1e-5f;
    }
}

} // namespace ryk::bench
