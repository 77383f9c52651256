// DilatedConv, its HistoryRing, PointwiseConv and ChannelMix's plan of product kernels.
// configure()/the constructor check every shape before storing anything; reserve_frames() sizes all
// run-time storage, so run() only copies, multiplies into preallocated columns and adds.
// The kernels (runtime/kernels) accumulate products with explicit fused multiply-adds where the
// level has them, as Eigen's own products do; only the order of a product's sum is theirs to choose.
#include "runtime/conv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/columns.h"
#include "runtime/kernels/select.h"
#include "runtime/limits.h"

namespace ryk {

namespace {

// Channel counts and groups, in the order the messages are reported.
void check_channels(int in_channels, int out_channels, int groups)
{
    if (in_channels < 1)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be at least 1");
    if (out_channels < 1)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be at least 1");
    if (groups < 1)
        throw std::runtime_error("numGroups (" + std::to_string(groups) + ") must be at least 1");
    if (in_channels % groups != 0)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(groups) + ")");
    if (out_channels % groups != 0)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(groups) + ")");
}

// (kernel_size - 1) * dilation, or 0 without taps.
long long lookback_of(int kernel_size, int dilation)
{
    return kernel_size > 0 ? static_cast<long long>(kernel_size - 1) * dilation : 0;
}

// Every shape check of DilatedConv::configure, in its order.
void check_dilated_shape(int in_channels, int out_channels, int kernel_size, int dilation, int groups)
{
    check_channels(in_channels, out_channels, groups);
    if (kernel_size < 0)
        throw std::runtime_error("kernel_size (" + std::to_string(kernel_size) + ") must not be negative");
    // With one tap (or none) the dilation spaces nothing and the look-back is 0 whatever its value.
    if (kernel_size > 1 && dilation < 1)
        throw std::runtime_error("dilation (" + std::to_string(dilation) + ") must be at least 1");
    // No weight stands for the look-back, but the history ring holds twice as many columns.
    if (lookback_of(kernel_size, dilation) > limits::max_lookback_frames)
        throw std::runtime_error("kernel_size (" + std::to_string(kernel_size) + ") and dilation (" +
                                 std::to_string(dilation) + ") reach too far back (more than " +
                                 std::to_string(limits::max_lookback_frames) + " frames)");
}

void check_max_frames(int max_frames)
{
    if (max_frames < 0)
        throw std::runtime_error("max_frames (" + std::to_string(max_frames) + ") must not be negative");
}

} // namespace

// Where the level has overlapping kernels and the rows are more than, but not a multiple of, a full
// packet: full packets, the last group ending at the last row. Else rows covered by the widest
// packets first. The rest (fewer than a full packet) by one masked full packet when that is
// available and the rest is neither a half nor a quarter packet (measured faster than a half plus a
// quarter pass); else by one half and one quarter packet, and rows still left by a quarter packet
// that ends at the last row and overlaps rows already done (they are computed again, identically).
// Fewer rows than the smallest packet use scalar rows.
ChannelMix::ChannelMix(int rows) : ChannelMix(rows, kernels::active().products) {}

ChannelMix::ChannelMix(int rows, const kernels::Products& k) : row_count(rows)
{
    plan_segments(rows, k);
    // Where the level fuses tanh into the frame-packed kernel, the frames it leaves take the plain
    // kernels and then the level's tanh; where it fuses tanh into every row kernel of the plan, the
    // same plan through those. Rows that one or two full packets cover may have a gating kernel.
    tanh_map = kernels::active_math().tanh;
    if (!packed && segments.size() == 1)
        for (int p = 0; p < 2; ++p)
            if (segments[0].kernel == k.full_rows[p] && rows == (p + 1) * k.full_size)
                gate_kernel = k.gate_rows[p];
    if (packed) {
        tanh_packed = rows < static_cast<int>(std::size(k.tanh_packed)) ? k.tanh_packed[rows] : nullptr;
        return;
    }
    for (const Segment& segment : segments) {
        const auto full = std::find(std::begin(k.full_rows), std::end(k.full_rows), segment.kernel);
        const kernels::RowKernel activated =
            full == std::end(k.full_rows) ? nullptr : k.tanh_rows[full - std::begin(k.full_rows)];
        if (!activated) {
            tanh_segments.clear();
            return;
        }
        tanh_segments.push_back({activated, segment.first_row});
    }
}

