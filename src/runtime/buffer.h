// A model that keeps, per input channel, a history of past input samples long enough for a fixed
// receptive field. Between blocks, the history_window samples just before input_buffer_offset
// are the most recent inputs, oldest first; subclasses advance the offset after each block.
#pragma once

#include <vector>

#include <ryk/dsp.h>

namespace ryk {

// Refuses a negative receptive field or one longer than limits::max_lookback_frames.
void check_receptive_field(int receptive_field);
// The initial history length (32 x receptive field), once the field is checked.
int initial_history_length(int receptive_field);
// The length a ConvNet's history of `length` floats grows to for blocks of `frames`: a power of
// two when shorter than 32 x frames + receptive_field.
long long history_length_for_block(long long length, int receptive_field, int frames);

class Buffer : public DSP {
  public:
    Buffer(int num_input_channels, int num_output_channels, double expected_sample_rate);

    // Appends a block, rewinding first when it would not fit; never allocates. The histories must
    // hold history_window + frames samples (resize_histories).
    virtual void update_buffers(const double* const* inputs, int frames);
    // Moves the newest history_window samples of every history to its front.
    virtual void rewind_buffers();
    // Gives every history `length` floats (at least history_window), keeping its newest samples.
    void resize_histories(long long length);

    void set_receptive_field(int receptive_field, int history_length);

    int history_window = 0; // the samples kept before the block; receptive_field() may be larger
    int input_buffer_offset = 0;
    std::vector<std::vector<float>> input_buffers;
};

} // namespace ryk
