// Resource limits for the sizes that a model file declares without weights to back them. A size that
// weights back is checked against the weight list before anything is sized; these caps bound the
// rest, so that no file can ask for an allocation storm. Each is far above what a real model needs.
#pragma once

#include <climits>
#include <cstddef>

namespace ryk::limits {

// Frames one convolution may look back ((kernel_size - 1) x dilation), and a model's whole
// receptive field and warm-up: 2^20 frames, about 22 s at 48 kHz.
inline constexpr long long max_lookback_frames = 1LL << 20;
// Floats of input history one model may keep beyond its block-sized buffers: 1 GiB.
inline constexpr long long max_history_floats = 1LL << 28;
// Channel counts that no weight stands for (Linear's channels, an LSTM's input without layers, the
// implicit allowed-channel list of a slimmable WaveNet).
inline constexpr int max_unbacked_channels = 1 << 16;
// Submodels of one container.
inline constexpr std::size_t max_submodels = 256;
// Nesting of arrays and objects in one model description; it also bounds the nesting of models
// (conditioning models, submodels), each of which adds at least two levels.
inline constexpr int max_nesting_depth = 64;

// Saturating arithmetic on non-negative counts: a count that overflows exceeds every limit.
inline long long count_mul(long long a, long long b)
{
    long long r = 0;
    return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}
inline long long count_add(long long a, long long b)
{
    long long r = 0;
    return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}

} // namespace ryk::limits