void ChannelMix::plan_segments(int rows, const kernels::Products& k)
{
    packed = rows < static_cast<int>(std::size(k.packed)) ? k.packed[rows] : nullptr;
    int r = 0;
    if (k.overlapped_rows[0] && rows > k.full_size && rows % k.full_size != 0) {
        int packets = (rows + k.full_size - 1) / k.full_size;
        for (; packets > 4; packets -= 4, r += 4 * k.full_size)
            segments.push_back({k.full_rows[3], r});
        segments.push_back({k.overlapped_rows[packets - 1], r});
        return;
    }
    while (rows - r >= k.full_size) {
        const int packets = std::min(4, (rows - r) / k.full_size);
        segments.push_back({k.full_rows[packets - 1], r});
        r += packets * k.full_size;
    }
    const int rest = rows - r;
    if (k.masked_full_rows && rest > 0 && rest != k.half_size && rest != k.quarter_size && rows >= k.quarter_size) {
        segments.push_back({k.masked_full_rows, r});
        return;
    }
    if (k.half_size < k.full_size && rows - r >= k.half_size) {
        segments.push_back({k.half_rows, r});
        r += k.half_size;
    }
    if (k.quarter_size < k.half_size && rows - r >= k.quarter_size) {
        segments.push_back({k.quarter_rows, r});
        r += k.quarter_size;
    }
    if (r < rows) {
        if (rows >= k.quarter_size)
            segments.push_back({k.quarter_rows, rows - k.quarter_size});
        else
            segments.push_back({k.scalar_rows[rows - r - 1], r});
    }
}

void ChannelMix::run(const ProductTerm* terms, int count, const float* bias, const MixEpilogue& epilogue,
                     const MatrixView& out_view, int n) const
{
    MatrixView out(out_view);
    const ConstMatrixView* addend = epilogue.addend;
    kernels::MixCall call{terms,
                          count,
                          row_count,
                          bias,
                          epilogue.scale,
                          epilogue.offset,
                          addend ? addend->data() : nullptr,
                          addend ? addend->outerStride() : 0,
                          out.data(),
                          out.outerStride(),
                          0,
                          n};
    if (epilogue.gate) {
        gate_kernel(call, 0);
        return;
    }
    if (packed) {
        call.first_frame = (epilogue.tanh ? tanh_packed : packed)(call);
        if (call.first_frame == n)
            return;
    }
    for (const Segment& segment : epilogue.tanh && !tanh_packed ? tanh_segments : segments)
        segment.kernel(call, segment.first_row);
    if (!epilogue.tanh || !tanh_packed)
        return;
    // The frames the frame-packed kernel left, activated after the plain kernels.
    if (out.outerStride() == row_count) {
        float* first = out.data() + static_cast<Eigen::Index>(call.first_frame) * row_count;
        tanh_map(first, first, row_count * (n - call.first_frame));
    } else {
        for (int t = call.first_frame; t < n; ++t)
            tanh_map(out.col(t).data(), out.col(t).data(), row_count);
    }
}

void HistoryRing::reset(int rows, int frames, int frames_back)
{
    max_frames = frames;
    lookback = frames_back;
    storage.setZero(rows, static_cast<Eigen::Index>(frames) + 2 * static_cast<Eigen::Index>(frames_back));
    write_position = frames_back;
}

MatrixView HistoryRing::slot(int n)
{
    if (storage.cols() < static_cast<Eigen::Index>(write_position) + n) {
        // The source lies at or beyond column 2 * lookback here, so it never overlaps the target.
        if (lookback > 0)
            std::copy_n(storage.data() + (static_cast<Eigen::Index>(write_position) - lookback) * storage.rows(),
                        static_cast<Eigen::Index>(lookback) * storage.rows(), storage.data());
        write_position = lookback;
    }
    const Eigen::Index rows = storage.rows();
    return MatrixView(storage.data() + static_cast<Eigen::Index>(write_position) * rows, rows, n,
                      Eigen::OuterStride<>(rows));
}

void HistoryRing::write(const ConstMatrixView& input, int n)
{
    const MatrixView target = slot(n);
    if (input.data() == target.data() && input.outerStride() == target.outerStride())
        return;
    copy_columns(input, target, n);
}

ConstMatrixView HistoryRing::window(int back, int n) const
{
    const Eigen::Index rows = storage.rows();
    return ConstMatrixView(storage.data() + (static_cast<Eigen::Index>(write_position) - back) * rows, rows, n,
                           Eigen::OuterStride<>(rows));
}

