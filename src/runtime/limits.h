// Resource limits for the sizes that a model file declares without weights to back them. A size that
// weights back is checked against the weight list before anything is sized; these caps bound the
// rest, so that no file can ask for an allocation storm. Each is far above what a real model needs.
#pragma once

#include <climits>
#include <cstddef>

namespace ryk::limits {

// Bytes of one model file or text, refused before parsing: the largest real models are a few MB,
// and parsing costs up to about 18 times its text in memory (a file of small numbers).
inline constexpr long long max_model_file_bytes = 1LL << 25;
// Frames one convolution may look back ((kernel_size - 1) x dilation), and a model's whole
// receptive field and warm-up: 2^20 frames, about 22 s at 48 kHz.
inline constexpr long long max_lookback_frames = 1LL << 20;
// Floats of input history one model may keep beyond its block-sized buffers, counted at the length
// the loader's warm-up grows it to: 1 GiB. The same bound holds for everything the models of one
// file hold once sized for the loader's block (histories, block buffers, warm-up scratch). The
// zeros that grouped convolutions store around their weights count in it too, before they are
// sized: like a history, no weight stands for them, and one bound keeps a whole file within 1 GiB.
inline constexpr long long max_history_floats = 1LL << 28;
// Work of loading one file: the sum over its models' warm-ups of samples x cost per sample, in
// multiply-adds of a large model (about 0.05 ns each here, so 2^36 is about 3.5 s).
inline constexpr long long max_warm_up_multiply_adds = 1LL << 36;
// The per-frame work of a stage beyond its multiply-adds, in the same unit (measured: a one-channel
// WaveNet layer or ConvNet stage takes 7-11 ns a frame, an LSTM layer of up to 8 units 170 ns).
inline constexpr long long stage_frame_cost = 128;
inline constexpr long long lstm_layer_frame_cost = 3072;
// Channel counts that no weight stands for (Linear's channels, an LSTM's input without layers, the
// implicit allowed-channel list of a slimmable WaveNet).
inline constexpr int max_unbacked_channels = 1 << 16;
// Submodels of one container.
inline constexpr std::size_t max_submodels = 256;
// Nesting of arrays and objects in one model description; it also bounds the nesting of models
// (conditioning models, submodels), each of which adds at least two levels.
inline constexpr int max_nesting_depth = 64;

// The most frames one pass through a WaveNet's layers or a ConvNet's stages takes: beyond a few
// hundred frames longer passes are no faster, while the buffers grow with them (the loader's
// 4096-frame blocks would take 18 MB for the standard WaveNet, most of its load time spent faulting
// them in). A longer block runs as consecutive passes, which give the same bits.
inline constexpr int largest_pass = 256;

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

namespace ryk {

// A largest block size below 0 sizes nothing sensible and would loop or crash later: refused with
// std::invalid_argument. Called by reset() before anything changes.
void check_block_size(int max_block_size);

} // namespace ryk
