// Float samples through a model, the way every program here runs one: each channel widened to
// double, processed in blocks of at most the largest block the model was reset with, and each output
// rounded to float. The buffers are sized once, so process() allocates nothing.
#pragma once

#include <cstddef>
#include <vector>

#include <ryk/dsp.h>

namespace ryk {

class FloatStream {
  public:
    // `model` must outlive the stream and have been reset with `max_block` (at least 1) as its
    // largest block.
    FloatStream(DSP& model, int max_block);

    // Runs `frames` frames (any count): inputs[c] for each of the model's input channels, outputs[c]
    // for each of its output channels, where a null output drops that channel. An output may be the
    // same array as an input.
    void process(const float* const* inputs, float* const* outputs, std::size_t frames);
    // The programs' case: a model of one input channel, of whose outputs only the first is kept.
    void process_first(const float* input, float* output, std::size_t frames);

  private:
    DSP& model;
    int max_block;
    std::vector<std::vector<double>> in;
    std::vector<std::vector<double>> out;
    std::vector<const double*> in_ptrs;
    std::vector<double*> out_ptrs;
    std::vector<float*> first_only; // the first output, the others dropped
};

} // namespace ryk
