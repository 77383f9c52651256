#include "wavenet/gating.h"

#include <stdexcept>
#include <utility>

namespace ryk::wavenet {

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
        auto signal = signal_block.leftCols(n);
        auto gate = gate_block.leftCols(n);
        signal = in.topRows(c);
        gate = in.middleRows(c, c);
        primary->apply_in_place(signal.data(), static_cast<int>(c * n));
        secondary->apply_in_place(gate.data(), static_cast<int>(c * n));
        out.topRows(c) = signal.cwiseProduct(gate);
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
        auto raw = raw_block.leftCols(n);
        auto signal = signal_block.leftCols(n);
        auto weight = weight_block.leftCols(n);
        raw = in.topRows(c);
        signal = raw;
        weight = in.middleRows(c, c);
        primary->apply_in_place(signal.data(), static_cast<int>(c * n));
        secondary->apply_in_place(weight.data(), static_cast<int>(c * n));
        out.topRows(c) = weight.cwiseProduct(signal) + (1.0f - weight.array()).matrix().cwiseProduct(raw);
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
