// Convolution blocks shared by ConvNet and WaveNet: a causal dilated convolution along time that
// keeps its own input history, and a 1x1 convolution (a per-frame channel mixer), both computed by
// a channel-mixing product kernel picked once for their output row count.
// Signals are channels x frames, column-major; a block of n frames is the first n columns.
// Nothing here allocates after reserve_frames(): run() only reads and writes sized storage.
#pragma once

#include <vector>

#include "runtime/kernels/kernels.h"
#include "runtime/limits.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"

namespace ryk {

// Element-wise steps applied to each product value p before it is stored, in this order:
// p * scale + offset (both rounded, per row), then + addend (rows x n view), then the exact tanh
// (the bits vector_tanh gives; only where the mix activates()). Null or false: step skipped.
// With `gate` (only where the mix gates(), and without the other steps), the values of rows c to 2c - 1
// of 2c gate those of rows 0 to c - 1 as GatingActivation does with Tanh and Sigmoid: rows 0 to c - 1
// are stored as tanh(p) * sigmoid(q), the others are not written.
struct MixEpilogue {
    const float* scale = nullptr;
    const float* offset = nullptr;
    const ConstMatrixView* addend = nullptr;
    bool tanh = false;
    bool gate = false;
};

// out(:, t) = epilogue(bias + sum over the terms of weight * input(:, t)) for t < n. The vector
// kernels for the row count, of the instruction-set level in use, are chosen once, at construction. Every output value
// is summed in one fixed order (bias, then the terms and their inner index in order), whatever n, so splitting a signal
// into other blocks changes no bit of the result.
class ChannelMix {
  public:
    ChannelMix() = default;
    explicit ChannelMix(int rows);
    // With another level's kernels than the active one's (tests compare levels with it).
    ChannelMix(int rows, const kernels::Products& products);

    // `out` has the kernel's rows and must not overlap any input; bias (rows values) may be null.
    void run(const ProductTerm* terms, int count, const float* bias, const MixEpilogue& epilogue, const MatrixView& out,
             int n) const;
    int rows() const { return row_count; }
    // Whether run() takes an epilogue with tanh: the level fuses it into kernels of these rows.
    bool activates() const { return tanh_packed || !tanh_segments.empty(); }
    // Whether run() takes an epilogue with gate.
    bool gates() const { return gate_kernel != nullptr; }

  private:
    struct Segment {
        kernels::RowKernel kernel;
        int first_row;
    };
    void plan_segments(int rows, const kernels::Products& products);

    std::vector<Segment> segments;
    std::vector<Segment> tanh_segments;          // the same rows through kernels that store tanh; or empty
    kernels::PackedKernel tanh_packed = nullptr; // packed with tanh fused; or null
    kernels::Map tanh_map = nullptr;             // the level's tanh, for the frames tanh_packed leaves
    kernels::RowKernel gate_kernel = nullptr;    // every row, gated; or null
    kernels::PackedKernel packed = nullptr;      // several frames per vector, where the shapes allow it
    int row_count = 0;
};

// What a block's weight stores take: the values it reads from the weight list, and the zeros that a
// grouped general form stores around them (its matrices are whole out x in; no weight stands for
// the entries outside the group blocks). Counts saturate.
struct WeightPlan {
    long long values = 0;
    long long zeros = 0;
    WeightPlan& operator+=(const WeightPlan& other)
    {
        values = limits::count_add(values, other.values);
        zeros = limits::count_add(zeros, other.zeros);
        return *this;
    }
};

// A convolution block before it exists: the shape configure() (or the PointwiseConv constructor)
// checks, and what the block then stores, sizes and computes. dilated() and pointwise() run the
// block's checks; a shape written out by hand is built only once check() has passed.
struct ConvShape {
    int in_channels = 0;
    int out_channels = 0;
    int kernel_size = 1;
    bool has_bias = false;
    int dilation = 1;
    int groups = 1;
    bool has_history = true; // a DilatedConv keeps its input's history; a PointwiseConv does not

    // Throws configure()'s messages, in its order.
    static ConvShape dilated(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation,
                             int groups);
    // Throws the PointwiseConv constructor's messages.
    static ConvShape pointwise(int in_channels, int out_channels, bool has_bias, int groups);
    // The checks of the block this shape describes, in its order.
    void check() const;

    bool depthwise() const { return in_channels == out_channels && in_channels == groups; }
    // The values load_weights() reads and the zeros stored around grouped weights.
    WeightPlan weights() const;
    // Floats that reserve_frames(frames) sizes (saturating).
    long long floats(int frames) const;
    // Multiply-adds of one frame through run(): a grouped general form multiplies its whole matrices.
    long long multiply_adds() const;
    // (kernel_size - 1) * dilation; a convolution without taps looks back over nothing.
    long long lookback() const;
};

// Past input frames of a DilatedConv, oldest on the left; rewinds by copying only `lookback` columns.
class HistoryRing {
  public:
    void reset(int rows, int max_frames, int lookback);
    // Appends the first n columns of `input`; rewinds first when they would not fit. Input that
    // already sits in slot(n) is taken where it is.
    void write(const ConstMatrixView& input, int n);
    // Where the next write of n columns puts them (rewinding first when they would not fit), so a
    // producer can store a block there in place of a copy. Valid until that write.
    MatrixView slot(int n);
    // The n columns that start `back` frames before the current block.
    ConstMatrixView window(int back, int n) const;
    void advance(int n) { write_position += n; }

