// ConvNet shape, stages, head and model. Batch normalisation keeps its written order (multiply, then
// add); the build compiles every file without floating-point contraction, so no fused multiply-add
// changes that.
#include "architectures/convnet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "loading/model_loader.h"
#include "runtime/columns.h"
#include "runtime/kernels/select.h"
#include "runtime/limits.h"

namespace ryk::convnet {
namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

using limits::count_add;
using limits::count_mul;

const char* const shortage_message = "ConvNet weight list is too short for its configuration";

// The warm-up runs 1 + the sum of the dilations samples; no weight stands for a dilation.
void check_receptive_field(const std::vector<int>& dilations)
{
    // Starts at 1 for the current sample: dilations 1, 2, 4 and 8 give 16. The sum is a long long
    // so that many large dilations cannot overflow before the comparison.
    long long field = 1;
    for (int d : dilations)
        field += d; // each is at most limits::max_lookback_frames (the history length check)
    if (field > limits::max_lookback_frames)
        throw std::runtime_error("ConvNet receptive field (1 + the sum of the dilations = " + std::to_string(field) +
                                 ") exceeds the limit of " + std::to_string(limits::max_lookback_frames) + " samples");
}

} // namespace

ConvNetShape::ConvNetShape(int in_channels, int out_channels_, int channels_, const std::vector<int>& dilations,
                           bool with_batchnorm, int groups)
    : batchnorm(with_batchnorm), channels(channels_), out_channels(out_channels_)
{
    int width = in_channels;
    for (int d : dilations) {
        stages.push_back(ConvShape{width, channels, 2, !batchnorm, d, groups, true});
        width = channels;
    }
}

long long ConvNetShape::weight_count() const
{
    for (const ConvShape& stage : stages)
        if (stage.out_channels < 1 || stage.groups < 1 || stage.in_channels % stage.groups != 0 ||
            stage.out_channels % stage.groups != 0)
            return -1;
    long long total = 0;
    for (const ConvShape& stage : stages)
        total = count_add(total, count_add(stage.weights().values, batchnorm ? 4LL * channels + 1 : 0));
    return count_add(total, count_mul(out_channels, channels + 1LL));
}

WeightPlan ConvNetShape::check() const
{
    WeightPlan plan;
    for (const ConvShape& stage : stages) {
        stage.check();
        plan += stage.weights();
    }
    return plan;
}

// The input histories and the head's input span history_length frames; each stage's ring holds
// its input rows over twice its dilation beyond the block.
long long ConvNetShape::history_floats(long long history_length) const
{
    long long floats = count_mul(static_cast<long long>(stages.front().in_channels) + channels, history_length);
    for (const ConvShape& stage : stages)
        floats = count_add(floats, count_mul(stage.in_channels, 2 * stage.lookback()));
    return floats;
}

// The histories, the head's input beside them, the block buffers (the input block and the head's
// output and product) and each stage's ring and output.
long long ConvNetShape::floats(long long history_length, int frames) const
{
    const int in_channels = stages.front().in_channels;
    long long floats = count_mul(static_cast<long long>(in_channels) + channels, history_length);
    floats = count_add(floats, count_mul(in_channels + 2LL * out_channels, frames));
    for (const ConvShape& stage : stages)
        floats = count_add(floats, count_add(stage.floats(frames), count_mul(stage.out_channels, frames)));
    return floats;
}

long long ConvNetShape::multiply_adds() const
{
    long long count = count_add(count_mul(out_channels, channels), stage_floor());
    for (const ConvShape& stage : stages)
        count = count_add(count, stage.multiply_adds());
    return count;
}

long long ConvNetShape::stage_floor() const
{
    return count_mul(limits::stage_frame_cost, static_cast<long long>(stages.size()) + 1);
}

// Takes four runs of one value per channel and then a single shared eps, 4 * channels + 1 values
// in all, which is what weight_count allows for each normalised stage.
void BatchNormAffine::load_weights(WeightCursor& cursor, int channels)
{
    const float* running_mean = cursor.take(channels);
    const float* running_var = cursor.take(channels);
    const float* weight = cursor.take(channels);
    const float* bias = cursor.take(channels);
    const float eps = cursor.next();
    scale.resize(channels);
    offset.resize(channels);
    for (int i = 0; i < channels; ++i) {
        // Folds (x - mean) / sqrt(eps + var) * weight + bias into x * scale + offset. With mean 1,
        // var 4, eps 0, weight 6 and bias 2, scale is 3 and offset is -1, so x = 3 gives 8 either
        // way.
        scale[i] = weight[i] / sqrtf(eps + running_var[i]);
        offset[i] = bias[i] - running_mean[i] * scale[i];
    }
}

