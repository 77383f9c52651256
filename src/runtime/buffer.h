// A model that keeps, per input channel, a history of past input samples long enough for a fixed
// receptive field. Between blocks, the history_window samples just before input_buffer_offset
// are the most recent inputs, oldest first; subclasses advance the offset after each block.
#pragma once

#include <vector>

#include <ryk/dsp.h>

namespace ryk {

// The initial history length (32 x receptive field); refuses a negative field or one longer than
// limits::max_lookback_frames.
int initial_history_length(int receptive_field);
// The length a history of `length` floats has once update_buffers() prepared it for blocks of
// `frames`: it grows to a power of two when shorter than 32 x frames + receptive_field.
long long history_length_for_block(long long length, int receptive_field, int frames);

class Buffer : public DSP {
public:
    Buffer(int num_input_channels, int num_output_channels, double expected_sample_rate);

    // Prepares the histories for a block of `frames` and appends the block; may grow or rewind.
    virtual void update_buffers(const double* const* inputs, int frames);
    // Moves the newest history_window samples of every history to its front.
    virtual void rewind_buffers();

    void set_receptive_field(int receptive_field, int history_length);

    int history_window = 0; // the samples kept before the block; receptive_field() may be larger
    int input_buffer_offset = 0;
    std::vector<std::vector<float>> input_buffers;
    std::vector<std::vector<float>> output_buffers;
};

} // namespace ryk
