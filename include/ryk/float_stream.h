// Float samples through a model, the way every program here runs one: each channel widened to
// double, processed in blocks of at most the largest block the model was reset with, and each output
// rounded to float. The buffers are sized once, so process() allocates nothing. prepare_stream
// makes a loaded model ready for such a stream, with the refusals and the gain every program shares.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <ryk/dsp.h>
#include <ryk/loudness.h>

namespace ryk {

// Why a size is refused for a model that has only one form.
inline constexpr const char* no_cheaper_forms = "this model has no cheaper forms (it is not slimmable)";

// How prepare_stream readies a model: the defaults are render's.
struct StreamSettings {
    double sample_rate = 48000.0; // the stream's rate, taken when the model names none of its own
    int max_block = 64;           // the largest block the stream will run
    std::optional<double> size;   // a slimmable model's size, 0 (cheapest) to 1 (full), set after the reset
    bool size_needs_forms = true; // false: a size is ignored by a model without cheaper forms
    bool mono_only = true;        // a model of more than one input channel is refused
    double target_loudness = default_target_loudness;
};

struct PreparedStream {
    double sample_rate = 0.0; // the rate the model was reset with
    bool sized = false;       // whether a size was set
    bool has_loudness = false;
    double gain = 1.0; // loudness_gain(the model's loudness, the target); 1 when it knows none
};

// Resets the model at the model's own rate (the stream's when it has none) for blocks of up to
// max_block frames, then refuses a model of other than one input channel (when mono_only) and sets
// the size; the errors carry the messages render reports ("Error: ...").
PreparedStream prepare_stream(DSP& model, const StreamSettings& settings);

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
