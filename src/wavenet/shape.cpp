/*
 * Turns layer, layer-array and head parameters into lists of convolution shapes, then totals
 * weights, floats and multiply-adds over them. The constructors do the checking and throw on the
 * first bad setting, so a finished shape has already passed them. Work runs top down: the WaveNet
 * shape makes the post-stack head first, then each array, and each array makes its layers. The
 * totals run the other way, each level adding up the blocks or parts below it through count_add
 * and count_mul. Construction order decides which error is reported, while for_each_block's order
 * is the weight order, and the two differ.
 */
#include "wavenet/shape.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "runtime/limits.h"

namespace ryk::wavenet {
namespace {

using limits::count_add;
using limits::count_mul;

// Both modes need twice the bottleneck in hidden rows and a secondary activation. They differ only
// in the scratch that floats() counts.
bool is_gated(GatingMode mode)
{
    return mode == GatingMode::GATED || mode == GatingMode::BLENDED;
}

// 2 x count as a channel count, refused where it would overflow a 32-bit count.
int doubled(int count, const char* what)
{
    // Dividing the limit keeps the test itself from overflowing: 1073741823 passes and doubles to
    // 2147483646, while 1073741824 is refused.
    if (count > INT_MAX / 2)
        throw std::runtime_error(std::string("WaveNet layer: 2 x ") + what + " (" + std::to_string(count) +
                                 ") exceeds the largest channel count");
    return 2 * count;
}

// The FiLM parameters of each point, in FilmPoint's order.
constexpr FiLMParams LayerArrayParams::*film_params[film_point_count] = {
    &LayerArrayParams::conv_pre_film_params,        &LayerArrayParams::conv_post_film_params,
    &LayerArrayParams::input_mixin_pre_film_params, &LayerArrayParams::input_mixin_post_film_params,
    &LayerArrayParams::activation_pre_film_params,  &LayerArrayParams::activation_post_film_params,
    &LayerArrayParams::layer1x1_post_film_params,   &LayerArrayParams::head1x1_post_film_params,
};

// Gives no shape when the FiLM is inactive or the signal it modulates does not exist. With a shift
// the convolution puts out two rows per modulated channel, so 8 channels need 16 rows and
// FilmShape::channels() halves them back to 8.
std::optional<FilmShape> film_shape(const FiLMParams& params, bool present, int condition_size, int film_channels)
{
    // Tested before doubled(), so the channel count of an absent 1x1 is never looked at.
    if (!params.active || !present)
        return std::nullopt;
    const int rows = params.shift ? doubled(film_channels, "FiLM channels") : film_channels;
    return FilmShape{ConvShape::pointwise(condition_size, rows, true, params.groups), params.shift};
}

template <typename Shape> WeightPlan sum_weights(const Shape& shape)
{
    WeightPlan plan;
    shape.for_each_block([&](const ConvShape& block) { plan += block.weights(); });
    return plan;
}

template <typename Shape> long long sum_multiply_adds(const Shape& shape)
{
    long long count = 0;
    shape.for_each_block([&](const ConvShape& block) { count = count_add(count, block.multiply_adds()); });
    return count;
}

} // namespace

// `index` must be valid for every per-layer list in `p`: activations, gating modes, kernel sizes
// and dilations. The order of the checks below decides which error a configuration with several
// mistakes reports.
LayerShape::LayerShape(const LayerArrayParams& p, std::size_t index)
    : activation_config(p.activation_configs[index]),
      secondary_activation_config(p.secondary_activation_configs[index]), gating_mode(p.gating_modes[index]),
      bottleneck(p.bottleneck)
{
    // The convolution, the input mixin and the activation.
    const int hidden_rows = is_gated(gating_mode) ? doubled(p.bottleneck, "bottleneck") : p.bottleneck;
    conv = ConvShape::dilated(p.channels, hidden_rows, p.kernel_sizes[index], true, p.dilations[index], p.groups_input);
    input_mixin = ConvShape::pointwise(p.condition_size, hidden_rows, false, p.groups_input_mixin);
    activations::make_activation(activation_config);
    // The 1x1 convolutions.
    if (p.layer1x1_params.active) {
        layer1x1 = ConvShape::pointwise(p.bottleneck, p.channels, true, p.layer1x1_params.groups);
    } else {
        // Without the 1x1 nothing maps bottleneck rows back to channel rows, so the two counts
        // have to agree already.
        if (p.bottleneck != p.channels)
            throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(p.bottleneck) +
                                        ") must equal channels (" + std::to_string(p.channels) + ")");
        if (p.layer1x1_post_film_params.active)
            throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
    }
    // Read even when the head 1x1 is inactive; the value then goes only into a FiLM point marked
    // as not present.
    const int head_channels = p.head1x1_params.out_channels;
    if (p.head1x1_params.active)
        head1x1 = ConvShape::pointwise(p.bottleneck, head_channels, true, p.head1x1_params.groups);
    else if (p.head1x1_post_film_params.active)
        throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
    // The gating block's own channel test cannot fail once the conv accepted its 2B rows.
    if (is_gated(gating_mode))
        activations::make_activation(secondary_activation_config);
    // The FiLM blocks: the channels each modulates, and whether its signal exists.
    const int c = p.condition_size;
    // Entries must stay in FilmPoint's order, because film_params and films are read with the same
    // index. With 4 channels, bottleneck 3, gating and condition size 1, the first seven entries
    // are 4, 6, 1, 6, 6, 3 and 4: the rows are doubled up to the activation and back to the
    // bottleneck after it.
    const std::pair<int, bool> points[film_point_count] = {
        {p.channels, true},
        {hidden_rows, true},
        {c, true},
        {hidden_rows, true},
        {hidden_rows, true},
        {p.bottleneck, true},
        {p.channels, layer1x1.has_value()},
        {head_channels, head1x1.has_value()},
    };
    for (std::size_t i = 0; i < film_point_count; ++i)
        films[i] = film_shape(p.*film_params[i], points[i].second, c, points[i].first);
}

