#include "wavenet/gating.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ryk::wavenet {

namespace {

// R > 0 fixes the column length, so each column is a few whole-vector moves.
template <int R>
void copy_fixed(const float* from, Eigen::Index from_stride, float* to, Eigen::Index to_stride, Eigen::Index rows,
                Eigen::Index cols)
{
    const Eigen::Index length = R > 0 ? R : rows;
    for (Eigen::Index t = 0; t < cols; ++t) {
        const float* __restrict source = from + t * from_stride;
        float* __restrict target = to + t * to_stride;
        for (Eigen::Index r = 0; r < length; ++r)
            target[r] = source[r];
    }
}

// out(:, t) = signal(:, t) * gate(:, t) over C rows; signal and gate are contiguous C x n.
template <int C>
void gate_columns(const float* signal, const float* gate, float* out, Eigen::Index out_stride, Eigen::Index rows,
                  Eigen::Index n)
{
    const Eigen::Index length = C > 0 ? C : rows;
    for (Eigen::Index t = 0; t < n; ++t) {
        const float* __restrict s = signal + t * length;
        const float* __restrict g = gate + t * length;
        float* __restrict o = out + t * out_stride;
        for (Eigen::Index r = 0; r < length; ++r)
            o[r] = s[r] * g[r];
    }
}

// out = w * signal + (1 - w) * raw: both products rounded, then added.
template <int C>
void blend_columns(const float* raw, const float* signal, const float* weight, float* out, Eigen::Index out_stride,
                   Eigen::Index rows, Eigen::Index n)
{
    const Eigen::Index length = C > 0 ? C : rows;
    for (Eigen::Index t = 0; t < n; ++t) {
        const float* __restrict x = raw + t * length;
        const float* __restrict s = signal + t * length;
        const float* __restrict w = weight + t * length;
        float* __restrict o = out + t * out_stride;
        for (Eigen::Index r = 0; r < length; ++r)
            o[r] = w[r] * s[r] + (1.0f - w[r]) * x[r];
    }
}

} // namespace

void copy_columns(const float* from, Eigen::Index from_stride, float* to, Eigen::Index to_stride, Eigen::Index rows,
                  Eigen::Index cols)
{
    if (from_stride == rows && to_stride == rows)
        std::copy_n(from, rows * cols, to);
    else if (rows == 16)
        copy_fixed<16>(from, from_stride, to, to_stride, rows, cols);
    else if (rows == 8)
        copy_fixed<8>(from, from_stride, to, to_stride, rows, cols);
    else
        copy_fixed<0>(from, from_stride, to, to_stride, rows, cols);
}

GatingActivation::GatingActivation(std::shared_ptr<Activation> primary_activation,
                                   std::shared_ptr<Activation> secondary_activation, int channels_count,
                                   bool row_independent)
    : primary(std::move(primary_activation)), secondary(std::move(secondary_activation)), channels(channels_count),
      whole_blocks(row_independent)
{
    if (channels <= 0)
        throw std::invalid_argument("GatingActivation: number of input channels must be positive");
    signal_buffer.resize(channels, 1);
    gate_buffer.resize(channels, 1);
}

void GatingActivation::reserve_frames(int n)
{
    if (!whole_blocks)
        return;
    signal_block.resize(channels, n);
    gate_block.resize(channels, n);
}

void GatingActivation::apply(const ConstMatrixView& in, const MatrixView& out_view)
{
    const Eigen::Index n = in.cols();
    if (n < 1)
        return;
    const int c = channels;
    MatrixView out(out_view);
    if (whole_blocks && n <= signal_block.cols()) {
        float* signal = signal_block.data();
        float* gate = gate_block.data();
        copy_columns(in.data(), in.outerStride(), signal, c, c, n);
        copy_columns(in.data() + c, in.outerStride(), gate, c, c, n);
        primary->apply_in_place(signal, static_cast<int>(c * n));
        secondary->apply_in_place(gate, static_cast<int>(c * n));
        if (c == 16)
            gate_columns<16>(signal, gate, out.data(), out.outerStride(), c, n);
        else if (c == 8)
            gate_columns<8>(signal, gate, out.data(), out.outerStride(), c, n);
        else
            gate_columns<0>(signal, gate, out.data(), out.outerStride(), c, n);
        return;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        signal_buffer = in.col(j).head(c);
        primary->apply_in_place(signal_buffer);
        gate_buffer = in.col(j).segment(c, c);
        secondary->apply_in_place(gate_buffer);
        out.col(j).head(c) = signal_buffer.cwiseProduct(gate_buffer);
    }
}

BlendingActivation::BlendingActivation(std::shared_ptr<Activation> primary_activation,
                                       std::shared_ptr<Activation> secondary_activation, int channels_count,
                                       bool row_independent)
    : primary(std::move(primary_activation)), secondary(std::move(secondary_activation)), channels(channels_count),
      whole_blocks(row_independent)
{
    if (channels <= 0)
        throw std::invalid_argument("BlendingActivation: number of input channels must be positive");
    raw_buffer.resize(channels, 1);
    signal_buffer.resize(channels, 1);
    weight_buffer.resize(channels, 1);
}

void BlendingActivation::reserve_frames(int n)
{
    if (!whole_blocks)
        return;
    raw_block.resize(channels, n);
    signal_block.resize(channels, n);
    weight_block.resize(channels, n);
}

void BlendingActivation::apply(const ConstMatrixView& in, const MatrixView& out_view)
{
    const Eigen::Index n = in.cols();
    if (n < 1)
        return;
    const int c = channels;
    MatrixView out(out_view);
    if (whole_blocks && n <= signal_block.cols()) {
        float* raw = raw_block.data();
        float* signal = signal_block.data();
        float* weight = weight_block.data();
        copy_columns(in.data(), in.outerStride(), raw, c, c, n);
        std::copy_n(raw, static_cast<Eigen::Index>(c) * n, signal);
        copy_columns(in.data() + c, in.outerStride(), weight, c, c, n);
        primary->apply_in_place(signal, static_cast<int>(c * n));
        secondary->apply_in_place(weight, static_cast<int>(c * n));
        if (c == 16)
            blend_columns<16>(raw, signal, weight, out.data(), out.outerStride(), c, n);
        else if (c == 8)
            blend_columns<8>(raw, signal, weight, out.data(), out.outerStride(), c, n);
        else
            blend_columns<0>(raw, signal, weight, out.data(), out.outerStride(), c, n);
        return;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        raw_buffer = in.col(j).head(c);
        signal_buffer = raw_buffer;
        primary->apply_in_place(signal_buffer);
        weight_buffer = in.col(j).segment(c, c);
        secondary->apply_in_place(weight_buffer);
        out.col(j).head(c) =
            weight_buffer.cwiseProduct(signal_buffer) + (1.0f - weight_buffer.array()).matrix().cwiseProduct(raw_buffer);
    }
}

} // namespace ryk::wavenet