    Matrix storage;
    int write_position = 0;
    int lookback = 0;
    int max_frames = 0;
};

class DilatedConv {
  public:
    DilatedConv() = default;
    // Throws the divisibility messages, and refuses channel counts < 1, groups < 1, a negative
    // kernel_size, when kernel_size > 1 a dilation < 1, and a look-back beyond
    // limits::max_lookback_frames, all before anything is sized.
    // kernel_size 0 is allowed (the output is the bias, or zero).
    void configure(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation, int groups);
    // Sizes the weight stores of a checked shape.
    void configure(const ConvShape& shape);
    void load_weights(WeightCursor& cursor);
    // Sizes history and output for blocks of up to max_frames and forgets all past input.
    void reserve_frames(int max_frames);
    // `input` has in_channels rows and at least n columns; n <= max_frames.
    void run(const ConstMatrixView& input, int n);
    void run(const Matrix& input, int n) { run(left_cols(input, n), n); }
    // Where the input of the next run() of n frames may be stored beforehand: that run then reads it
    // in place instead of copying it into the history. Valid until that run.
    MatrixView input_slot(int n) { return history.slot(n); }
    // General form only: run() whose result goes to `out` (out_channels rows, n columns) instead of
    // output(), with one further product term summed into it (may be null) and the epilogue applied
    // to the result; output() is not written.
    void run_into(const ConstMatrixView& input, int n, const ProductTerm* extra, const MatrixView& out,
                  const MixEpilogue& epilogue = {});
    // Whether run_into() takes an epilogue with tanh.
    bool activates() const { return !is_depthwise && mix.activates(); }
    // Whether run_into() takes an epilogue with gate.
    bool gates() const { return !is_depthwise && mix.gates(); }

    Matrix& output() { return output_matrix; }
    const Matrix& output() const { return output_matrix; }

    int in_channels() const { return input_channels; }
    int out_channels() const { return output_channels; }
    int kernel_size() const { return taps; }
    int get_dilation() const { return dilation; }
    // Number of values load_weights() reads.
    long long weight_count() const;

    std::vector<Matrix> weights;           // general form: one out x in matrix per tap
    std::vector<Vector> depthwise_weights; // depthwise form: one per-channel factor vector per tap
    bool is_depthwise = false;
    int channels = 0; // depthwise form only
    Vector bias;      // empty without bias
    int dilation = 1;
    int groups = 1;
    HistoryRing history;
    int max_frames = 0;

  private:
    Matrix output_matrix;
    int input_channels = 0;
    int output_channels = 0;
    int taps = 0;
    ChannelMix mix;
    std::vector<ProductTerm> terms;                    // one per tap plus a slot for run_into's extra term
    std::vector<kernels::DepthwiseTap> depthwise_taps; // depthwise form: one per tap
};

class PointwiseConv {
  public:
    PointwiseConv() = default;
    // Same checks as DilatedConv::configure.
    PointwiseConv(int in_channels, int out_channels, bool has_bias, int groups);
    // Sizes the weight stores of a checked shape.
    explicit PointwiseConv(const ConvShape& shape);
    void load_weights(WeightCursor& cursor);
    // Resizes the output only; its contents are not cleared.
    void reserve_frames(int max_frames);
    // `input` has in_channels rows and at least n columns; it may be a row range of a taller matrix.
    void run(const ConstMatrixView& input, int n);
    void run(const Matrix& input, int n) { run(left_cols(input, n), n); }
    // General form only: out = weight * input + bias (+ addend when not null), n columns, into `out`
    // instead of output(); the sum with the addend is the product's result plus the addend.
    void run_into(const ConstMatrixView& input, int n, const ConstMatrixView* addend, const MatrixView& out) const;
    // General form only: the product as a term of another block's ChannelMix (its bias is not included).
    ProductTerm term(const ConstMatrixView& input) const
    {
        return ProductTerm{weight.data(), input_channels, input.data(), input.outerStride()};
    }

    Matrix& output() { return output_matrix; }
    const Matrix& output() const { return output_matrix; }

    int in_channels() const { return input_channels; }
    int out_channels() const { return output_channels; }
    long long weight_count() const;

    Matrix weight;           // general form
    Vector depthwise_weight; // depthwise form
    bool is_depthwise = false;
    int channels = 0;
    Vector bias;
    int groups = 1;
    bool has_bias = false;

  private:
    Matrix output_matrix;
    int input_channels = 0;
    int output_channels = 0;
    ChannelMix mix;
};

} // namespace ryk