// Runs the normalisation as a depthwise convolution with a single tap: each channel is multiplied
// by its scale and its offset is added, through the same kernel table as the other column work.
void BatchNormAffine::apply(const ConstMatrixView& in, const MatrixView& out_view, int n) const
{
    // Copies the view, not the samples: a const view gives no writable pointer.
    MatrixView out(out_view);
    if (n <= 0)
        return;
    const kernels::DepthwiseTap tap{scale.data(), in.data(), in.outerStride()};
    const kernels::DepthwiseCall call{
        &tap, 1, false, offset.data(), out.data(), out.outerStride(), static_cast<int>(scale.size()), n};
    kernels::active().columns.depthwise(call);
}

ConvNetStage::ConvNetStage(const ConvShape& shape, bool with_batchnorm,
                           const activations::ActivationConfig& activation_config)
    : has_batchnorm(with_batchnorm)
{
    conv.configure(shape);
    activation = activations::make_activation(activation_config);
    exact_tanh = dynamic_cast<const activations::ActivationTanh*>(activation.get()) != nullptr;
}

// The order is the layout of the weight list: the convolution's values come first, then the
// normalisation's. Swapping them would still use up the same number of values and load wrong ones.
void ConvNetStage::load_weights(WeightCursor& cursor)
{
    conv.load_weights(cursor);
    if (has_batchnorm)
        batchnorm.load_weights(cursor, conv.out_channels());
}

// Fixes the widest block run() can take, since output has just max_frames columns.
void ConvNetStage::reserve_frames(int max_frames)
{
    conv.reserve_frames(max_frames);
    output.setZero(conv.output().rows(), max_frames);
}

void ConvNetStage::run(const Matrix& input, int n)
{
    // The convolution writes straight into the stage output (its own output stays unused) and applies
    // the batch normalisation as it stores: the same multiply, then add, as a pass of its own.
    if (conv.is_depthwise) {
        conv.run(input, n);
        if (has_batchnorm)
            batchnorm.apply(left_cols(std::as_const(conv.output()), n), left_cols(output, n), n);
        else
            copy_columns(left_cols(std::as_const(conv.output()), n), left_cols(output, n), n);
    } else {
        MixEpilogue epilogue;
        if (has_batchnorm) {
            epilogue.scale = batchnorm.scale.data();
            epilogue.offset = batchnorm.offset.data();
        }
        // The exact tanh computed as the product stores its values, where the level allows.
        epilogue.tanh = exact_tanh && conv.activates();
        conv.run_into(left_cols(input, n), n, nullptr, left_cols(output, n), epilogue);
        if (epilogue.tanh)
            return;
    }
    activation->apply_in_place(output.leftCols(n));
}

void ConvNetHead::load_weights(WeightCursor& cursor, int out_channels, int channels)
{
    // The list stores the head row by row, so the weight from channel c to output k is value k *
    // channels + c. The size is widened before multiplying to keep the product out of int.
    weight = Eigen::Map<const RowMajorMatrix>(cursor.take(static_cast<std::size_t>(out_channels) * channels),
                                              out_channels, channels);
    bias = Eigen::Map<const Vector>(cursor.take(out_channels), out_channels);
    mix = ChannelMix(out_channels);
}

ConvNet::ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationConfig& activation_config, const std::vector<float>& weights,
                 double sample_rate, int groups)
    : Buffer(in_channels, out_channels, sample_rate),
      shape(in_channels, out_channels, channels, dilations, batchnorm, groups)
{
    if (dilations.empty())
        throw std::runtime_error("ConvNet needs at least one dilation");
    for (std::size_t i = 0; i < dilations.size(); ++i)
        if (dilations[i] < 1)
            throw std::runtime_error("ConvNet dilation " + std::to_string(i) + " (" + std::to_string(dilations[i]) +
                                     ") must be at least 1");
    const int largest = *std::max_element(dilations.begin(), dilations.end());
    const int history_length = initial_history_length(largest);
    check_receptive_field(dilations);

    const long long needed = shape.weight_count();
    if (needed > static_cast<long long>(weights.size()))
        throw std::runtime_error("ConvNet weight list is too short: the configuration needs " + std::to_string(needed) +
                                 " values, the list has " + std::to_string(weights.size()));
    // The input histories and the head's input span 32 x the largest dilation, grown by the loader's
    // warm-up to fit its blocks; channels below 1 are refused by the first stage's check.
    const long long history_floats =
        shape.history_floats(history_length_for_block(history_length, largest, load_block_size));
    if (channels >= 1 && history_floats > limits::max_history_floats)
        throw std::runtime_error("ConvNet: the histories would hold " + std::to_string(history_floats) +
                                 " floats, more than the limit of " + std::to_string(limits::max_history_floats));
    // Every stage's zeros, counted before any stage is sized; the first stage's checks report a
    // shape that cannot be built, as its construction would.
    const WeightPlan plan = shape.check();
    check_grouped_weight_zeros(plan.zeros);
    grouped_zeros = plan.zeros;
    activations::make_activation(activation_config); // what building the first stage would report first
    if (needed < static_cast<long long>(weights.size()))
        throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
    long long count = 1;
    for (int d : dilations)
        count += d; // at most limits::max_lookback_frames (check_receptive_field)
    warm_up_count = static_cast<int>(count);
    check_footprint(*this, footprint());

    WeightCursor cursor(weights, shortage_message);
    stages.reserve(dilations.size());
    for (const ConvShape& stage : shape.stages) {
        stages.emplace_back(stage, batchnorm, activation_config);
        stages.back().load_weights(cursor);
    }
    head.load_weights(cursor, out_channels, channels);
    // Sized only now: the histories grow with in_channels, which the checks above bound.
    set_receptive_field(largest, history_length);
}

