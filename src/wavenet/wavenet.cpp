#include "wavenet/wavenet.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

#include "loading/model_loader.h"
#include "runtime/columns.h"
#include "runtime/limits.h"
#include "runtime/weight_cursor.h"

namespace ryk::wavenet {
namespace {

using std::to_string;

// Called from the base class initializer, so it runs before the constructor body and rejects an
// empty list before planned_weights() calls back() on it.
int output_channel_count(const std::vector<LayerArrayParams>& arrays, bool with_head,
                         const std::optional<PostStackHeadParams>& head_params)
{
    if (arrays.empty())
        throw std::runtime_error("WaveNet requires at least one layer array");
    // With the flag set but no head parameters this falls through to head_size; the contradiction
    // is reported later by planned_weights().
    if (with_head && head_params)
        return head_params->out_channels;
    return arrays.back().head_size;
}

// Shared by the early count in the constructor and the cursor in load_weights(), so a shortage
// reads the same wherever it is noticed.
std::string shortage_message(std::size_t provided)
{
    return "Weight mismatch: provided " + to_string(provided) + " weights, but the model expects more.";
}

} // namespace

WeightPlan WaveNet::planned_weights(const std::vector<LayerArrayParams>& layer_array_params, bool with_head,
                                    const std::optional<PostStackHeadParams>& head_params, const DSP* condition_dsp)
{
    return WaveNetShape(layer_array_params, with_head, head_params, condition_dsp).weights();
}

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale_,
                 bool with_head, std::optional<PostStackHeadParams> head_params, std::vector<float> weights,
                 std::unique_ptr<DSP> condition_dsp_, double sample_rate)
    : DSP(in_channels, output_channel_count(layer_array_params, with_head, head_params), sample_rate),
      condition_dsp(std::move(condition_dsp_)), head_scale(head_scale_)
{
    if (condition_dsp && condition_dsp->num_input_channels() != in_channels)
        throw std::runtime_error("input channels of WaveNet (" + to_string(in_channels) +
                                 ") don't match input channels of condition DSP (" +
                                 to_string(condition_dsp->num_input_channels()) + "!\n");

    // The head and the arrays are checked, and the weights counted, before anything is sized: a
    // shortage is reported after the same checks as before, without first sizing what it cannot fill.
    // The zeros of grouped convolutions are bounded then too; no weight stands for them.
    shape.emplace(layer_array_params, with_head, head_params, condition_dsp.get());
    const WeightPlan plan = shape->weights();
    if (plan.values > static_cast<long long>(weights.size()))
        throw std::runtime_error(shortage_message(weights.size()));
    check_grouped_weight_zeros(plan.zeros);
    grouped_zeros = plan.zeros;
    if (plan.values < static_cast<long long>(weights.size()))
        throw std::runtime_error("Weight mismatch: assigned " + to_string(plan.values) + " weights, but " +
                                 to_string(weights.size()) + " were provided.");
    check_dimension_chain();

    long long receptive_field = condition_dsp ? condition_dsp->warm_up_sample_count() : 1;
    for (const LayerArrayShape& array : shape->arrays)
        receptive_field += array.layers_lookback() + array.head_lookback();
    if (shape->head)
        receptive_field += shape->head->lookback();
    if (receptive_field > limits::max_lookback_frames)
        throw std::runtime_error("WaveNet: receptive field (" + to_string(receptive_field) +
                                 " samples) exceeds the largest warm-up length (" +
                                 to_string(limits::max_lookback_frames) + " samples)");
    warm_up_samples = static_cast<int>(receptive_field);
    field = exact_receptive_field();
    check_history_size();
    check_footprint(*this, footprint());

    // Built and read only now that the shape passed every check.
    if (shape->head)
        post_stack_head = std::make_unique<PostStackHead>(*shape->head);
    layer_arrays.reserve(shape->arrays.size());
    for (const LayerArrayShape& array : shape->arrays)
        layer_arrays.emplace_back(array);
    load_weights(weights);
}

