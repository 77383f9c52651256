/*
 * Stores each channel's input in a flat float array that fills from front to back, so the newest
 * window is copied to the front only when the next block would overrun the end.
 * set_receptive_field must come first, because resizing and updating both read input_buffers[0].
 * update_buffers writes at the shared offset but leaves it for the subclass to advance.
 */
#include "runtime/buffer.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "runtime/limits.h"

namespace ryk {

void check_receptive_field(int receptive_field)
{
    constexpr long long largest = limits::max_lookback_frames;
    if (receptive_field < 0 || receptive_field > largest)
        throw std::runtime_error("Receptive field (" + std::to_string(receptive_field) + ") must be between 0 and " +
                                 std::to_string(largest));
}

int initial_history_length(int receptive_field)
{
    check_receptive_field(receptive_field);
    return 32 * receptive_field;
}

long long history_length_for_block(long long length, int receptive_field, int frames)
{
    // Leaves room for 32 blocks after the window between rewinds: 64 frames and a field of 100
    // need 2148, so a shorter history becomes 4096.
    const long long need = 32LL * frames + receptive_field;
    if (length >= need)
        return length;
    long long grown = 2;
    while (grown < need)
        grown *= 2;
    return grown;
}

Buffer::Buffer(int input_channels, int output_channels, double sample_rate)
    : DSP(input_channels, output_channels, sample_rate)
{
}

void Buffer::set_receptive_field(int field, int history_length)
{
    history_window = field;
    input_buffers.assign(num_input_channels(), std::vector<float>(history_length, 0.0f));
    input_buffer_offset = field;
}

void Buffer::resize_histories(long long length)
{
    if (length == static_cast<long long>(input_buffers[0].size()))
        return;
    // Rewinding first puts the window at the front, where a shorter length cannot cut it off.
    rewind_buffers();
    for (auto& history : input_buffers)
        history.resize(static_cast<std::size_t>(length), 0.0f);
}

void Buffer::update_buffers(const double* const* inputs, int frames)
{
    if (static_cast<long long>(input_buffers[0].size()) < static_cast<long long>(frames) + input_buffer_offset)
        rewind_buffers();
    for (int c = 0; c < num_input_channels(); ++c) {
        float* dst = input_buffers[c].data() + input_buffer_offset;
        for (int j = 0; j < frames; ++j)
            dst[j] = static_cast<float>(inputs[c][j]);
    }
}

void Buffer::rewind_buffers()
{
    // Ascending order keeps overlapping moves correct, as the source never lies before the target.
    for (auto& history : input_buffers)
        for (int k = 0; k < history_window; ++k)
            history[k] = history[input_buffer_offset - history_window + k];
    input_buffer_offset = history_window;
}

} // namespace ryk
