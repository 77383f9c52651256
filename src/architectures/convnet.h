// The ConvNet architecture: a chain of two-tap dilated causal convolution stages, each followed by
// an optional folded batch normalisation and an activation, then a dense head. Each stage keeps its
// own input history inside its convolution; the Buffer base only gathers the incoming samples.
// Every matrix process() touches is sized by set_max_block_size().
#pragma once

#include <memory>
#include <vector>

#include "loading/model_config.h"
#include "runtime/activations.h"
#include "runtime/buffer.h"
#include "runtime/conv.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"

namespace ryk::convnet {

// Inference batch normalisation folded into one scale and offset per channel.
struct BatchNormAffine {
    // running_mean, running_var, weight, bias (channels values each), then eps.
    void load_weights(WeightCursor& cursor, int channels);
    // out = in * scale + offset (product and sum each rounded) over the first n columns.
    void apply(const ConstMatrixView& in, const MatrixView& out, int n) const;

    Vector scale;
    Vector offset;
};

class ConvNetStage {
public:
    ConvNetStage(int in_channels, int channels, int dilation, int groups, bool with_batchnorm,
                 const activations::ActivationConfig& activation_config);

    // The convolution's values, then the batch normalisation's when there is one.
    void load_weights(WeightCursor& cursor);
    void reserve_frames(int max_frames);
    // `input` has the stage's input channels as rows and at least n columns.
    void run(const Matrix& input, int n);

    DilatedConv conv;
    BatchNormAffine batchnorm;
    bool has_batchnorm = false;
    std::shared_ptr<activations::Activation> activation;
    bool exact_tanh = false; // the activation is the exact tanh, which the products can apply
    Matrix output; // channels x max block size; the current block in its first n columns
};

struct ConvNetHead {
    // weight row by row, then bias.
    void load_weights(WeightCursor& cursor, int out_channels, int channels);

    Matrix weight; // out_channels x channels
    Vector bias;
    ChannelMix mix; // the product kernel for out_channels rows
};

class ConvNet : public Buffer {
public:
    // Refuses an empty or non-positive dilation list and a weight list shorter than the
    // configuration needs before any stage is sized; a longer list is refused after everything was read.
    ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
            const activations::ActivationConfig& activation_config, const std::vector<float>& weights,
            double expected_sample_rate, int groups);

    void process(const double* const* inputs, double* const* outputs, int frames) override;
    int warm_up_sample_count() const override { return warm_up_count; }
    void set_max_block_size(int n) override;
    long long multiply_adds_per_sample() const override;
    long long stage_floor_per_sample() const override;
    long long buffer_floats() const override;
    long long grouped_weight_zeros() const override { return grouped_zeros; }
    // Two taps per stage: the current sample and the one a dilation back.
    int receptive_field() const override { return warm_up_count; }
    const char* architecture() const override { return "ConvNet"; }
    long long weight_count() const override { return weights_read; }

    // Number of weights a configuration needs (saturating), or -1 when the channels and groups do
    // not fit together, which the first stage's convolution reports.
    static long long weight_count(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                                  bool batchnorm, int groups);

    std::vector<ConvNetStage> stages;
    Matrix head_input;  // channels x input history length; the block sits at the history's columns
    Matrix head_output; // out_channels x max block size
    ConvNetHead head;
    int warm_up_count = 0; // 1 + the sum of the dilations
    long long grouped_zeros = 0; // around the stages' grouped weights
    long long weights_read = 0; // the batch normalisations' as in the file, before folding
    Matrix block_input;    // in_channels x max block size: the block gathered from the input histories
};

struct ConvNetConfig : ModelConfig {
    int channels = 0;
    std::vector<int> dilations;
    bool batchnorm = false;
    activations::ActivationConfig activation;
    int groups = 1;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double expected_sample_rate);
void register_architecture(ConfigParserRegistry& registry);

} // namespace ryk::convnet
