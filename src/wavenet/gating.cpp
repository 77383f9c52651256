/*
 * Turns a signal of 2C rows into C rows by activating its halves separately and combining them, by
 * product or by weighted blend. Each apply() copies the halves into scratch, activates the copies
 * in place and lets a kernel write the result. With row-independent activations and enough
 * reserved frames this happens once per block; otherwise it goes frame by frame through
 * single-column buffers.
 */
#include "wavenet/gating.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "runtime/columns.h"
#include "runtime/kernels/select.h"

namespace ryk::wavenet {

GatingActivation::GatingActivation(std::shared_ptr<Activation> primary_activation,
                                   std::shared_ptr<Activation> secondary_activation, int channels_count,
                                   bool row_independent)
    : primary(std::move(primary_activation)), secondary(std::move(secondary_activation)), channels(channels_count),
      whole_blocks(row_independent)
{
    if (channels <= 0)
        throw std::invalid_argument("GatingActivation: number of input channels must be positive");
    // The single-column scratch is sized here, so the frame-by-frame path does not depend on
    // reserve_frames().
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
    // A block longer than the reserved scratch falls through to the column loop below instead of
    // resizing while processing.
    if (whole_blocks && n <= signal_block.cols()) {
        float* signal = signal_block.data();
        float* gate = gate_block.data();
        // Both halves are copied out before the kernel writes, since out may be the top C rows of
        // in. The copies are packed with stride C, so the flat activation meets no gaps: for C =
        // 4, element 5 is row 1 of the second frame.
        copy_columns(in.data(), in.outerStride(), signal, c, c, n);
        copy_columns(in.data() + c, in.outerStride(), gate, c, c, n);
        primary->apply_in_place(signal, static_cast<int>(c * n));
        secondary->apply_in_place(gate, static_cast<int>(c * n));
        kernels::active().elementwise.gate_columns(signal, gate, out.data(), out.outerStride(), c, static_cast<int>(n));
        return;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        // Column j is read in full before it is written, and when out is the top of in that write
        // reaches no later column.
        signal_buffer = in.col(j).head(c);
        primary->apply_in_place(signal_buffer);
        gate_buffer = in.col(j).segment(c, c);
        secondary->apply_in_place(gate_buffer);
        kernels::active().elementwise.gate_columns(signal_buffer.data(), gate_buffer.data(), out.col(j).data(), c, c,
                                                   1);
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
        // The kernel needs the signal both before and after activation, so raw stays untouched
        // while its copy is activated in place.
        std::copy_n(raw, static_cast<Eigen::Index>(c) * n, signal);
        copy_columns(in.data() + c, in.outerStride(), weight, c, c, n);
        primary->apply_in_place(signal, static_cast<int>(c * n));
        secondary->apply_in_place(weight, static_cast<int>(c * n));
        kernels::active().elementwise.blend_columns(raw, signal, weight, out.data(), out.outerStride(), c,
                                                    static_cast<int>(n));
        return;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        raw_buffer = in.col(j).head(c);
        signal_buffer = raw_buffer;
        primary->apply_in_place(signal_buffer);
        // Only the weight comes from rows C to 2C-1; the raw and the activated signal both come
        // from rows 0 to C-1.
        weight_buffer = in.col(j).segment(c, c);
        secondary->apply_in_place(weight_buffer);
        kernels::active().elementwise.blend_columns(raw_buffer.data(), signal_buffer.data(), weight_buffer.data(),
                                                    out.col(j).data(), c, c, 1);
    }
}

} // namespace ryk::wavenet
