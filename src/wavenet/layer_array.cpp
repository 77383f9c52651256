#include "wavenet/layer_array.h"

#include <algorithm>
#include <optional>

#include "runtime/kernels/select.h"
#include "runtime/limits.h"

namespace ryk::wavenet {

long long LayerArray::look_back(const DilatedConv& conv)
{
    return conv.kernel_size() > 0 ? static_cast<long long>(conv.kernel_size() - 1) * conv.get_dilation() : 0;
}

LayerArray::LayerArray(const LayerArrayParams& p)
    : rechannel(p.input_size, p.channels, false, 1),
      head_width(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck)
{
    head_rechannel.configure(head_width, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
    layers.reserve(p.dilations.size());
    for (std::size_t i = 0; i < p.dilations.size(); ++i)
        layers.emplace_back(layer_params(p, i));
}

void LayerArray::reserve_frames(int n)
{
    rechannel.reserve_frames(n);
    head_rechannel.reserve_frames(n);
    for (Layer& layer : layers)
        layer.reserve_frames(n);
    head_sum.resize(head_width, n);
}

void LayerArray::load_weights(WeightCursor& cursor)
{
    rechannel.load_weights(cursor);
    for (Layer& layer : layers)
        layer.load_weights(cursor);
    head_rechannel.load_weights(cursor);
}

// Each layer stores its next input straight into the history of the layer after it, and the
// rechannel its output into the first layer's, so no convolution copies its input.
void LayerArray::run(const ConstMatrixView& x, const ConstMatrixView& c, int n)
{
    // `input` is rebuilt rather than reassigned: assigning a map would copy the values it views.
    const float* input_data = rechannel.output().data();
    Eigen::Index input_stride = rechannel.output().rows();
    const std::optional<MatrixView> first = layers.empty() || rechannel.is_depthwise
                                                ? std::nullopt
                                                : layers.front().input_slot(n);
    if (first) {
        rechannel.run_into(x, n, nullptr, *first);
        input_data = first->data();
    } else {
        rechannel.run(x, n);
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const ConstMatrixView input(input_data, channels(), n, Eigen::OuterStride<>(input_stride));
        const std::optional<MatrixView> next =
            i + 1 < layers.size() ? layers[i + 1].input_slot(n) : std::nullopt;
        if (next) {
            layers[i].run(input, c, n, &*next);
            input_data = next->data();
            input_stride = next->outerStride();
        } else {
            layers[i].run(input, c, n);
            input_data = layers[i].next_input().data();
            input_stride = layers[i].next_input().rows();
        }
    }
    add_head_contributions(n);
    head_rechannel.run(head_sum, n);
}

const Matrix& LayerArray::array_output() const
{
    return layers.empty() ? rechannel.output() : layers.back().next_input();
}

WeightPlan LayerArray::planned_weights(const LayerArrayParams& p)
{
    WeightPlan plan = PointwiseConv::planned_weights(p.input_size, p.channels, false, 1);
    const int width = p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck;
    plan += DilatedConv::planned_weights(width, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
    for (std::size_t i = 0; i < p.dilations.size(); ++i)
        plan += Layer::planned_weights(layer_params(p, i));
    return plan;
}

// Every layer keeps its head contribution until its next run, so the sum is formed after the
// layers in one pass: a chunk of the accumulator stays in registers while each layer's
// contribution is added to it in layer order, the same additions as adding layer after layer.
void LayerArray::add_head_contributions(int n)
{
    constexpr std::size_t group = 16; // addends per kernel call, from the stack
    const auto& accumulate = kernels::active().columns.accumulate;
    const Eigen::Index count = static_cast<Eigen::Index>(head_width) * n;
    const float* addends[group];
    for (std::size_t first = 0; first < layers.size(); first += group) {
        const std::size_t end = std::min(layers.size(), first + group);
        for (std::size_t i = first; i < end; ++i)
            addends[i - first] = layers[i].head_output().data();
        accumulate(head_sum.data(), addends, static_cast<int>(end - first), count);
    }
}

long long LayerArray::weight_count() const
{
    long long count = rechannel.weight_count() + head_rechannel.weight_count();
    for (const Layer& layer : layers)
        count += layer.weight_count();
    return count;
}

long long LayerArray::reserved_floats(int n) const
{
    long long floats = limits::count_add(rechannel.reserved_floats(n), head_rechannel.reserved_floats(n));
    floats = limits::count_add(floats, limits::count_mul(head_width, n));
    for (const Layer& layer : layers)
        floats = limits::count_add(floats, layer.reserved_floats(n));
    return floats;
}

long long LayerArray::multiply_adds_per_frame() const
{
    using limits::count_add;
    long long count = count_add(rechannel.multiply_adds_per_frame(), head_rechannel.multiply_adds_per_frame());
    count = count_add(count, stage_floor_per_frame());
    for (const Layer& layer : layers)
        count = count_add(count, layer.multiply_adds_per_frame());
    return count;
}

long long LayerArray::stage_floor_per_frame() const
{
    return limits::count_mul(limits::stage_frame_cost, static_cast<long long>(layers.size()) + 1);
}

long long LayerArray::receptive_field() const
{
    return layers_look_back() + head_look_back();
}

long long LayerArray::layers_look_back() const
{
    long long frames = 0;
    for (const Layer& layer : layers)
        frames += look_back(layer.conv);
    return frames;
}

} // namespace ryk::wavenet