// An input sample reaches the output along the longest of these paths: through every layer of the
// arrays up to some array j, into j's head sum, then through the head rechannels of j and of every
// later array (each seeds the next one's head sum); then through the post-stack head. The
// conditioning signal joins every layer after its convolution (before it with a pre-convolution
// FiLM), so it looks back over the same paths less the first layer's convolution; the first
// array's entry dominates every later one.
int WaveNet::exact_receptive_field() const
{
    long long heads_after = 0; // the head rechannels of the arrays after j
    long long layers_through = 0;
    for (const LayerArrayShape& array : shape->arrays)
        layers_through += array.layers_lookback();
    long long longest = 0;
    for (std::size_t j = shape->arrays.size(); j-- > 0;) {
        heads_after += shape->arrays[j].head_lookback();
        longest = std::max(longest, layers_through + heads_after);
        layers_through -= shape->arrays[j].layers_lookback();
    }
    const int condition_field = condition_dsp ? condition_dsp->receptive_field() : 1;
    if (condition_field == unbounded_receptive_field)
        return unbounded_receptive_field;
    if (condition_field > 0) {
        const LayerShape& first = shape->arrays.front().layers.front();
        const long long skipped = first.film(FilmPoint::conv_pre) ? 0 : first.conv.lookback();
        longest = std::max(longest, condition_field - 1 + longest - skipped);
    }
    if (shape->head)
        longest += shape->head->lookback();
    return static_cast<int>(1 + longest);
}

long long WaveNet::weight_count() const
{
    return limits::count_add(shape->weights().values, condition_dsp ? condition_dsp->weight_count() : 0);
}

// No weight stands for a look-back: the rings' size beyond the block is bounded here, before
// set_max_block_size() sizes them.
void WaveNet::check_history_size() const
{
    const long long floats = shape->history_floats();
    if (floats > limits::max_history_floats)
        throw std::runtime_error("WaveNet: the convolution histories would hold " + to_string(floats) +
                                 " floats beyond the block, more than the limit of " +
                                 to_string(limits::max_history_floats));
}

WaveNet::~WaveNet() = default;

void WaveNet::load_weights(const std::vector<float>& weights)
{
    WeightCursor cursor(weights, shortage_message(weights.size()));
    for (LayerArray& array : layer_arrays)
        array.load_weights(cursor);
    if (post_stack_head)
        post_stack_head->load_weights(cursor);
    head_scale = cursor.next();
}

// The links of the dimension chain that the shape's checks leave open. Checked after the weight
// count, so that those checks and the weight-count messages come first; a broken chain would make
// process() read or write outside its matrices.
void WaveNet::check_dimension_chain() const
{
    const int condition_rows = condition_dsp ? condition_dsp->num_output_channels() : num_input_channels();
    for (std::size_t j = 0; j < shape->arrays.size(); ++j) {
        const LayerArrayShape& array = shape->arrays[j];
        const int input_size = array.rechannel.in_channels, condition_size = array.layers.front().condition_size();
        const std::string layer = "WaveNet: layer " + to_string(j);
        if (j == 0 && input_size != num_input_channels())
            throw std::runtime_error(layer + " input_size (" + to_string(input_size) +
                                     ") doesn't match input channels of WaveNet (" + to_string(num_input_channels()) +
                                     ")");
        const LayerArrayShape* previous = j > 0 ? &shape->arrays[j - 1] : nullptr;
        if (previous && input_size != previous->rechannel.out_channels)
            throw std::runtime_error(layer + " input_size (" + to_string(input_size) +
                                     ") doesn't match channels of preceding layer (" +
                                     to_string(previous->rechannel.out_channels) + ")");
        if (!condition_dsp && condition_size != condition_rows)
            throw std::runtime_error(layer + " condition_size (" + to_string(condition_size) +
                                     ") doesn't match input channels of WaveNet (" + to_string(condition_rows) +
                                     "), the conditioning signal without a condition DSP");
        if (previous && array.head_width() != previous->head_rechannel.out_channels)
            throw std::runtime_error(layer + " head width (" + to_string(array.head_width()) +
                                     ") doesn't match head_size of preceding layer (" +
                                     to_string(previous->head_rechannel.out_channels) + ")");
    }
}

void WaveNet::set_max_block_size(int n)
{
    check_block_size(n);
    max_block_size_ = n;
    passes.size(num_input_channels(), num_output_channels());
    n = pass_frames();
    input_matrix.resize(conditioning_input_channels(), n);
    if (condition_dsp) {
        condition_dsp->set_max_block_size(n);
        condition_matrix.resize(condition_dsp->num_output_channels(), n);
        condition_input_staging.resize(conditioning_input_channels());
        condition_output_staging.resize(condition_dsp->num_output_channels());
        condition_input_pointers.clear();
        condition_output_pointers.clear();
        for (std::vector<double>& channel : condition_input_staging) {
            channel.resize(n, 0.0);
            condition_input_pointers.push_back(channel.data());
        }
        for (std::vector<double>& channel : condition_output_staging) {
            channel.resize(n, 0.0);
            condition_output_pointers.push_back(channel.data());
        }
    } else {
        condition_matrix.resize(conditioning_input_channels(), n);
    }
    for (LayerArray& array : layer_arrays)
        array.reserve_frames(n);
    if (post_stack_head) {
        post_stack_head->reserve_frames(n);
        head_input.resize(post_stack_head->in_channels, n);
    }
}

