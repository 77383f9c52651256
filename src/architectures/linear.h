// The Linear architecture: a finite impulse response filter of receptive_field taps plus an
// optional bias, applied to each channel. kernel[k] multiplies the k-th oldest sample of the window.
// The histories are sized by set_max_block_size(); process() never allocates, and each output is
// summed in one fixed order, so the bits do not depend on how the stream is cut into blocks.
#pragma once

#include <memory>
#include <vector>

#include "loading/model_config.h"
#include "runtime/buffer.h"
#include "runtime/footprint.h"

namespace ryk {

// A Linear model before it is built: receptive_field weights (the kernel, newest sample's first),
// then the bias when it has one; every channel keeps its own history with the one kernel.
struct LinearShape {
    int receptive_field = 0;
    bool has_bias = false;
    int in_channels = 1;
    int out_channels = 1;

    // The constructor's checks of what no weight stands for, in its order.
    void check() const;
    long long weight_count() const { return receptive_field + (has_bias ? 1LL : 0LL); }
    // Multiply-adds of one frame: the kernel over each channel that has an output.
    long long multiply_adds() const;
    // Floats of the input histories for blocks of up to `frames`.
    long long floats(int frames) const;
};

class Linear : public Buffer, public Accounted {
  public:
    Linear(int in_channels, int out_channels, int receptive_field, bool bias, const std::vector<float>& weights,
           double expected_sample_rate);

    void process(const double* const* inputs, double* const* outputs, int frames) override;
    // Sizes the histories for blocks of n frames, keeping the newest samples.
    void set_max_block_size(int n) override;
    // The input histories as set_max_block_size(load_block_size) sizes them, and the kernel's work.
    Footprint footprint() const override;
    int receptive_field() const override { return history_window; }
    const char* architecture() const override { return "Linear"; }
    long long weight_count() const override { return shape.weight_count(); }

    // Floats per history for blocks of up to largest_block frames: the window, and room for the
    // block or for 31 windows, whichever is more, so that rewinding (a copy of one window) stays rare.
    static long long history_length(int receptive_field, int largest_block);

    LinearShape shape; // what the model is built from
    std::vector<float> kernel;
    float bias = 0.0f;
    bool has_bias = false;
};

namespace linear {

struct LinearConfig : ModelConfig {
    int receptive_field = 0;
    bool bias = false;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double expected_sample_rate);
void register_architecture(ConfigParserRegistry& registry);

} // namespace linear
} // namespace ryk
