#include "wavenet/layer.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/columns.h"
#include "runtime/limits.h"

namespace ryk::wavenet {
namespace {

bool is_gated(GatingMode mode) { return mode == GatingMode::GATED || mode == GatingMode::BLENDED; }

// 2 x count as a channel count, refused where it would overflow a 32-bit count.
int doubled(int count, const char* what)
{
    if (count > INT_MAX / 2)
        throw std::runtime_error(std::string("WaveNet layer: 2 x ") + what + " (" + std::to_string(count) +
                                 ") exceeds the largest channel count");
    return 2 * count;
}

std::unique_ptr<FiLM> make_film(const FiLMParams& params, bool present, int condition_size, int film_channels)
{
    if (!params.active || !present)
        return nullptr;
    if (params.shift)
        doubled(film_channels, "FiLM channels");
    return std::make_unique<FiLM>(condition_size, film_channels, params.shift, params.groups);
}

// Whether activating a whole block of `rows`-row columns as one flat array gives every element the
// parameters it gets column by column. Only PReLU has per-row parameters: element i of a flat array
// takes slope i mod n, which is its row's slope exactly when n divides the row count.
bool whole_blocks_match_columns(const ActivationConfig& config, int rows)
{
    if (config.kind != activations::ActivationKind::PReLU || !config.negative_slopes)
        return true;
    const std::size_t slopes = config.negative_slopes->size();
    return slopes > 0 && static_cast<std::size_t>(rows) % slopes == 0;
}

// The constructor's checks without a layer 1x1 convolution.
void check_without_layer1x1(const LayerParams& p)
{
    if (p.bottleneck != p.channels)
        throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(p.bottleneck) +
                                    ") must equal channels (" + std::to_string(p.channels) + ")");
    if (p.layer1x1_post_film_params.active)
        throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
}

// The constructor's check without a head 1x1 convolution.
void check_without_head1x1(const LayerParams& p)
{
    if (p.head1x1_post_film_params.active)
        throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
}

// make_film's checks and what the FiLM's convolution would take.
WeightPlan film_weights(const FiLMParams& params, bool present, int condition_size, int film_channels)
{
    if (!params.active || !present)
        return {};
    const int rows = params.shift ? doubled(film_channels, "FiLM channels") : film_channels;
    return PointwiseConv::planned_weights(condition_size, rows, true, params.groups);
}

// The FiLM's result for x, as the first n columns of its output.
ConstMatrixView modulated(FiLM& film, const ConstMatrixView& x, const ConstMatrixView& c, int n)
{
    film.run(x, c, n);
    return left_cols(std::as_const(film.output()), n);
}

void reserve(const std::unique_ptr<FiLM>& film, int n)
{
    if (film)
        film->reserve_frames(n);
}

long long film_floats(const std::unique_ptr<FiLM>& film, int n)
{
    return film ? limits::count_add(film->conv.reserved_floats(n), limits::count_mul(film->film_channels(), n)) : 0;
}

void load(const std::unique_ptr<FiLM>& film, WeightCursor& cursor)
{
    if (film)
        film->load_weights(cursor);
}

} // namespace

LayerParams layer_params(const LayerArrayParams& p, std::size_t index)
{
    return LayerParams{p.condition_size,
                       p.channels,
                       p.bottleneck,
                       p.kernel_sizes[index],
                       p.dilations[index],
                       p.activation_configs[index],
                       p.gating_modes[index],
                       p.groups_input,
                       p.groups_input_mixin,
                       p.layer1x1_params,
                       p.head1x1_params,
                       p.secondary_activation_configs[index],
                       p.conv_pre_film_params,
                       p.conv_post_film_params,
                       p.input_mixin_pre_film_params,
                       p.input_mixin_post_film_params,
                       p.activation_pre_film_params,
                       p.activation_post_film_params,
                       p.layer1x1_post_film_params,
                       p.head1x1_post_film_params};
}

