#include "wavenet/layer_array.h"

#include <algorithm>
#include <optional>

#include "runtime/kernels/select.h"

namespace ryk::wavenet {

LayerArray::LayerArray(const LayerArrayShape& shape) : rechannel(shape.rechannel), head_width(shape.head_width())
{
    head_rechannel.configure(shape.head_rechannel);
    layers.reserve(shape.layers.size());
    for (const LayerShape& layer : shape.layers)
        layers.emplace_back(layer);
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
    const std::optional<MatrixView> first =
        layers.empty() || rechannel.is_depthwise ? std::nullopt : layers.front().input_slot(n);
    if (first) {
        rechannel.run_into(x, n, nullptr, *first);
        input_data = first->data();
    } else {
        rechannel.run(x, n);
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const ConstMatrixView input(input_data, channels(), n, Eigen::OuterStride<>(input_stride));
        const std::optional<MatrixView> next = i + 1 < layers.size() ? layers[i + 1].input_slot(n) : std::nullopt;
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

} // namespace ryk::wavenet