ConvShape ConvShape::dilated(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation,
                             int groups)
{
    const ConvShape shape{in_channels, out_channels, kernel_size, has_bias, dilation, groups, true};
    shape.check();
    return shape;
}

ConvShape ConvShape::pointwise(int in_channels, int out_channels, bool has_bias, int groups)
{
    const ConvShape shape{in_channels, out_channels, 1, has_bias, 1, groups, false};
    shape.check();
    return shape;
}

void ConvShape::check() const
{
    if (has_history)
        check_dilated_shape(in_channels, out_channels, kernel_size, dilation, groups);
    else
        check_channels(in_channels, out_channels, groups);
}

// kernel_size x out x in / groups values, plus the bias; the general form stores kernel_size x out
// x in floats for them.
WeightPlan ConvShape::weights() const
{
    const long long per_tap = limits::count_mul(out_channels, in_channels / groups);
    WeightPlan plan;
    plan.values = limits::count_add(limits::count_mul(kernel_size, per_tap), has_bias ? out_channels : 0);
    if (!depthwise())
        plan.zeros = limits::count_mul(kernel_size, limits::count_mul(out_channels, in_channels) - per_tap);
    return plan;
}

// The history ring holds its input rows over the block and twice the look-back; the depthwise
// form's input rows are its channels, its in and out counts alike.
long long ConvShape::floats(int frames) const
{
    const long long output = limits::count_mul(out_channels, frames);
    if (!has_history)
        return output;
    return limits::count_add(limits::count_mul(in_channels, frames + 2 * lookback()), output);
}

long long ConvShape::multiply_adds() const
{
    return limits::count_mul(kernel_size, depthwise() ? in_channels : limits::count_mul(out_channels, in_channels));
}

long long ConvShape::lookback() const
{
    return lookback_of(kernel_size, dilation);
}

void DilatedConv::configure(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation_frames,
                            int group_count)
{
    configure(ConvShape::dilated(in_channels, out_channels, kernel_size, has_bias, dilation_frames, group_count));
}

void DilatedConv::configure(const ConvShape& shape)
{
    const int in_channels = shape.in_channels, out_channels = shape.out_channels, kernel_size = shape.kernel_size;
    input_channels = in_channels;
    output_channels = out_channels;
    taps = kernel_size;
    dilation = shape.dilation;
    groups = shape.groups;
    is_depthwise = shape.depthwise();
    channels = is_depthwise ? in_channels : 0;
    if (is_depthwise) {
        weights.clear();
        depthwise_weights.assign(static_cast<std::size_t>(kernel_size), Vector::Zero(channels));
        depthwise_taps.assign(static_cast<std::size_t>(kernel_size), kernels::DepthwiseTap{nullptr, nullptr, 0});
        mix = ChannelMix();
        terms.clear();
    } else {
        depthwise_weights.clear();
        depthwise_taps.clear();
        // Each tap sized in place: assigning copies of one zero matrix would first hold a spare one.
        weights.resize(static_cast<std::size_t>(kernel_size));
        for (Matrix& tap : weights)
            tap.setZero(out_channels, in_channels);
        mix = ChannelMix(out_channels);
        terms.assign(static_cast<std::size_t>(kernel_size) + 1, ProductTerm{nullptr, 0, nullptr, 0});
    }
    if (shape.has_bias)
        bias.setZero(out_channels);
    else
        bias.resize(0);
}

void DilatedConv::load_weights(WeightCursor& cursor)
{
    if (is_depthwise) {
        for (int i = 0; i < channels; ++i)
            for (int k = 0; k < taps; ++k)
                depthwise_weights[k](i) = cursor.next();
    } else {
        const int n_out = output_channels / groups;
        const int n_in = input_channels / groups;
        for (int j = 0; j < groups; ++j)
            for (int r = j * n_out; r < (j + 1) * n_out; ++r)
                for (int c = j * n_in; c < (j + 1) * n_in; ++c)
                    for (int k = 0; k < taps; ++k)
                        weights[k](r, c) = cursor.next();
    }
    for (Eigen::Index i = 0; i < bias.size(); ++i)
        bias(i) = cursor.next();
}

void DilatedConv::reserve_frames(int frames)
{
    check_max_frames(frames);
    const long long lookback = lookback_of(taps, dilation);
    if (frames + 2 * lookback > INT_MAX)
        throw std::runtime_error("max_frames (" + std::to_string(frames) + ") is too large for this convolution");
    max_frames = frames;
    history.reset(is_depthwise ? channels : input_channels, frames, static_cast<int>(lookback));
    output_matrix.setZero(output_channels, frames);
}