Layer::Layer(const LayerParams& p) : gating_mode(p.gating_mode), bottleneck(p.bottleneck), channels(p.channels)
{
    const int hidden_rows = is_gated(p.gating_mode) ? doubled(p.bottleneck, "bottleneck") : p.bottleneck;
    conv.configure(p.channels, hidden_rows, p.kernel_size, true, p.dilation, p.groups_input);
    input_mixin = PointwiseConv(p.condition_size, hidden_rows, false, p.groups_input_mixin);
    activation = activations::make_activation(p.activation_config);
    exact_tanh = dynamic_cast<const activations::ActivationTanh*>(activation.get()) != nullptr;

    if (p.layer1x1_params.active)
        layer1x1 = std::make_unique<PointwiseConv>(p.bottleneck, p.channels, true, p.layer1x1_params.groups);
    else
        check_without_layer1x1(p);

    if (p.head1x1_params.active)
        head1x1 = std::make_unique<PointwiseConv>(p.bottleneck, p.head1x1_params.out_channels, true,
                                                  p.head1x1_params.groups);
    else
        check_without_head1x1(p);

    head_is_hidden = !head1x1 && gating_mode == GatingMode::NONE;

    const bool whole_blocks = whole_blocks_match_columns(p.activation_config, p.bottleneck) &&
                              whole_blocks_match_columns(p.secondary_activation_config, p.bottleneck);
    if (gating_mode == GatingMode::GATED) {
        gating = std::make_unique<GatingActivation>(
            activation, activations::make_activation(p.secondary_activation_config), p.bottleneck, whole_blocks);
        tanh_sigmoid_gate = exact_tanh && p.secondary_activation_config.kind == activations::ActivationKind::Sigmoid;
    } else if (gating_mode == GatingMode::BLENDED)
        blending = std::make_unique<BlendingActivation>(
            activation, activations::make_activation(p.secondary_activation_config), p.bottleneck, whole_blocks);

    conv_pre_film = make_film(p.conv_pre_film_params, true, p.condition_size, p.channels);
    conv_post_film = make_film(p.conv_post_film_params, true, p.condition_size, hidden_rows);
    input_mixin_pre_film = make_film(p.input_mixin_pre_film_params, true, p.condition_size, p.condition_size);
    input_mixin_post_film = make_film(p.input_mixin_post_film_params, true, p.condition_size, hidden_rows);
    activation_pre_film = make_film(p.activation_pre_film_params, true, p.condition_size, hidden_rows);
    activation_post_film = make_film(p.activation_post_film_params, true, p.condition_size, p.bottleneck);
    layer1x1_post_film = make_film(p.layer1x1_post_film_params, layer1x1 != nullptr, p.condition_size, p.channels);
    head1x1_post_film = make_film(p.head1x1_post_film_params, head1x1 != nullptr, p.condition_size,
                                  p.head1x1_params.out_channels);

    fused_hidden = !conv_post_film && !input_mixin_post_film && !conv.is_depthwise && !input_mixin.is_depthwise;
    fused_residual = layer1x1 && !layer1x1_post_film && !layer1x1->is_depthwise;
}

void Layer::reserve_frames(int n)
{
    conv.reserve_frames(n);
    input_mixin.reserve_frames(n);
    hidden.resize(conv.out_channels(), n);
    if (layer1x1)
        layer1x1->reserve_frames(n);
    next_input_matrix.resize(channels, n);
    head_out.resize(head_width(), n);
    head_out.setZero();
    if (head1x1)
        head1x1->reserve_frames(n);
    if (gating)
        gating->reserve_frames(n);
    if (blending)
        blending->reserve_frames(n);
    reserve(conv_pre_film, n);
    reserve(conv_post_film, n);
    reserve(input_mixin_pre_film, n);
    reserve(input_mixin_post_film, n);
    reserve(activation_pre_film, n);
    reserve(activation_post_film, n);
    reserve(layer1x1_post_film, n);
    reserve(head1x1_post_film, n);
}

