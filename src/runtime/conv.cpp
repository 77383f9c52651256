// DilatedConv, its HistoryRing and PointwiseConv.
// configure()/the constructor check every shape before storing anything; reserve_frames() sizes all
// run-time storage, so run() only copies, multiplies into preallocated columns and adds.
#include "runtime/conv.h"

#include <climits>
#include <stdexcept>
#include <string>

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

// kernel_size x out x in / groups values, plus the bias; the shape has passed its checks.
long long weight_count_of(int in_channels, int out_channels, int kernel_size, bool has_bias, int groups)
{
    const long long per_tap = limits::count_mul(out_channels, in_channels / groups);
    return limits::count_add(limits::count_mul(kernel_size, per_tap), has_bias ? out_channels : 0);
}

void check_max_frames(int max_frames)
{
    if (max_frames < 0)
        throw std::runtime_error("max_frames (" + std::to_string(max_frames) + ") must not be negative");
}

} // namespace

void HistoryRing::reset(int rows, int frames, int frames_back)
{
    max_frames = frames;
    lookback = frames_back;
    storage.setZero(rows, static_cast<Eigen::Index>(frames) + 2 * static_cast<Eigen::Index>(frames_back));
    write_position = frames_back;
}

void HistoryRing::write(const ConstMatrixView& input, int n)
{
    if (storage.cols() < static_cast<Eigen::Index>(write_position) + n) {
        // The source lies at or beyond column 2 * lookback here, so it never overlaps the target.
        if (lookback > 0)
            storage.leftCols(lookback) = storage.middleCols(write_position - lookback, lookback);
        write_position = lookback;
    }
    storage.middleCols(write_position, n) = input.leftCols(n);
}

ConstMatrixView HistoryRing::window(int back, int n) const
{
    const Eigen::Index rows = storage.rows();
    return ConstMatrixView(storage.data() + (static_cast<Eigen::Index>(write_position) - back) * rows, rows, n,
                           Eigen::OuterStride<>(rows));
}

void DilatedConv::configure(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation_frames,
                            int group_count)
{
    check_dilated_shape(in_channels, out_channels, kernel_size, dilation_frames, group_count);

    input_channels = in_channels;
    output_channels = out_channels;
    taps = kernel_size;
    dilation = dilation_frames;
    groups = group_count;
    is_depthwise = in_channels == out_channels && in_channels == group_count;
    channels = is_depthwise ? in_channels : 0;
    if (is_depthwise) {
        weights.clear();
        depthwise_weights.assign(static_cast<std::size_t>(kernel_size), Vector::Zero(channels));
    } else {
        depthwise_weights.clear();
        weights.assign(static_cast<std::size_t>(kernel_size), Matrix::Zero(out_channels, in_channels));
    }
    if (has_bias)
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
    history.write(input, n);
    auto out = output_matrix.leftCols(n);
    out.setZero();
    for (int k = 0; k < taps; ++k) {
        const ConstMatrixView x = history.window((taps - 1 - k) * dilation, n);
        if (is_depthwise)
            out.array() += x.array().colwise() * depthwise_weights[k].array();
        else
            out.noalias() += weights[k] * x;
    }
    if (bias.size() > 0)
        out.colwise() += bias;
    history.advance(n);
}

long long DilatedConv::planned_weight_count(int in_channels, int out_channels, int kernel_size, bool has_bias,
                                            int dilation, int groups)
{
    check_dilated_shape(in_channels, out_channels, kernel_size, dilation, groups);
    return weight_count_of(in_channels, out_channels, kernel_size, has_bias, groups);
}

long long DilatedConv::weight_count() const
{
    const long long k = taps;
    const long long per_tap = is_depthwise
                                  ? static_cast<long long>(channels)
                                  : static_cast<long long>(output_channels) * input_channels / groups;
    return k * per_tap + bias.size();
}

PointwiseConv::PointwiseConv(int in_channels, int out_channels, bool with_bias, int group_count)
{
    check_channels(in_channels, out_channels, group_count);
    input_channels = in_channels;
    output_channels = out_channels;
    groups = group_count;
    has_bias = with_bias;
    is_depthwise = in_channels == out_channels && in_channels == group_count;
    channels = is_depthwise ? in_channels : 0;
    if (is_depthwise)
        depthwise_weight.setZero(channels);
    else
        weight.setZero(out_channels, in_channels);
    if (has_bias)
        bias.setZero(out_channels);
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
    auto out = output_matrix.leftCols(n);
    if (is_depthwise)
        out = input.leftCols(n).array().colwise() * depthwise_weight.array();
    else
        out.noalias() = weight * input.leftCols(n);
    if (has_bias)
        out.colwise() += bias;
}

long long PointwiseConv::planned_weight_count(int in_channels, int out_channels, bool has_bias, int groups)
{
    check_channels(in_channels, out_channels, groups);
    return weight_count_of(in_channels, out_channels, 1, has_bias, groups);
}

long long PointwiseConv::weight_count() const
{
    const long long per_block = is_depthwise ? static_cast<long long>(channels)
                                             : static_cast<long long>(output_channels) * input_channels / groups;
    return per_block + (has_bias ? output_channels : 0);
}

} // namespace ryk