void DilatedConv::run(const ConstMatrixView& input, int n)
{
    if (!is_depthwise) {
        run_into(input, n, nullptr, left_cols(output_matrix, n));
        return;
    }
    history.write(input, n);
    const Eigen::Index rows = history.storage.rows();
    for (int k = 0; k < taps; ++k)
        depthwise_taps[k] = kernels::DepthwiseTap{depthwise_weights[k].data(),
                                                  history.window((taps - 1 - k) * dilation, n).data(), rows};
    kernels::DepthwiseCall call{
        depthwise_taps.data(), taps,     true, bias.size() > 0 ? bias.data() : nullptr, output_matrix.data(),
        output_matrix.rows(),  channels, n};
    kernels::active().columns.depthwise(call);
    history.advance(n);
}

void DilatedConv::run_into(const ConstMatrixView& input, int n, const ProductTerm* extra, const MatrixView& out,
                           const MixEpilogue& epilogue)
{
    history.write(input, n);
    const Eigen::Index rows = history.storage.rows();
    for (int k = 0; k < taps; ++k)
        terms[k] =
            ProductTerm{weights[k].data(), input_channels, history.window((taps - 1 - k) * dilation, n).data(), rows};
    int count = taps;
    if (extra)
        terms[count++] = *extra;
    mix.run(terms.data(), count, bias.size() > 0 ? bias.data() : nullptr, epilogue, out, n);
    history.advance(n);
}

long long DilatedConv::weight_count() const
{
    const long long k = taps;
    const long long per_tap = is_depthwise ? static_cast<long long>(channels)
                                           : static_cast<long long>(output_channels) * input_channels / groups;
    return k * per_tap + bias.size();
}

PointwiseConv::PointwiseConv(int in_channels, int out_channels, bool with_bias, int group_count)
    : PointwiseConv(ConvShape::pointwise(in_channels, out_channels, with_bias, group_count))
{
}

PointwiseConv::PointwiseConv(const ConvShape& shape)
{
    input_channels = shape.in_channels;
    output_channels = shape.out_channels;
    groups = shape.groups;
    has_bias = shape.has_bias;
    is_depthwise = shape.depthwise();
    channels = is_depthwise ? input_channels : 0;
    if (is_depthwise) {
        depthwise_weight.setZero(channels);
    } else {
        weight.setZero(output_channels, input_channels);
        mix = ChannelMix(output_channels);
    }
    if (has_bias)
        bias.setZero(output_channels);
}

void PointwiseConv::load_weights(WeightCursor& cursor)
{
    if (is_depthwise) {
        for (int i = 0; i < channels; ++i)
            depthwise_weight(i) = cursor.next();
    } else {
        const int n_out = output_channels / groups;
        const int n_in = input_channels / groups;
        for (int j = 0; j < groups; ++j)
            for (int r = j * n_out; r < (j + 1) * n_out; ++r)
                for (int c = j * n_in; c < (j + 1) * n_in; ++c)
                    weight(r, c) = cursor.next();
    }
    if (has_bias)
        for (int i = 0; i < output_channels; ++i)
            bias(i) = cursor.next();
}

void PointwiseConv::reserve_frames(int frames)
{
    check_max_frames(frames);
    output_matrix.resize(is_depthwise ? channels : output_channels, frames);
}

void PointwiseConv::run(const ConstMatrixView& input, int n)
{
    if (!is_depthwise) {
        run_into(input, n, nullptr, left_cols(output_matrix, n));
        return;
    }
    if (n <= 0)
        return;
    const kernels::DepthwiseTap tap{depthwise_weight.data(), input.data(), input.outerStride()};
    kernels::DepthwiseCall call{
        &tap, 1, false, has_bias ? bias.data() : nullptr, output_matrix.data(), output_matrix.rows(), channels, n};
    kernels::active().columns.depthwise(call);
}

void PointwiseConv::run_into(const ConstMatrixView& input, int n, const ConstMatrixView* addend,
                             const MatrixView& out) const
{
    const ProductTerm product = term(input);
    MixEpilogue epilogue;
    epilogue.addend = addend;
    mix.run(&product, 1, has_bias ? bias.data() : nullptr, epilogue, out, n);
}

long long PointwiseConv::weight_count() const
{
    const long long per_block = is_depthwise ? static_cast<long long>(channels)
                                             : static_cast<long long>(output_channels) * input_channels / groups;
    return per_block + (has_bias ? output_channels : 0);
}

} // namespace ryk