void Layer::load_weights(WeightCursor& cursor)
{
    conv.load_weights(cursor);
    input_mixin.load_weights(cursor);
    if (layer1x1)
        layer1x1->load_weights(cursor);
    if (head1x1)
        head1x1->load_weights(cursor);
    load(conv_pre_film, cursor);
    load(conv_post_film, cursor);
    load(input_mixin_pre_film, cursor);
    load(input_mixin_post_film, cursor);
    load(activation_pre_film, cursor);
    load(activation_post_film, cursor);
    load(layer1x1_post_film, cursor);
    load(head1x1_post_film, cursor);
}

WeightPlan Layer::planned_weights(const LayerParams& p)
{
    // The convolution, the input mixin and the activation.
    const int hidden_rows = is_gated(p.gating_mode) ? doubled(p.bottleneck, "bottleneck") : p.bottleneck;
    WeightPlan plan =
        DilatedConv::planned_weights(p.channels, hidden_rows, p.kernel_size, true, p.dilation, p.groups_input);
    plan += PointwiseConv::planned_weights(p.condition_size, hidden_rows, false, p.groups_input_mixin);
    activations::make_activation(p.activation_config);
    // The 1x1 convolutions.
    if (p.layer1x1_params.active)
        plan += PointwiseConv::planned_weights(p.bottleneck, p.channels, true, p.layer1x1_params.groups);
    else
        check_without_layer1x1(p);
    const bool has_head1x1 = p.head1x1_params.active;
    if (has_head1x1)
        plan +=
            PointwiseConv::planned_weights(p.bottleneck, p.head1x1_params.out_channels, true, p.head1x1_params.groups);
    else
        check_without_head1x1(p);
    // The gating block's own channel test cannot fail once the conv accepted its 2B rows.
    if (is_gated(p.gating_mode))
        activations::make_activation(p.secondary_activation_config);
    // The FiLM blocks, in their order.
    const int c = p.condition_size;
    plan += film_weights(p.conv_pre_film_params, true, c, p.channels);
    plan += film_weights(p.conv_post_film_params, true, c, hidden_rows);
    plan += film_weights(p.input_mixin_pre_film_params, true, c, c);
    plan += film_weights(p.input_mixin_post_film_params, true, c, hidden_rows);
    plan += film_weights(p.activation_pre_film_params, true, c, hidden_rows);
    plan += film_weights(p.activation_post_film_params, true, c, p.bottleneck);
    plan += film_weights(p.layer1x1_post_film_params, p.layer1x1_params.active, c, p.channels);
    plan += film_weights(p.head1x1_post_film_params, has_head1x1, c, p.head1x1_params.out_channels);
    return plan;
}

long long Layer::weight_count() const
{
    long long count = conv.weight_count() + input_mixin.weight_count();
    if (layer1x1)
        count += layer1x1->weight_count();
    if (head1x1)
        count += head1x1->weight_count();
    for (const FiLM* film : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                             input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                             layer1x1_post_film.get(), head1x1_post_film.get()})
        if (film)
            count += film->weight_count();
    return count;
}

long long Layer::reserved_floats(int n) const
{
    using limits::count_add;
    using limits::count_mul;
    // hidden, next input and head output, the convolutions, then the gating scratch (counted
    // whether or not whole blocks are used) and the FiLM blocks.
    long long rows = count_add(count_add(conv.out_channels(), channels), head_width());
    if (gating)
        rows = count_add(rows, 2LL * bottleneck);
    if (blending)
        rows = count_add(rows, 3LL * bottleneck);
    long long floats =
        count_add(count_mul(rows, n), count_add(conv.reserved_floats(n), input_mixin.reserved_floats(n)));
    for (const PointwiseConv* block : {layer1x1.get(), head1x1.get()})
        if (block)
            floats = count_add(floats, block->reserved_floats(n));
    for (const auto* film : {&conv_pre_film, &conv_post_film, &input_mixin_pre_film, &input_mixin_post_film,
                             &activation_pre_film, &activation_post_film, &layer1x1_post_film, &head1x1_post_film})
        floats = count_add(floats, film_floats(*film, n));
    return floats;
}

