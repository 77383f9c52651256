// A WaveNet's shape before anything is built: each layer, layer array and post-stack head as its
// blocks in weight order. Making a shape runs every check of the construction, in its order, so
// the weight count, the floats and the work of a model are known, and refused, before it exists;
// the blocks are then built from the shape and read their weights in for_each_block's order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <ryk/dsp.h>

#include "runtime/activations.h"
#include "runtime/conv.h"
#include "wavenet/params.h"

namespace ryk::wavenet {

// The signals of a layer that a FiLM can modulate, in the order their weights are stored.
enum class FilmPoint : std::size_t {
    conv_pre,
    conv_post,
    input_mixin_pre,
    input_mixin_post,
    activation_pre,
    activation_post,
    layer1x1_post,
    head1x1_post,
};
inline constexpr std::size_t film_point_count = 8;

struct FilmShape {
    ConvShape conv; // condition_size in; the modulated channels out, twice as many with a shift
    bool shift = false;
    int channels() const { return shift ? conv.out_channels / 2 : conv.out_channels; }
};

// The blocks of a layer, or of its shape, in weight order: the convolution, the input mixin, the
// 1x1 convolutions present, then the FiLMs present in FilmPoint's order. `LayerLike` has the
// members conv, input_mixin, layer1x1 and head1x1 (each present when it tests true) and films.
template <typename LayerLike, typename F> void for_each_layer_block(LayerLike& layer, F&& f)
{
    f(layer.conv);
    f(layer.input_mixin);
    if (layer.layer1x1)
        f(*layer.layer1x1);
    if (layer.head1x1)
        f(*layer.head1x1);
    for (auto& point : layer.films)
        if (point)
            f(*point);
}

inline const ConvShape& conv_of(const ConvShape& block)
{
    return block;
}
inline const ConvShape& conv_of(const FilmShape& block)
{
    return block.conv;
}

struct LayerShape {
    // Layer `index` of the array `p`.
    LayerShape(const LayerArrayParams& p, std::size_t index);

    ConvShape conv;        // channels in, hidden rows out (2 x bottleneck when gated or blended)
    ConvShape input_mixin; // condition_size in, hidden rows out
    std::optional<ConvShape> layer1x1;
    std::optional<ConvShape> head1x1;
    std::array<std::optional<FilmShape>, film_point_count> films;
    ActivationConfig activation_config;
    ActivationConfig secondary_activation_config;
    GatingMode gating_mode;
    int bottleneck;

    const std::optional<FilmShape>& film(FilmPoint point) const { return films[static_cast<std::size_t>(point)]; }
    int channels() const { return conv.in_channels; }
    int condition_size() const { return input_mixin.in_channels; }
    int head_width() const { return head1x1 ? head1x1->out_channels : bottleneck; }

    // Every convolution block, in weight order.
    template <typename F> void for_each_block(F&& f) const
    {
        for_each_layer_block(*this, [&f](const auto& block) { f(conv_of(block)); });
    }

    WeightPlan weights() const;
    // Floats that reserve_frames(frames) sizes, and the multiply-adds of one frame through run().
    long long floats(int frames) const;
    long long multiply_adds() const;
};

struct LayerArrayShape {
    explicit LayerArrayShape(const LayerArrayParams& p);

    ConvShape rechannel; // input_size to channels
    std::vector<LayerShape> layers;
    ConvShape head_rechannel; // the layers' head width to head_size

    int head_width() const { return head_rechannel.in_channels; }
    // Every convolution block, in weight order.
    template <typename F> void for_each_block(F&& f) const
    {
        f(rechannel);
        for (const LayerShape& layer : layers)
            layer.for_each_block(f);
        f(head_rechannel);
    }

    WeightPlan weights() const;
    long long floats(int frames) const;
    // Multiply-adds of one frame, and the floor for the per-frame work of the array and each layer.
    long long multiply_adds() const;
    long long stage_floor() const;
    // Frames of past input the layers' convolutions look back over, and the head rechannel's.
    long long layers_lookback() const;
    long long head_lookback() const { return head_rechannel.lookback(); }
};

struct PostStackHeadShape {
    explicit PostStackHeadShape(const PostStackHeadParams& p);

    std::vector<ConvShape> convs; // one per stage, each after the stage's activation
    ActivationConfig activation_config;

    WeightPlan weights() const;
    long long floats(int frames) const;
    long long multiply_adds() const; // the stages' floors included
    long long stage_floor() const;
    long long lookback() const;
};

// The post-stack head and the layer arrays of a WaveNet, checked as its constructor checks them,
// the conditioning model's output channels (when there is one) against each array.
struct WaveNetShape {
    WaveNetShape(const std::vector<LayerArrayParams>& layer_array_params, bool with_head,
                 const std::optional<PostStackHeadParams>& head_params, const DSP* condition_dsp);

    std::vector<LayerArrayShape> arrays;
    std::optional<PostStackHeadShape> head;

    // Every convolution block, in weight order (the head scale follows them).
    template <typename F> void for_each_block(F&& f) const
    {
        for (const LayerArrayShape& array : arrays)
            array.for_each_block(f);
        if (head)
            for (const ConvShape& conv : head->convs)
                f(conv);
    }

    // The head scale included; the conditioning model's own weights, floats and work are not.
    WeightPlan weights() const;
    long long floats(int frames) const;
    long long multiply_adds() const;
    long long stage_floor() const;
    // Floats the convolutions' histories hold beyond the block: twice each look-back, on every row.
    long long history_floats() const;
};

} // namespace ryk::wavenet
