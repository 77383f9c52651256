/*
 * Runs one layer block by block, with the constructor choosing which steps can be merged. The
 * convolution of the input and the mix of the condition are summed into hidden, which is then
 * activated, gated or blended so that its top bottleneck rows carry the signal. From those rows
 * come the residual output, through layer1x1 when present, and the head contribution, through
 * head1x1 when present. FiLM blocks act between these steps, and one that needs an intermediate
 * result on its own turns the matching merge off. Frames must be reserved and weights loaded
 * before run().
 */
#include "wavenet/layer.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/columns.h"
#include "runtime/limits.h"

namespace ryk::wavenet {
namespace {

// Whether activating a whole block of `rows`-row columns as one flat array gives every element the
// parameters it gets column by column. Only PReLU has per-row parameters: element i of a flat array
// takes slope i mod n, which is its row's slope exactly when n divides the row count.
bool whole_blocks_match_columns(const ActivationConfig& config, int rows)
{
    if (config.kind != activations::ActivationKind::PReLU || !config.negative_slopes)
        return true;
    const std::size_t slopes = config.negative_slopes->size();
    // With 8 rows and 4 slopes, element 8 (row 0 of the second column) takes slope 0 as it should;
    // with 3 slopes it would take slope 2. Testing for zero slopes first also keeps the modulo
    // from dividing by zero.
    return slopes > 0 && static_cast<std::size_t>(rows) % slopes == 0;
}

// The FiLM's result for x, as the first n columns of its output.
ConstMatrixView modulated(FiLM& film, const ConstMatrixView& x, const ConstMatrixView& c, int n)
{
    film.run(x, c, n);
    return left_cols(std::as_const(film.output()), n);
}

} // namespace

Layer::Layer(const LayerShape& shape)
    : input_mixin(shape.input_mixin), gating_mode(shape.gating_mode), bottleneck(shape.bottleneck),
      channels(shape.channels())
{
    conv.configure(shape.conv);
    activation = activations::make_activation(shape.activation_config);
    exact_tanh = dynamic_cast<const activations::ActivationTanh*>(activation.get()) != nullptr;
    if (shape.layer1x1)
        layer1x1 = std::make_unique<PointwiseConv>(*shape.layer1x1);
    if (shape.head1x1)
        head1x1 = std::make_unique<PointwiseConv>(*shape.head1x1);
    // hidden can serve as the head contribution only when its rows are exactly the activated ones;
    // gating and blending work on 2C rows, of which the lower half must not reach the head sum.
    head_is_hidden = !head1x1 && gating_mode == GatingMode::NONE;

    const bool whole_blocks = whole_blocks_match_columns(shape.activation_config, bottleneck) &&
                              whole_blocks_match_columns(shape.secondary_activation_config, bottleneck);
    if (gating_mode == GatingMode::GATED) {
        gating = std::make_unique<GatingActivation>(
            activation, activations::make_activation(shape.secondary_activation_config), bottleneck, whole_blocks);
        tanh_sigmoid_gate =
            exact_tanh && shape.secondary_activation_config.kind == activations::ActivationKind::Sigmoid;
    } else if (gating_mode == GatingMode::BLENDED)
        blending = std::make_unique<BlendingActivation>(
            activation, activations::make_activation(shape.secondary_activation_config), bottleneck, whole_blocks);

    for (std::size_t i = 0; i < film_point_count; ++i)
        if (shape.films[i])
            films[i] = std::make_unique<FiLM>(*shape.films[i]);

    // A FiLM after either product needs that product alone, before the sum, so it forces the
    // two-step path, as does a depthwise block.
    fused_hidden = !film(FilmPoint::conv_post) && !film(FilmPoint::input_mixin_post) && !conv.is_depthwise &&
                   !input_mixin.is_depthwise;
    fused_residual = layer1x1 && !film(FilmPoint::layer1x1_post) && !layer1x1->is_depthwise;
}

void Layer::reserve_frames(int n)
{
    for_each_layer_block(*this, [n](auto& block) { block.reserve_frames(n); });
    hidden.resize(conv.out_channels(), n);
    next_input_matrix.resize(channels, n);
    head_out.resize(head_width(), n);
    head_out.setZero();
    if (gating)
        gating->reserve_frames(n);
    if (blending)
        blending->reserve_frames(n);
}

void Layer::load_weights(WeightCursor& cursor)
{
    for_each_layer_block(*this, [&cursor](auto& block) { block.load_weights(cursor); });
}

std::optional<MatrixView> Layer::input_slot(int n)
{
    if (film(FilmPoint::conv_pre))
        return std::nullopt;
    return conv.input_slot(n);
}

void Layer::run(const ConstMatrixView& x, const ConstMatrixView& c, int n, const MatrixView* next_view)
{
    FiLM* const conv_pre_film = film(FilmPoint::conv_pre);
    FiLM* const conv_post_film = film(FilmPoint::conv_post);
    FiLM* const input_mixin_pre_film = film(FilmPoint::input_mixin_pre);
    FiLM* const input_mixin_post_film = film(FilmPoint::input_mixin_post);
    FiLM* const activation_pre_film = film(FilmPoint::activation_pre);
    FiLM* const activation_post_film = film(FilmPoint::activation_post);
    FiLM* const layer1x1_post_film = film(FilmPoint::layer1x1_post);
    FiLM* const head1x1_post_film = film(FilmPoint::head1x1_post);
    // With a FiLM in front, these views point into that FiLM's own output matrix and stay valid
    // because neither FiLM runs again in this block.
    const ConstMatrixView conv_input = conv_pre_film ? modulated(*conv_pre_film, x, c, n) : x;
    const ConstMatrixView mixin_input = input_mixin_pre_film ? modulated(*input_mixin_pre_film, c, c, n) : c;

    // The plain activation computed as the product stores its values, where the level allows.
    const bool activated =
        fused_hidden && exact_tanh && !activation_pre_film && gating_mode == GatingMode::NONE && conv.activates();
    // activation_pre must see the sum before it is activated, so its presence rules out applying
    // the tanh or the gate inside the product.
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
    // When the product has already gated, the top rows of hidden hold the final values, and
    // applying the gating again would corrupt them.
    if (gating) {
        if (!gated)
            gating->apply(left_cols(std::as_const(hidden), n), a);
    } else if (blending)
        blending->apply(left_cols(std::as_const(hidden), n), a);
    else if (!activated)
        activation->apply_in_place(hidden.leftCols(n));
    // Changes hidden itself, so the residual path and the head both see the modulated signal.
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
        // Packs the rows: for a gated layer with bottleneck 8, columns of hidden start 16 floats
        // apart and those of head_out 8 apart, the layout that the flat head summation relies on.
        copy_columns(a.data(), a.outerStride(), head_out.data(), head_out.rows(), bottleneck, n);
    }

    // The fused product has already added x and written next.
    if (fused_residual)
        return;
    if (layer1x1)
        add_columns(x, left_cols(std::as_const(layer1x1->output()), n), next, n);
    else
        copy_columns(x, next, n);
}

} // namespace ryk::wavenet