// The conditioning model's cost included, its buffers its own; the buffers counted as blocks of
// load_block_size frames would hold them (the bound that loading checks, whatever the passes are),
// the conditioning model's staging in doubles.
Footprint WaveNet::footprint() const
{
    using limits::count_add;
    using limits::count_mul;
    const int n = load_block_size;
    long long rows = count_add(conditioning_input_channels(),
                               condition_dsp ? condition_dsp->num_output_channels() : conditioning_input_channels());
    if (condition_dsp)
        rows = count_add(rows, 2LL * (conditioning_input_channels() + condition_dsp->num_output_channels()));
    if (shape->head)
        rows = count_add(rows, shape->head->convs.front().in_channels);
    const Footprint condition = condition_dsp ? footprint_of(*condition_dsp) : Footprint{};
    Footprint own;
    own.floats = count_add(count_mul(rows, n), shape->floats(n));
    own.zeros = grouped_zeros;
    own.multiply_adds = count_add(condition.multiply_adds, shape->multiply_adds());
    own.stage_floor = count_add(condition.stage_floor, shape->stage_floor());
    own.warm_up_multiply_adds = warm_up_multiply_adds(*this, own.multiply_adds);
    return own;
}

void WaveNet::load_input(const double* const* inputs, int n)
{
    for (int c = 0; c < num_input_channels(); ++c)
        for (int t = 0; t < n; ++t)
            input_matrix(c, t) = static_cast<float>(inputs[c][t]);
}

void WaveNet::compute_condition(int n)
{
    if (!condition_dsp) {
        condition_matrix.leftCols(n) = input_matrix.leftCols(n);
        return;
    }
    const int in_rows = conditioning_input_channels();
    for (int c = 0; c < in_rows; ++c)
        for (int t = 0; t < n; ++t)
            condition_input_staging[c][t] = input_matrix(c, t);
    condition_dsp->process(condition_input_pointers.data(), condition_output_pointers.data(), n);
    for (int c = 0; c < condition_dsp->num_output_channels(); ++c)
        for (int t = 0; t < n; ++t)
            condition_matrix(c, t) = static_cast<float>(condition_output_staging[c][t]);
}

void WaveNet::process(const double* const* inputs, double* const* outputs, int frames)
{
    passes.run(inputs, outputs, frames, pass_frames(),
               [this](const double* const* in, double* const* out, int n) { process_pass(in, out, n); });
}

void WaveNet::process_pass(const double* const* inputs, double* const* outputs, int n)
{
    load_input(inputs, n);
    compute_condition(n);
    const ConstMatrixView condition = left_cols(std::as_const(condition_matrix), n);
    for (std::size_t j = 0; j < layer_arrays.size(); ++j) {
        LayerArray& array = layer_arrays[j];
        if (j == 0) {
            array.head_accumulator().setZero();
            array.run(left_cols(std::as_const(input_matrix), n), condition, n);
        } else {
            const LayerArray& previous = layer_arrays[j - 1];
            copy_columns(left_cols(previous.head_output(), n), left_cols(array.head_accumulator(), n), n);
            array.run(left_cols(previous.array_output(), n), condition, n);
        }
    }

    const Matrix& last = layer_arrays.back().head_output();
    if (post_stack_head) {
        scale_columns(row_range(last, 0, post_stack_head->in_channels, n), head_scale, left_cols(head_input, n), n);
        post_stack_head->run(head_input, n);
        const Matrix& out = post_stack_head->output();
        for (int c = 0; c < num_output_channels(); ++c)
            for (int t = 0; t < n; ++t)
                outputs[c][t] = out(c, t);
    } else {
        for (int c = 0; c < num_output_channels(); ++c)
            for (int t = 0; t < n; ++t)
                outputs[c][t] = last(c, t) * head_scale;
    }
}

} // namespace ryk::wavenet
