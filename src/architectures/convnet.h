// The ConvNet architecture: a chain of two-tap dilated causal convolution stages, each followed by
// an optional folded batch normalisation and an activation, then a dense head. Each stage keeps its
// own input history inside its convolution; the Buffer base only gathers the incoming samples.
// Every matrix process() touches is sized by set_max_block_size() for passes of at most
// limits::largest_pass frames; a longer block runs as consecutive passes, which give the same bits.
#pragma once

#include <memory>
#include <vector>

#include "loading/model_config.h"
#include "runtime/activations.h"
#include "runtime/buffer.h"
#include "runtime/conv.h"
#include "runtime/footprint.h"
#include "runtime/limits.h"
#include "runtime/matrix.h"
#include "runtime/passes.h"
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

// A ConvNet's blocks before any is built, in weight order: each stage's two-tap convolution (with
// a bias, or followed by a batch normalisation's 4 x channels + 1 values), then the dense head's
// out_channels x channels weights and its bias. Writing it out checks nothing; check() runs the
// stages' convolution checks.
struct ConvNetShape {
    ConvNetShape(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
                 int groups);

    std::vector<ConvShape> stages;
    bool batchnorm;
    int channels;
    int out_channels;

    // Weights the model reads (saturating), or -1 when the channels and groups do not fit
    // together, which the first stage's check() then reports.
    long long weight_count() const;
    // The stages' checks in order, then their zeros around grouped weights.
    WeightPlan check() const;
    // Floats of the input and head-input histories of history_length frames and of the stages' rings
    // beyond the block; with the block buffers of `frames` columns for floats().
    long long history_floats(long long history_length) const;
    long long floats(long long history_length, int frames) const;
    // Multiply-adds of one frame (the floors included), and the floor for each stage and the head.
    long long multiply_adds() const;
    long long stage_floor() const;
};

class ConvNetStage {
  public:
    // A stage of a checked shape.
    ConvNetStage(const ConvShape& shape, bool with_batchnorm, const activations::ActivationConfig& activation_config);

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
    Matrix output;           // channels x pass length; the current pass in its first n columns
};

struct ConvNetHead {
    // weight row by row, then bias.
    void load_weights(WeightCursor& cursor, int out_channels, int channels);

    Matrix weight; // out_channels x channels
    Vector bias;
    ChannelMix mix; // the product kernel for out_channels rows
};

class ConvNet : public Buffer, public Accounted {
  public:
    // Refuses an empty or non-positive dilation list and a weight list shorter or longer than the
    // configuration reads, then checks the footprint, all before any stage is sized.
    ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
            const activations::ActivationConfig& activation_config, const std::vector<float>& weights,
            double expected_sample_rate, int groups);

    void process(const double* const* inputs, double* const* outputs, int frames) override;
    int warm_up_sample_count() const override { return warm_up_count; }
    void set_max_block_size(int n) override;
    // What set_max_block_size(load_block_size) sizes from the initial histories, the stages'
    // zeros and work.
    Footprint footprint() const override;
    // Two taps per stage: the current sample and the one a dilation back.
    int receptive_field() const override { return warm_up_count; }
    const char* architecture() const override { return "ConvNet"; }
    long long weight_count() const override { return shape.weight_count(); }
    static long long weight_count(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                                  bool batchnorm, int groups)
    {
        return ConvNetShape(in_channels, out_channels, channels, dilations, batchnorm, groups).weight_count();
    }

    ConvNetShape shape; // what the model is built from; the batch normalisations as in the file, before folding
    std::vector<ConvNetStage> stages;
    Matrix head_input;  // channels x input history length; the block sits at the history's columns
    Matrix head_output; // out_channels x pass length
    ConvNetHead head;
    int warm_up_count = 0;       // 1 + the sum of the dilations
    long long grouped_zeros = 0; // around the stages' grouped weights
    Matrix block_input;          // in_channels x pass length: the block gathered from the input histories

  private:
    // One pass of at most pass_frames() frames.
    void process_pass(const double* const* inputs, double* const* outputs, int frames);
    int pass_frames() const { return Passes::frames_for(max_block_size_); }
    Passes passes;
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