// What buffers of load_block_size frames would hold (the bound that loading checks, whatever the
// passes are): the histories, the head's input beside them and the block buffers.
Footprint ConvNet::footprint() const
{
    int largest = 0;
    for (const ConvShape& stage : shape.stages)
        largest = std::max(largest, stage.dilation);
    const int n = load_block_size;
    Footprint own;
    own.floats = shape.floats(history_length_for_block(initial_history_length(largest), largest, n), n);
    own.zeros = grouped_zeros;
    own.multiply_adds = shape.multiply_adds();
    own.stage_floor = shape.stage_floor();
    own.warm_up_multiply_adds = warm_up_multiply_adds(*this, own.multiply_adds);
    return own;
}

void ConvNet::set_max_block_size(int n)
{
    max_block_size_ = n;
    passes.size(num_input_channels(), num_output_channels());
    n = pass_frames();
    for (auto& stage : stages)
        stage.reserve_frames(n);
    block_input.setZero(num_input_channels(), n);
    head_output.setZero(num_output_channels(), n);
    resize_histories(history_length_for_block(static_cast<long long>(input_buffers[0].size()), history_window, n));
    const Eigen::Index rows = stages.back().conv.out_channels();
    const auto cols = static_cast<Eigen::Index>(input_buffers[0].size());
    if (head_input.rows() != rows || head_input.cols() != cols)
        head_input.setZero(rows, cols);
}

void ConvNet::process(const double* const* inputs, double* const* outputs, int frames)
{
    passes.run(inputs, outputs, frames, pass_frames(),
               [this](const double* const* in, double* const* out, int n) { process_pass(in, out, n); });
}

void ConvNet::process_pass(const double* const* inputs, double* const* outputs, int frames)
{
    update_buffers(inputs, frames);
    const int offset = input_buffer_offset;
    for (int c = 0; c < num_input_channels(); ++c)
        block_input.row(c).head(frames) =
            Eigen::Map<const Eigen::RowVectorXf>(input_buffers[c].data() + offset, frames);

    stages.front().run(block_input, frames);
    for (std::size_t i = 1; i < stages.size(); ++i)
        stages[i].run(stages[i - 1].output, frames);

    const Eigen::Index rows = head_input.rows();
    float* block = head_input.data() + static_cast<Eigen::Index>(offset) * rows;
    copy_columns(left_cols(std::as_const(stages.back().output), frames),
                 MatrixView(block, rows, frames, Eigen::OuterStride<>(rows)), frames);
    const ProductTerm product{head.weight.data(), static_cast<int>(head.weight.cols()), block, rows};
    head.mix.run(&product, 1, head.bias.data(), MixEpilogue{}, left_cols(head_output, frames), frames);
    const auto y = head_output.leftCols(frames);
    for (int k = 0; k < num_output_channels(); ++k)
        for (int j = 0; j < frames; ++j)
            outputs[k][j] = static_cast<double>(y(k, j));
    input_buffer_offset += frames;
}

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double sample_rate)
{
    return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                     sample_rate, groups);
}

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double /*expected_sample_rate*/)
{
    auto result = std::make_unique<ConvNetConfig>();
    result->channels = read_int(config.at("channels"), "channels");
    const nlohmann::json& dilations = config.at("dilations");
    // Without this test a lone number would be accepted as a list of one, since the JSON library
    // lets a loop run over a scalar.
    if (!dilations.is_array())
        (void)dilations.get<std::vector<int>>(); // the library's "type must be array" error
    for (const auto& d : dilations)
        result->dilations.push_back(read_int(d, "dilations"));
    result->batchnorm = config.at("batchnorm").get<bool>();
    result->activation = activations::parse_activation_config(config.at("activation"));
    // These three keys may be absent; the default of 1 then gives an ungrouped network with one
    // input and one output.
    result->groups = read_int_or(config, "groups", 1);
    result->in_channels = read_int_or(config, "in_channels", 1);
    result->out_channels = read_int_or(config, "out_channels", 1);
    return result;
}

void register_architecture(ConfigParserRegistry& registry)
{
    registry.register_parser("ConvNet", parse_config);
}

} // namespace ryk::convnet