WeightPlan LayerShape::weights() const
{
    return sum_weights(*this);
}

// Leaves out the per-stage floor, which LayerArrayShape::multiply_adds() adds for its layers.
long long LayerShape::multiply_adds() const
{
    return sum_multiply_adds(*this);
}

// hidden, next input and head output, the convolutions, then the gating scratch (counted whether
// or not whole blocks are used) and the FiLM blocks' outputs.
long long LayerShape::floats(int frames) const
{
    // Rows held per frame. With 8 channels, bottleneck 8, gating and no head 1x1 this is 16 + 8 +
    // 8 = 32; the scratch below raises it to 48 for GATED or 56 for BLENDED.
    long long rows = count_add(count_add(conv.out_channels, channels()), head_width());
    if (gating_mode == GatingMode::GATED)
        rows = count_add(rows, 2LL * bottleneck);
    if (gating_mode == GatingMode::BLENDED)
        rows = count_add(rows, 3LL * bottleneck);
    long long total = count_mul(rows, frames);
    for_each_block([&](const ConvShape& block) { total = count_add(total, block.floats(frames)); });
    // The loop above already counted each FiLM's convolution. This adds its modulated output,
    // which has channels() rows and so half the convolution's rows when there is a shift.
    for (const std::optional<FilmShape>& point : films)
        if (point)
            total = count_add(total, count_mul(point->channels(), frames));
    return total;
}

LayerArrayShape::LayerArrayShape(const LayerArrayParams& p)
{
    rechannel = ConvShape::pointwise(p.input_size, p.channels, false, 1);
    // Worked out from the parameters because no layer exists yet; it equals head_width() of each
    // layer made below.
    const int width = p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck;
    head_rechannel = ConvShape::dilated(width, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
    layers.reserve(p.dilations.size());
    // The dilations set the number of layers, so the other per-layer lists must be at least as
    // long.
    for (std::size_t i = 0; i < p.dilations.size(); ++i)
        layers.emplace_back(p, i);
}

WeightPlan LayerArrayShape::weights() const
{
    return sum_weights(*this);
}

long long LayerArrayShape::floats(int frames) const
{
    long long total =
        count_add(count_add(rechannel.floats(frames), head_rechannel.floats(frames)), count_mul(head_width(), frames));
    for (const LayerShape& layer : layers)
        total = count_add(total, layer.floats(frames));
    return total;
}

// The block sum already reaches into the layers, so the floor is added once here for the whole
// array.
long long LayerArrayShape::multiply_adds() const
{
    return count_add(sum_multiply_adds(*this), stage_floor());
}

long long LayerArrayShape::stage_floor() const
{
    // One share for each layer and one for the array itself: 10 layers give 11 times
    // stage_frame_cost.
    return count_mul(limits::stage_frame_cost, static_cast<long long>(layers.size()) + 1);
}

// The layers run in series, so their look-backs add up: 2, 4 and 8 frames make 14. The head
// rechannel's is kept apart because WaveNet::exact_receptive_field() combines the two differently
// for each array.
long long LayerArrayShape::layers_lookback() const
{
    long long frames = 0;
    for (const LayerShape& layer : layers)
        frames += layer.conv.lookback();
    return frames;
}

PostStackHeadShape::PostStackHeadShape(const PostStackHeadParams& p) : activation_config(p.activation_config)
{
    if (p.kernel_sizes.empty())
        throw std::runtime_error("PostStackHead: kernel_sizes must be non-empty");
    int width = p.in_channels;
    convs.reserve(p.kernel_sizes.size());
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        // The last stage goes to out_channels and the earlier ones to channels. With 4 in, 8
        // channels, 1 out and three kernels, the stages are 4 to 8, 8 to 8 and 8 to 1; a single
        // kernel goes straight from 4 to 1.
        const int out = i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
        if (p.kernel_sizes[i] < 1)
            throw std::runtime_error("PostStackHead: kernel_sizes entries must be >= 1");
        // Checked inside the loop, so an unsupported activation is reported after a bad first
        // kernel size but before a bad later one.
        if (!activations::make_activation(activation_config))
            throw std::runtime_error("PostStackHead: unsupported activation for post-stack head");
        convs.push_back(ConvShape::dilated(width, out, p.kernel_sizes[i], true, 1, 1));
        width = out;
    }
}