long long Layer::multiply_adds_per_frame() const
{
    using limits::count_add;
    long long count = count_add(conv.multiply_adds_per_frame(), input_mixin.multiply_adds_per_frame());
    for (const PointwiseConv* block : {layer1x1.get(), head1x1.get()})
        if (block)
            count = count_add(count, block->multiply_adds_per_frame());
    for (const FiLM* film :
         {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
          activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(), head1x1_post_film.get()})
        if (film)
            count = count_add(count, film->conv.multiply_adds_per_frame());
    return count;
}

std::optional<MatrixView> Layer::input_slot(int n)
{
    if (conv_pre_film)
        return std::nullopt;
    return conv.input_slot(n);
}

void Layer::run(const ConstMatrixView& x, const ConstMatrixView& c, int n, const MatrixView* next_view)
{
    const ConstMatrixView conv_input = conv_pre_film ? modulated(*conv_pre_film, x, c, n) : x;
    const ConstMatrixView mixin_input = input_mixin_pre_film ? modulated(*input_mixin_pre_film, c, c, n) : c;

    // The plain activation computed as the product stores its values, where the level allows.
    const bool activated =
        fused_hidden && exact_tanh && !activation_pre_film && gating_mode == GatingMode::NONE && conv.activates();
    const bool gated = fused_hidden && tanh_sigmoid_gate && !activation_pre_film && conv.gates();
    if (fused_hidden) {
        const ProductTerm mixin = input_mixin.term(mixin_input);
        MixEpilogue epilogue;
        epilogue.tanh = activated;
        epilogue.gate = gated;
        conv.run_into(conv_input, n, &mixin, left_cols(hidden, n), epilogue);
    } else {
        conv.run(conv_input, n);
        if (conv_post_film)
            conv_post_film->run_in_place(left_cols(conv.output(), n), c, n);
        input_mixin.run(mixin_input, n);
        if (input_mixin_post_film)
            input_mixin_post_film->run_in_place(left_cols(input_mixin.output(), n), c, n);
        add_columns(left_cols(std::as_const(conv.output()), n), left_cols(std::as_const(input_mixin.output()), n),
                    left_cols(hidden, n), n);
    }
    if (activation_pre_film)
        activation_pre_film->run_in_place(left_cols(hidden, n), c, n);

    // A: the activated signal, the top `bottleneck` rows of hidden.
    const MatrixView a = row_range(hidden, 0, bottleneck, n);
    if (gating) {
        if (!gated)
            gating->apply(left_cols(std::as_const(hidden), n), a);
    } else if (blending)
        blending->apply(left_cols(std::as_const(hidden), n), a);
    else if (!activated)
        activation->apply_in_place(hidden.leftCols(n));
    if (activation_post_film)
        activation_post_film->run_in_place(a, c, n);

    MatrixView next = next_view ? *next_view : left_cols(next_input_matrix, n);
    if (fused_residual) {
        layer1x1->run_into(as_const(a), n, &x, next);
    } else if (layer1x1) {
        layer1x1->run(as_const(a), n);
        if (layer1x1_post_film)
            layer1x1_post_film->run_in_place(left_cols(layer1x1->output(), n), c, n);
    }

    if (head1x1) {
        head1x1->run(as_const(a), n);
        if (head1x1_post_film)
            head1x1_post_film->run_in_place(left_cols(head1x1->output(), n), c, n);
        copy_columns(left_cols(std::as_const(head1x1->output()), n), left_cols(head_out, n), n);
    } else if (!head_is_hidden) {
        copy_columns(a.data(), a.outerStride(), head_out.data(), head_out.rows(), bottleneck, n);
    }

    if (fused_residual)
        return;
    if (layer1x1)
        add_columns(x, left_cols(std::as_const(layer1x1->output()), n), next, n);
    else
        copy_columns(x, next, n);
}

} // namespace ryk::wavenet