WeightPlan PostStackHeadShape::weights() const
{
    WeightPlan plan;
    for (const ConvShape& conv : convs)
        plan += conv.weights();
    return plan;
}

long long PostStackHeadShape::floats(int frames) const
{
    long long total = 0;
    for (const ConvShape& conv : convs)
        total = count_add(total, conv.floats(frames));
    return total;
}

long long PostStackHeadShape::multiply_adds() const
{
    long long count = 0;
    // Each stage carries its own floor, so stage_floor() is already part of this count and must
    // not be added again.
    for (const ConvShape& conv : convs)
        count = count_add(count, count_add(conv.multiply_adds(), limits::stage_frame_cost));
    return count;
}

long long PostStackHeadShape::stage_floor() const
{
    return count_mul(limits::stage_frame_cost, static_cast<long long>(convs.size()));
}

long long PostStackHeadShape::lookback() const
{
    long long frames = 0;
    for (const ConvShape& conv : convs)
        frames += conv.lookback();
    return frames;
}

// `layer_array_params` must not be empty, since back() is read first. WaveNet's constructor makes
// sure of this through output_channel_count(), which runs before the shape is made.
WaveNetShape::WaveNetShape(const std::vector<LayerArrayParams>& layer_array_params, bool with_head,
                           const std::optional<PostStackHeadParams>& head_params, const DSP* condition_dsp)
{
    using std::to_string;
    // The post-stack head.
    const int last_head_size = layer_array_params.back().head_size;
    // The flag and the parameters must agree: either one without the other is refused.
    if (with_head) {
        if (!head_params)
            throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
        if (head_params->in_channels != last_head_size)
            throw std::runtime_error("WaveNet head in_channels (" + to_string(head_params->in_channels) +
                                     ") must match last layer array head_size (" + to_string(last_head_size) + ")");
        head.emplace(*head_params);
    } else if (head_params) {
        throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
    }
    // The layer arrays, in order.
    arrays.reserve(layer_array_params.size());
    for (std::size_t j = 0; j < layer_array_params.size(); ++j) {
        const LayerArrayParams& p = layer_array_params[j];
        // Without a conditioning model, condition_size is left to
        // WaveNet::check_dimension_chain().
        if (condition_dsp && condition_dsp->num_output_channels() != p.condition_size)
            throw std::runtime_error("condition_size of layer " + to_string(j) + " (" + to_string(p.condition_size) +
                                     ") doesn't match output channels of condition DSP (" +
                                     to_string(condition_dsp->num_output_channels()) + "!\n");
        arrays.emplace_back(p);
        // An array's channels must equal the head_size before it, so a head_size of 8 needs 8
        // channels next. This runs after the array is made, so the array's own errors come first.
        if (j > 0 && p.channels != layer_array_params[j - 1].head_size)
            throw std::runtime_error("channels of layer " + to_string(j) + " (" + to_string(p.channels) +
                                     ") doesn't match head_size of preceding layer (" +
                                     to_string(layer_array_params[j - 1].head_size) + "!\n");
    }
}

// WaveNet's constructor requires `values` to equal the number of weights provided, so a block
// added to the weight loading must also be visited by for_each_block.
WeightPlan WaveNetShape::weights() const
{
    WeightPlan plan = sum_weights(*this);
    plan.values = count_add(plan.values, 1); // the head scale
    return plan;
}

long long WaveNetShape::floats(int frames) const
{
    long long total = head ? head->floats(frames) : 0;
    for (const LayerArrayShape& array : arrays)
        total = count_add(total, array.floats(frames));
    return total;
}

// Adds the parts' own counts instead of walking the blocks, because a block walk would miss the
// stage floors.
long long WaveNetShape::multiply_adds() const
{
    long long count = head ? head->multiply_adds() : 0;
    for (const LayerArrayShape& array : arrays)
        count = count_add(count, array.multiply_adds());
    return count;
}

long long WaveNetShape::stage_floor() const
{
    long long count = head ? head->stage_floor() : 0;
    for (const LayerArrayShape& array : arrays)
        count = count_add(count, array.stage_floor());
    return count;
}

long long WaveNetShape::history_floats() const
{
    long long total = 0;
    for_each_block([&](const ConvShape& block) {
        // Blocks without a history add nothing. One with 4 input channels and a look-back of 14
        // adds 4 x 28 = 112 floats.
        if (block.has_history)
            total = count_add(total, count_mul(block.in_channels, 2 * block.lookback()));
    });
    return total;
}

} // namespace ryk::wavenet
