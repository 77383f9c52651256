// DilatedConv and PointwiseConv against a naive double-precision convolution, under different
// ways of splitting the signal into blocks, plus their weight layouts and shape checks.
#include "runtime/conv.h"
#include "runtime/vector_math.h"

#include <ryk/isa.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ryk {
namespace {

using ryk::test::expect_error;
using ryk::test::NoAllocationScope;

// Runs DilatedConv, PointwiseConv and ChannelMix on random data and checks them against sums
// written out in double precision, then checks kernels against one another bit for bit. For the
// convolutions a Shape sets up both sides: the object under test and reference() read the same
// flat weights, feed() sends the signal through in blocks, and expect_near() compares. The calls
// must follow the order configure, load_weights, reserve_frames, run, and output() is read before
// the next run. For ChannelMix, a MixOperands owns the memory that the product terms and epilogues
// point into, so it has to outlive each run.
struct Shape {
    int in, out, kernel, dilation, groups;
    bool bias;
};

// Builds the label for failure traces, so {3, 5, 3, 2, 1, true} reads "in 3 out 5 k 3 d 2 g 1
// bias".
std::string describe(const Shape& s)
{
    return "in " + std::to_string(s.in) + " out " + std::to_string(s.out) + " k " + std::to_string(s.kernel) + " d " +
           std::to_string(s.dilation) + " g " + std::to_string(s.groups) + (s.bias ? " bias" : "");
}

// The convolution written straight from its definition. The flat weights are decoded in the general
// order (group, output row, input column, tap), which for in = out = groups is the depthwise order too.
std::vector<std::vector<double>> reference(const Shape& s, const std::vector<float>& w,
                                           const std::vector<std::vector<double>>& x)
{
    const int n_out = s.out / s.groups, n_in = s.in / s.groups;
    // A dense table of taps, zeroed first. Weights between different groups do not occur in the
    // flat array, so those entries stay zero and the sum below needs no knowledge of groups.
    std::vector<double> taps(static_cast<std::size_t>(s.kernel) * s.out * s.in, 0.0); // [k][r][c]
    std::size_t next = 0;
    // For 4 inputs, 2 outputs and 2 groups, n_out is 1 and n_in is 2, so the second group fills
    // row 1, columns 2 and 3. The tap is the innermost loop: the first weights read are the
    // successive taps of one row and column.
    for (int j = 0; j < s.groups; ++j)
        for (int r = j * n_out; r < (j + 1) * n_out; ++r)
            for (int c = j * n_in; c < (j + 1) * n_in; ++c)
                for (int k = 0; k < s.kernel; ++k)
                    taps[(static_cast<std::size_t>(k) * s.out + r) * s.in + c] = w[next++];
    std::vector<double> bias(s.out, 0.0);
    // The bias values follow the last tap, one per output row. With 4 inputs, 2 outputs, 2 taps
    // and 2 groups the array holds 8 taps and then 2 biases.
    if (s.bias)
        for (int r = 0; r < s.out; ++r)
            bias[r] = w[next++];
    const int frames = static_cast<int>(x[0].size());
    std::vector<std::vector<double>> y(s.out, std::vector<double>(frames, 0.0));
    for (int r = 0; r < s.out; ++r)
        for (int t = 0; t < frames; ++t) {
            double sum = bias[r];
            for (int k = 0; k < s.kernel; ++k) {
                // Tap 0 is the oldest and the last tap reads the current frame. With 2 taps and
                // dilation 4, frame t takes tap 0 from t - 4 and tap 1 from t.
                const int source = t - (s.kernel - 1 - k) * s.dilation;
                // Frames before the start count as silence and add nothing, which is the state the
                // convolution must have after reserve_frames.
                if (source < 0)
                    continue;
                for (int c = 0; c < s.in; ++c)
                    sum += taps[(static_cast<std::size_t>(k) * s.out + r) * s.in + c] * x[c][source];
            }
            y[r][t] = sum;
        }
    return y;
}

std::vector<std::vector<double>> random_signal(int channels, int frames, unsigned seed)
{
    std::vector<std::vector<double>> x(channels);
    for (int c = 0; c < channels; ++c) {
        // Each channel gets its own seed, so swapped or repeated channels change the result.
        const auto values = ryk::test::random_weights(frames, seed + c, 1.0f);
        // Widening float samples to double loses nothing, so feed() can turn them back into the
        // very same floats.
        x[c].assign(values.begin(), values.end());
    }
    return x;
}

std::vector<float> load(DilatedConv& conv, const Shape& s, unsigned seed)
{
    // Takes the bias flag before the dilation, whereas Shape lists it last; a positional call in
    // Shape's order would still compile, because bool and int convert into each other.
    conv.configure(s.in, s.out, s.kernel, s.bias, s.dilation, s.groups);
    const auto weights = ryk::test::random_weights(static_cast<std::size_t>(conv.weight_count()), seed);
    WeightCursor cursor(weights, "short");
    conv.load_weights(cursor);
    // The cursor must end exactly at the end, which ties the number of values read by load_weights
    // to what weight_count promises.
    EXPECT_TRUE(cursor.at_end());
    return weights;
}

// Runs the whole signal through `conv` in blocks of the given sizes (cycled) and collects the output.
template <typename Conv>
Matrix feed(Conv& conv, const std::vector<std::vector<double>>& x, const std::vector<int>& blocks,
            std::size_t* allocations = nullptr)
{
    const int channels = static_cast<int>(x.size());
    const int frames = static_cast<int>(x[0].size());
    Matrix signal(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < frames; ++t)
            signal(c, t) = static_cast<float>(x[c][t]);
    // One input buffer as wide as the largest block serves every call, so the caller must have
    // reserved at least that many frames.
    const int largest = *std::max_element(blocks.begin(), blocks.end());
    Matrix block(channels, largest);
    Matrix result(conv.out_channels(), frames);
    std::size_t count = 0;
    for (int t = 0, b = 0; t < frames; ++b) {
        // Cycles through the sizes and cuts the last block short. With 300 frames and sizes 7, 64,
        // 13, 1, 50, two full rounds cover 270 frames, the next 7 reach 277, and the planned 64
        // becomes 23.
        const int n = std::min(blocks[b % blocks.size()], frames - t);
        // Columns from n on keep the previous block's samples, so a run that read beyond its n
        // frames would pick up stale input and miss the reference.
        block.leftCols(n) = signal.middleCols(t, n);
        {
            // The scope encloses the run alone; copying blocks in and out may allocate without
            // being counted.
            NoAllocationScope scope;
            conv.run(block, n);
            count += scope.count();
        }
        // Copied out at once, because the next run overwrites the output.
        result.middleCols(t, n) = conv.output().leftCols(n);
        t += n;
    }
    if (allocations)
        *allocations = count;
    return result;
}

void expect_near(const Matrix& got, const std::vector<std::vector<double>>& expected, double tolerance)
{
    // Checked before indexing, since expected is read by got's row numbers. A failed ASSERT
    // returns from this helper only; the calling test continues.
    ASSERT_EQ(got.rows(), static_cast<Eigen::Index>(expected.size()));
    for (Eigen::Index r = 0; r < got.rows(); ++r)
        for (Eigen::Index t = 0; t < got.cols(); ++t)
            ASSERT_NEAR(got(r, t), expected[r][t], tolerance) << "row " << r << " frame " << t;
}

// Besides ordinary and grouped shapes, the rows cover the depthwise form (inputs, outputs and
// groups all equal), a convolution with no taps, and dilation 0, which is accepted when there is a
// single tap. The 6 taps at dilation 7 look back 5 * 7 = 35 frames, further than many of the
// blocks are long.
const Shape dilated_shapes[] = {
    {1, 1, 2, 4, 1, false}, {3, 5, 3, 2, 1, true},  {4, 2, 2, 1, 2, true}, {4, 4, 3, 2, 4, true},
    {6, 6, 2, 3, 3, false}, {2, 3, 1, 1, 1, true},  {2, 2, 0, 1, 1, true}, {16, 16, 3, 8, 1, true},
    {8, 8, 6, 7, 8, false}, {1, 1, 1, 0, 1, false},
};

// Full blocks, single frames, and an uneven mix that moves the block edges about. No size exceeds
// the 64 frames that the test reserves.
const std::vector<std::vector<int>> block_plans = {{64}, {1}, {7, 64, 13, 1, 50}};

TEST(DilatedConvTest, MatchesReferenceWhateverTheBlocks)
{
    const int frames = 300;
    for (const Shape& s : dilated_shapes) {
        SCOPED_TRACE(describe(s));
        DilatedConv conv;
        const auto weights = load(conv, s, 11);
        const auto x = random_signal(s.in, frames, 3);
        const auto expected = reference(s, weights, x);
        for (const auto& plan : block_plans) {
            SCOPED_TRACE("first block " + std::to_string(plan[0]));
            // Reserving again before each plan clears the history. Without it, a second pass would
            // begin with the end of the first signal instead of silence and its first frames would
            // differ from the reference.
            conv.reserve_frames(64);
            std::size_t allocations = 0;
            expect_near(feed(conv, x, plan, &allocations), expected, 1e-5);
            if (NoAllocationScope::available()) {
                EXPECT_EQ(allocations, 0u);
            }
        }

        // Every output value is summed in the same order whatever the block it falls in.
        conv.reserve_frames(64);
        const Matrix in_blocks = feed(conv, x, {64});
        // The whole signal goes through as one block of 300 frames, more than the 64 reserved
        // before, so room must be made first.
        conv.reserve_frames(frames);
        const Matrix whole = feed(conv, x, {frames});
        EXPECT_EQ(in_blocks, whole);
    }
}

TEST(DilatedConvTest, TwoTapsFourApart)
{
    DilatedConv conv;
    conv.configure(1, 1, 2, false, 4, 1);
    // The older tap comes first: 0.5 weighs the sample four frames back and 2.0 the current one.
    // At t = 4 the result is 0.5 * 1 + 2 * 5 = 10.5, and these small values are exact in float.
    const std::vector<float> weights = {0.5f, 2.0f};
    WeightCursor cursor(weights, "short");
    conv.load_weights(cursor);
    conv.reserve_frames(16);
    Matrix x(1, 10);
    for (int t = 0; t < 10; ++t)
        x(0, t) = static_cast<float>(t + 1);
    conv.run(x, 10);
    for (int t = 0; t < 10; ++t) {
        const float past = t >= 4 ? x(0, t - 4) : 0.0f;
        EXPECT_EQ(conv.output()(0, t), 0.5f * past + 2.0f * x(0, t)) << t;
    }
}

TEST(DilatedConvTest, GroupsKeepZerosOutsideTheirBlocks)
{
    for (const bool bias : {false, true}) {
        DilatedConv conv;
        // With 2 groups, output row 0 may read inputs 0 and 1 and row 1 inputs 2 and 3. That
        // leaves 4 * 2 / 2 = 4 weights per tap, 12 for three taps.
        const Shape s{4, 2, 3, 1, 2, bias};
        load(conv, s, 5);
        EXPECT_EQ(conv.weight_count(), 4 * 3 + (bias ? 2 : 0));
        EXPECT_FALSE(conv.is_depthwise);
        EXPECT_EQ(conv.bias.size(), bias ? 2 : 0);
        // One matrix is stored per tap. The matrices are dense, so the entries that cross groups
        // must hold explicit zeros or the product would mix the groups.
        ASSERT_EQ(conv.weights.size(), 3u);
        for (const Matrix& w : conv.weights) {
            EXPECT_EQ(w(0, 2), 0.0f);
            EXPECT_EQ(w(0, 3), 0.0f);
            EXPECT_EQ(w(1, 0), 0.0f);
            EXPECT_EQ(w(1, 1), 0.0f);
            // Entries inside the groups are random and expected to be non-zero, so a loader that
            // left the matrices empty would not pass on the zero checks alone.
            EXPECT_NE(w(0, 0), 0.0f);
            EXPECT_NE(w(1, 3), 0.0f);
        }
    }
}

TEST(DilatedConvTest, ChoosesTheDepthwiseFormWhenEveryGroupIsOneChannel)
{
    struct FormCase {
        Shape shape;
        bool depthwise;
        long long count;
    };
    // In the dense form the count is taps * in * out / groups plus the bias, so 3 * 4 * 4 / 2 + 4
    // = 28 for two groups. A 1-to-1 convolution counts as depthwise, but with no taps the form is
    // the dense one and only the bias values remain.
    const FormCase cases[] = {
        {{4, 4, 3, 1, 4, true}, true, 3 * 4 + 4}, {{4, 4, 3, 1, 4, false}, true, 3 * 4},
        {{1, 1, 2, 1, 1, false}, true, 2},        {{4, 4, 3, 1, 2, true}, false, 3 * 4 * 4 / 2 + 4},
        {{2, 2, 0, 1, 1, true}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.shape));
        DilatedConv conv;
        conv.configure(c.shape.in, c.shape.out, c.shape.kernel, c.shape.bias, c.shape.dilation, c.shape.groups);
        EXPECT_EQ(conv.is_depthwise, c.depthwise);
        // The channels field is set in the depthwise form and is 0 in the dense one.
        EXPECT_EQ(conv.channels, c.depthwise ? c.shape.in : 0);
        EXPECT_EQ(conv.weight_count(), c.count);
        // Just one of the two stores is filled, with one entry per tap; the other must be empty.
        EXPECT_EQ(conv.weights.size(), c.depthwise ? 0u : static_cast<std::size_t>(c.shape.kernel));
        EXPECT_EQ(conv.depthwise_weights.size(), c.depthwise ? static_cast<std::size_t>(c.shape.kernel) : 0u);
    }

    // Reconfiguring switches the form and empties the other store.
    DilatedConv conv;
    conv.configure(4, 4, 3, true, 1, 4);
    conv.configure(4, 4, 2, false, 1, 1);
    EXPECT_TRUE(conv.depthwise_weights.empty());
    EXPECT_EQ(conv.weights.size(), 2u);
    EXPECT_EQ(conv.bias.size(), 0);
}

TEST(DilatedConvTest, SecondReserveRestartsFromSilence)
{
    const Shape s{2, 3, 3, 2, 1, true};
    DilatedConv conv;
    const auto weights = load(conv, s, 9);
    conv.reserve_frames(32);
    feed(conv, random_signal(2, 50, 1), {32}); // history now full of this signal
    // Three taps at dilation 2 look back 4 frames, so if this call kept the old history the first
    // 4 outputs would mix in the previous signal.
    conv.reserve_frames(32);
    const auto x = random_signal(2, 40, 2);
    expect_near(feed(conv, x, {32}), reference(s, weights, x), 1e-5);
}

TEST(DilatedConvTest, SingleTapRewindsToTheStartOfAnExactRing)
{
    const Shape s{2, 2, 1, 1, 1, true};
    DilatedConv conv;
    const auto weights = load(conv, s, 4);
    conv.reserve_frames(8);
    // A single tap needs no past frames, so the storage is exactly the 8 reserved columns with no
    // slack before or after the block.
    EXPECT_EQ(conv.history.storage.cols(), 8);
    EXPECT_EQ(conv.history.write_position, 0);
    const auto x = random_signal(2, 40, 6);
    const auto expected = reference(s, weights, x);
    Matrix block(2, 8);
    for (int t = 0; t < 40; t += 8) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 8; ++i)
                block(c, i) = static_cast<float>(x[c][t + i]);
        conv.run(block, 8);
        // Each block fills the storage to its end, and the position is 8 after every run instead
        // of growing. The write position must therefore go back to 0 before the next block is
        // stored, or it would run past the last column.
        EXPECT_EQ(conv.history.write_position, 8);
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 8; ++i)
                EXPECT_NEAR(conv.output()(r, i), expected[r][t + i], 1e-6);
    }
}

enum class Block { DILATED, POINTWISE };
struct ShapeErrorCase {
    Shape shape;
    const char* message; // nullptr: accepted
};
// The order of the checks shows in the messages: with 3 inputs, 5 outputs and 2 groups both counts
// fail to divide, and the input count is reported. With 3 taps and a dilation of 2000000000 the
// reach is 4000000000 frames, beyond a 32-bit int, so the limit must be tested without
// overflowing. Dilation 0 is accepted for one tap or none, where no spacing is used.
const ShapeErrorCase shape_error_cases[] = {
    {{3, 4, 2, 1, 2, false}, "in_channels (3) must be divisible by numGroups (2)"},
    {{3, 5, 2, 1, 2, false}, "in_channels (3) must be divisible by numGroups (2)"},
    {{8, 6, 2, 1, 4, false}, "out_channels (6) must be divisible by numGroups (4)"},
    {{4, 4, 2, 1, 0, false}, "numGroups (0) must be at least 1"},
    {{4, 4, 2, 1, -2, false}, "numGroups (-2) must be at least 1"},
    {{0, 4, 2, 1, 1, false}, "in_channels (0) must be at least 1"},
    {{4, -1, 2, 1, 1, false}, "out_channels (-1) must be at least 1"},
    {{4, 4, -1, 1, 1, false}, "kernel_size (-1) must not be negative"},
    {{4, 4, 2, 0, 1, false}, "dilation (0) must be at least 1"},
    {{4, 4, 3, -2, 1, false}, "dilation (-2) must be at least 1"},
    {{1, 1, 3, 2000000000, 1, false},
     "kernel_size (3) and dilation (2000000000) reach too far back (more than 1048576 frames)"},
    {{4, 4, 1, 0, 1, false}, nullptr},
    {{4, 4, 0, 0, 1, true}, nullptr},
};

TEST(ConvShapes, RefusedBeforeAnythingIsSized)
{
    for (const auto& c : shape_error_cases) {
        SCOPED_TRACE(describe(c.shape));
        DilatedConv conv;
        // Starts from a working configuration, so the checks after a refusal can tell an untouched
        // object from one that was half reconfigured.
        conv.configure(2, 2, 2, true, 1, 1);
        auto configure = [&] {
            conv.configure(c.shape.in, c.shape.out, c.shape.kernel, c.shape.bias, c.shape.dilation, c.shape.groups);
        };
        if (!c.message) {
            configure();
            continue;
        }
        expect_error<std::runtime_error>(configure, c.message);
        // After the exception the old sizes must all be in place: 2 inputs, 2 tap matrices with 2
        // rows, and 2 bias values.
        EXPECT_EQ(conv.in_channels(), 2);
        EXPECT_EQ(conv.weights.size(), 2u);
        EXPECT_EQ(conv.weights[0].rows(), 2);
        EXPECT_EQ(conv.bias.size(), 2);

        const std::string message = c.message;
        // PointwiseConv takes neither a kernel size nor a dilation, so rows about those are left
        // out; for the others it must give the same message as DilatedConv.
        if (message.find("kernel_size") == std::string::npos && message.find("dilation") == std::string::npos)
            expect_error<std::runtime_error>(
                [&] { PointwiseConv(c.shape.in, c.shape.out, c.shape.bias, c.shape.groups); }, message);
    }
    DilatedConv conv;
    conv.configure(1, 1, 2, false, 1, 1);
    expect_error<std::runtime_error>([&] { conv.reserve_frames(-1); }, "max_frames (-1) must not be negative");
    PointwiseConv pointwise(1, 1, false, 1);
    expect_error<std::runtime_error>([&] { pointwise.reserve_frames(-1); }, "max_frames (-1) must not be negative");
}

TEST(DilatedConvTest, NoTapsGiveTheBias)
{
    DilatedConv conv;
    conv.configure(2, 3, 0, true, 1, 1);
    // With no taps, the three bias values are the entire weight array, and the cursor must reach
    // its end after them.
    const std::vector<float> bias = {1.0f, -2.0f, 0.5f};
    WeightCursor cursor(bias, "short");
    conv.load_weights(cursor);
    EXPECT_TRUE(cursor.at_end());
    conv.reserve_frames(4);
    // The input is a constant 3, so anything read from it would move the output away from the
    // bias.
    conv.run(Matrix::Constant(2, 4, 3.0f), 4);
    for (int t = 0; t < 4; ++t)
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(conv.output()(r, t), bias[r]);
}

// Kernel and dilation are 1 throughout, so reference() and random_signal() serve here unchanged.
const Shape pointwise_shapes[] = {
    {3, 5, 1, 1, 1, true},  {4, 2, 1, 1, 2, false}, {4, 4, 1, 1, 4, true},
    {1, 1, 1, 1, 1, false}, {6, 6, 1, 1, 3, true},  {16, 16, 1, 1, 1, true},
};

TEST(PointwiseConvTest, MatchesReferenceOnRowRangesOfTallerMatrices)
{
    const int frames = 70;
    for (const Shape& s : pointwise_shapes) {
        SCOPED_TRACE(describe(s));
        PointwiseConv conv(s.in, s.out, s.bias, s.groups);
        // The depthwise form needs inputs, outputs and groups to be equal, as with 4, 4, 4 or 1,
        // 1, 1; 6 channels in 3 groups stay dense.
        EXPECT_EQ(conv.is_depthwise, s.in == s.out && s.in == s.groups);
        EXPECT_EQ(conv.bias.size(), s.bias ? s.out : 0);
        const auto weights = ryk::test::random_weights(static_cast<std::size_t>(conv.weight_count()), 21);
        WeightCursor cursor(weights, "short");
        conv.load_weights(cursor);
        EXPECT_TRUE(cursor.at_end());
        if (!conv.is_depthwise) {
            EXPECT_EQ(conv.weight_count(), static_cast<long long>(s.in) * s.out / s.groups + (s.bias ? s.out : 0));
        }

        const auto x = random_signal(s.in, frames, 8);
        const auto expected = reference(s, weights, x);
        conv.reserve_frames(64);
        std::size_t allocations = 0;
        // 70 frames go through as 64, 3 and 3, the last one cut from a planned 64.
        expect_near(feed(conv, x, {64, 3}, &allocations), expected, 1e-5);
        if (NoAllocationScope::available()) {
            EXPECT_EQ(allocations, 0u);
        }

        // The same input as rows [2, 2 + in) of a taller matrix.
        Matrix tall = Matrix::Constant(s.in + 3, frames, 1e6f);
        // The rows around the signal hold 1e6, so reading even one row too high or too low throws
        // the result far outside the tolerance.
        for (int c = 0; c < s.in; ++c)
            for (int t = 0; t < frames; ++t)
                tall(c + 2, t) = static_cast<float>(x[c][t]);
        // The full 70 frames now arrive in one call, more than the 64 reserved above.
        conv.reserve_frames(frames);
        conv.run(row_range(tall, 2, s.in, frames), frames);
        expect_near(conv.output().leftCols(frames), expected, 1e-5);
    }
}

// Row counts that exercise every kernel plan: whole, half and quarter packets, a masked or an
// overlapping last packet, scalar rows, and several segments.
const int mix_rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 20, 24, 28, 31, 32, 33, 40, 48, 64, 65, 70};

struct MixCase {
    bool bias;
    bool affine;
    bool addend;
};
// Affine and addend are not combined, and both appear together with a bias. The two epilogues that
// take operands are thus tested one at a time.
const MixCase mix_cases[] = {{false, false, false}, {true, false, false}, {true, true, false}, {true, false, true}};

// One term's input: `inner` rows starting at row `first` of a random matrix with `stride` rows.
struct TermShape {
    int inner;
    int stride;
    // The rows used are first to first + inner - 1, so first + inner must not exceed stride. {3,
    // 5, 1} takes rows 1 to 3 of a matrix with 5 rows.
    int first;
};

// Random operands of a product: the terms' inputs and weights, bias, affine epilogue and addend
// (with `padded`, a row range of a taller matrix).
struct MixOperands {
    // The view and the product terms point into this object's own matrices. It must stay alive
    // while they are used and must not be copied, since a copy's pointers would still lead to the
    // original's storage.
    MixOperands(int rows, const std::vector<TermShape>& shapes, int frames, bool padded)
        : pad(padded ? 2 : 0), bias(Vector::Random(rows)), scale(Vector::Random(rows)), offset(Vector::Random(rows)),
          addend(Matrix::Random(rows + pad, frames)), addend_view(row_range(addend, pad, rows, frames))
    {
        for (const TermShape& shape : shapes) {
            inputs.push_back(Matrix::Random(shape.stride, frames));
            weights.push_back(Matrix::Random(rows, shape.inner));
        }
        // The pointers are taken in a second loop, once both vectors have reached their final
        // size, so that no later push_back can move the matrices they refer to.
        for (std::size_t k = 0; k < shapes.size(); ++k)
            terms.push_back({weights[k].data(), shapes[k].inner, inputs[k].data() + shapes[k].first, shapes[k].stride});
    }
    // The result holds pointers into this object and is valid only as long as the object lives.
    // Scale and offset are set together; whatever a case does not ask for keeps MixEpilogue's
    // default.
    MixEpilogue epilogue(const MixCase& c) const
    {
        MixEpilogue e;
        if (c.affine) {
            e.scale = scale.data();
            e.offset = offset.data();
        }
        if (c.addend)
            e.addend = &addend_view;
        return e;
    }
    // A null pointer stands for no bias, as ChannelMix::run takes it.
    const float* bias_of(const MixCase& c) const { return c.bias ? bias.data() : nullptr; }

    // Number of extra rows above the addend's view. Declared first because members are initialised
    // in declaration order and the addend's size depends on it.
    int pad;
    std::vector<Matrix> inputs, weights;
    std::vector<ProductTerm> terms;
    Vector bias, scale, offset;
    // Must stay declared before addend_view, which is built from it during initialisation.
    const Matrix addend;
    ConstMatrixView addend_view;
};

// The terms plus the epilogue against the sum written out in double precision. With `padded`
// the output and the addend are row ranges of taller matrices, whose other rows and later
// columns must stay untouched; without, they are whole columns. Computing the frames in two
// calls split at an odd frame gives the same bits.
void check_mix(int rows, const std::vector<TermShape>& shapes, bool padded)
{
    // An odd number of frames, so kernels that take several frames at once are left with a smaller
    // group at the end.
    const int frames = 37;
    const MixOperands operands(rows, shapes, frames, padded);
    const std::vector<ProductTerm>& terms = operands.terms;
    const std::vector<Matrix>& inputs = operands.inputs;
    const std::vector<Matrix>& weights = operands.weights;
    const Vector &bias = operands.bias, &scale = operands.scale, &offset = operands.offset;
    const ConstMatrixView& addend_view = operands.addend_view;
    const ChannelMix mix(rows);
    EXPECT_EQ(mix.rows(), rows);
    const int count = static_cast<int>(terms.size());
    for (const MixCase& c : mix_cases) {
        SCOPED_TRACE(std::string(c.bias ? " bias" : "") + (c.affine ? " affine" : "") + (c.addend ? " addend" : ""));
        const MixEpilogue epilogue = operands.epilogue(c);
        const int top = padded ? 1 : 0;
        // A padded output has one row above the result and three below it. These and the two extra
        // columns on the right hold 7, which shows any store outside the requested range.
        const int height = rows + (padded ? 4 : 0);
        Matrix out = Matrix::Constant(height, frames + 2, 7.0f); // rows top .. top + rows - 1, frames 0 .. frames - 1
        std::size_t allocations = 0;
        {
            NoAllocationScope scope;
            mix.run(terms.data(), count, c.bias ? bias.data() : nullptr, epilogue, row_range(out, top, rows, frames),
                    frames);
            allocations = scope.count();
        }
        if (NoAllocationScope::available()) {
            EXPECT_EQ(allocations, 0u);
        }
        for (int t = 0; t < frames + 2; ++t)
            for (int r = 0; r < height; ++r) {
                if (r < top || r >= top + rows || t >= frames) {
                    ASSERT_EQ(out(r, t), 7.0f) << "row " << r << " frame " << t << " was written";
                    continue;
                }
                const int o = r - top;
                // Adds up the absolute values beside the sum. Rounding error grows with the size
                // of the terms, not with the result, which may be close to zero after
                // cancellation.
                double sum = c.bias ? bias(o) : 0.0, magnitude = std::fabs(sum);
                for (std::size_t k = 0; k < shapes.size(); ++k)
                    for (int i = 0; i < shapes[k].inner; ++i) {
                        // Widened to double before the multiplication, so the product of two
                        // floats is exact in the reference.
                        const double product =
                            static_cast<double>(weights[k](o, i)) * inputs[k](shapes[k].first + i, t);
                        sum += product;
                        magnitude += std::fabs(product);
                    }
                if (c.affine) {
                    sum = sum * scale(o) + offset(o);
                    // Scaling stretches the error already gathered, so the magnitude goes through
                    // the same affine step with absolute values.
                    magnitude = magnitude * std::fabs(scale(o)) + std::fabs(offset(o));
                }
                if (c.addend) {
                    sum += addend_view(o, t);
                    magnitude += std::fabs(addend_view(o, t));
                }
                // The tolerance follows the magnitude: terms adding up to 9 in absolute value
                // allow an error of 2e-6 * 10 = 2e-5.
                ASSERT_NEAR(out(r, t), sum, 2e-6 * (1.0 + magnitude)) << "row " << r << " frame " << t;
            }

        Matrix split = Matrix::Constant(height, frames + 2, 7.0f);
        const int first = 5;
        mix.run(terms.data(), count, c.bias ? bias.data() : nullptr, epilogue, row_range(split, top, rows, first),
                first);
        std::vector<ProductTerm> later = terms;
        // Input frames lie stride floats apart, not inner, so skipping 5 frames of the {3, 5, 1}
        // term moves the pointer by 25. The weights are the same for every frame and stay where
        // they are.
        for (ProductTerm& term : later)
            term.input += first * term.stride;
        const ConstMatrixView later_addend(addend_view.data() + first * addend_view.outerStride(), rows, frames - first,
                                           Eigen::OuterStride<>(addend_view.outerStride()));
        // Bias, scale and offset have one value per row and serve any frame, so they carry over.
        // The addend has one column per frame and needs a view that starts 5 columns further on.
        MixEpilogue later_epilogue = epilogue;
        if (c.addend)
            later_epilogue.addend = &later_addend;
        // Builds the output view by hand: top rows down and 5 whole columns on, with the full
        // height as the stride. The remaining 32 frames end in the same column as in the single
        // call.
        mix.run(later.data(), count, c.bias ? bias.data() : nullptr, later_epilogue,
                MatrixView(split.data() + top + first * split.rows(), rows, frames - first,
                           Eigen::OuterStride<>(split.rows())),
                frames - first);
        // Compares the full matrices, so the border values of 7 are checked for the split calls as
        // well.
        EXPECT_EQ(split, out);
    }
}

TEST(ChannelMixTest, MatchesReferenceForEveryRowCount)
{
    for (const int rows : mix_rows) {
        SCOPED_TRACE("rows " + std::to_string(rows));
        // Three kinds of input at once: a term that uses its whole columns, one that reads a row
        // range of taller columns, and one with a single row.
        check_mix(rows, {{16, 16, 0}, {3, 5, 1}, {1, 1, 0}}, true);
    }
}

// Few rows with short input columns: the shapes for which several frames share one vector.
struct FewCase {
    int rows;
    std::vector<TermShape> shapes;
};
// Strides equal to inner give tightly packed input columns. Others, such as 9 for 8 rows or 11 for
// 8, leave a gap between frames that a kernel loading several frames at once has to skip.
const FewCase few_cases[] = {
    {8, {{8, 8, 0}, {8, 8, 0}, {1, 1, 0}}},
    {8, {{6, 8, 1}, {3, 3, 0}}},
    {8, {{8, 9, 0}}},
    {4, {{4, 4, 0}, {4, 4, 0}, {1, 1, 0}}},
    {4, {{3, 4, 1}, {2, 2, 0}}},
    {4, {{4, 5, 0}}},
    {2, {{2, 2, 0}, {1, 1, 0}}},
    {2, {{1, 2, 1}}},
    {2, {{3, 3, 0}}},
    {1, {{1, 1, 0}}},
    {3, {{3, 3, 0}}},
    {3, {{3, 3, 0}, {1, 1, 0}}},
    {6, {{6, 6, 0}, {6, 6, 0}, {1, 1, 0}}},
    {6, {{5, 6, 1}}},
    {6, {{8, 11, 0}}},
    {5, {{5, 5, 0}}},
    {7, {{7, 7, 0}, {2, 2, 0}}},
};

TEST(ChannelMixTest, FewRowsWithShortColumns)
{
    for (const FewCase& c : few_cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + ", first stride " + std::to_string(c.shapes[0].stride));
        // Both output layouts are needed, because whole columns and row ranges of taller columns
        // can lead to different kernels.
        check_mix(c.rows, c.shapes, false);
        check_mix(c.rows, c.shapes, true);
    }
}

#if defined(__x86_64__)
// The bits of every epilogue case for `frames` frames, computed with `products`; the output is whole
// columns (where the frame-packed kernels run) or, with `padded`, a row range of taller columns.
std::vector<Matrix> mix_bits(const kernels::Products& products, int rows, const std::vector<TermShape>& shapes,
                             int frames, bool padded)
{
    // Eigen's Random draws from std::rand by default, so the fixed seed must come before the
    // operands are built. Any other use of rand in between would give the two levels different
    // numbers.
    std::srand(7); // the same operands for every level
    const MixOperands operands(rows, shapes, frames, padded);
    // Passing the table explicitly picks the kernels of that level, whatever level the suite is
    // running at.
    const ChannelMix mix(rows, products);
    std::vector<Matrix> outputs;
    for (const MixCase& c : mix_cases) {
        // Starts at zero, so the padding rows hold the same bytes for both levels and the caller
        // can compare whole matrices.
        Matrix out = Matrix::Zero(rows + operands.pad, frames);
        mix.run(operands.terms.data(), static_cast<int>(operands.terms.size()), operands.bias_of(c),
                operands.epilogue(c), row_range(out, operands.pad, rows, frames), frames);
        outputs.push_back(out);
    }
    return outputs;
}

// Every level with fused multiply-adds sums each value in one order, whichever of its kernels
// (row packets of 8 or 16, masked, frame-packed, a last smaller group of frames) computes it.
TEST(ChannelMixTest, LevelsWithFusedMultiplyAddsGiveTheSameBits)
{
    // Calling a level's kernels on a processor without its instructions would crash, so both
    // levels must be usable before either table is used.
    if (!isa_level_usable(IsaLevel::AVX2) || !isa_level_usable(IsaLevel::AVX512))
        GTEST_SKIP() << "needs AVX2 and AVX-512";
    std::vector<FewCase> cases(std::begin(few_cases), std::end(few_cases));
    for (const int rows : mix_rows)
        cases.push_back({rows, {{16, 16, 0}, {3, 5, 1}, {1, 1, 0}}});
    // Adds shapes that the tables above lack: four terms in one product, and 12 rows with a last
    // term that reads rows 8 to 11 of a 12-row input.
    cases.push_back({16, {{16, 16, 0}, {16, 16, 0}, {16, 16, 0}, {8, 8, 0}}});
    cases.push_back({12, {{12, 12, 0}, {12, 12, 0}, {4, 12, 8}}});
    for (const FewCase& c : cases)
        for (const int frames : {64, 37, 3})
            for (const bool padded : {false, true}) {
                SCOPED_TRACE("rows " + std::to_string(c.rows) + ", first stride " + std::to_string(c.shapes[0].stride) +
                             ", frames " + std::to_string(frames) + (padded ? ", padded" : ""));
                const std::vector<Matrix> avx2 =
                    mix_bits(kernels::avx2::table.products, c.rows, c.shapes, frames, padded);
                const std::vector<Matrix> avx512 =
                    mix_bits(kernels::avx512::table.products, c.rows, c.shapes, frames, padded);
                for (std::size_t i = 0; i < avx2.size(); ++i)
                    ASSERT_EQ(0, std::memcmp(avx2[i].data(), avx512[i].data(), sizeof(float) * avx2[i].size()))
                        << "epilogue case " << i;
            }
}

// The kernels that store tanh give each value the bits of the plain kernels' value through the
// level's tanh, whichever kernel computes it (row packets, frame-packed, the frames those leave).
// Loud weights take the values beyond tanh's common range.
TEST(ChannelMixTest, FusedTanhGivesTheBitsOfTanhAfterTheProduct)
{
    if (!isa_level_usable(IsaLevel::AVX2) || !isa_level_usable(IsaLevel::AVX512))
        GTEST_SKIP() << "needs AVX2 and AVX-512";
    const std::pair<IsaLevel, const kernels::Products*> levels[] = {
        {IsaLevel::AVX2, &kernels::avx2::table.products}, {IsaLevel::AVX512, &kernels::avx512::table.products}};
    // AVX-512 fuses the standard model's two widths and a wider one (AVX2 was measured no faster fused).
    for (const int rows : {8, 16, 32})
        EXPECT_TRUE(ChannelMix(rows, kernels::avx512::table.products).activates()) << "rows " << rows;
    std::vector<FewCase> cases(std::begin(few_cases), std::end(few_cases));
    for (const int rows : mix_rows)
        cases.push_back({rows, {{16, 16, 0}, {3, 5, 1}, {1, 1, 0}}});
    for (const auto& [level, products] : levels)
        for (const FewCase& c : cases) {
            // Not every width has a kernel that stores tanh at each level, so the others are
            // skipped. The loop above requires it for 8, 16 and 32 rows with AVX-512, which keeps
            // this test from passing with nothing compared.
            const ChannelMix mix(c.rows, *products);
            if (!mix.activates())
                continue;
            for (const int frames : {64, 37, 3})
                for (const bool padded : {false, true})
                    for (const float loudness : {1.0f, 6.0f}) {
                        SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + ", rows " +
                                     std::to_string(c.rows) + ", first stride " + std::to_string(c.shapes[0].stride) +
                                     ", frames " + std::to_string(frames) + (padded ? ", padded" : "") +
                                     (loudness > 1.0f ? ", loud" : ""));
                        MixOperands operands(c.rows, c.shapes, frames, padded);
                        // Scales the first term's weights in place. The storage does not move, so
                        // the pointers already held in terms see the louder values.
                        operands.weights[0] *= loudness;
                        for (const MixCase& mc : mix_cases) {
                            MixEpilogue epilogue = operands.epilogue(mc);
                            Matrix plain = Matrix::Zero(c.rows + operands.pad, frames);
                            mix.run(operands.terms.data(), static_cast<int>(operands.terms.size()),
                                    operands.bias_of(mc), epilogue, row_range(plain, operands.pad, c.rows, frames),
                                    frames);
                            // Applies tanh column by column to the result rows, leaving the
                            // padding alone. The level is passed so that the tanh matches the
                            // kernels under test and not the level in use.
                            for (int t = 0; t < frames; ++t)
                                vector_tanh(&plain(operands.pad, t), &plain(operands.pad, t), c.rows, level);
                            // Set after the plain run, so one epilogue serves both calls and they
                            // differ in nothing but the tanh.
                            epilogue.tanh = true;
                            Matrix fused = Matrix::Zero(c.rows + operands.pad, frames);
                            mix.run(operands.terms.data(), static_cast<int>(operands.terms.size()),
                                    operands.bias_of(mc), epilogue, row_range(fused, operands.pad, c.rows, frames),
                                    frames);
                            // Compares bytes, which also tells -0.0 from 0.0. The padding rows are
                            // zero in both matrices, so a stray write there fails too.
                            ASSERT_EQ(0, std::memcmp(plain.data(), fused.data(), sizeof(float) * plain.size()))
                                << "bias " << mc.bias << ", affine " << mc.affine << ", addend " << mc.addend;
                        }
                    }
        }
}

// The gating kernels store over the signal rows what the gating block's passes give (the exact tanh
// of the signal times the sigmoid of the gate) and leave the gate rows alone: 2 x 8 rows (halves of
// one packet) and 2 x 16 (two packets), each frame count reaching the smaller last groups.
TEST(ChannelMixTest, FusedGateGivesTheBitsOfTheGatingPasses)
{
    if (!isa_level_usable(IsaLevel::AVX512))
        GTEST_SKIP() << "needs AVX-512";
    for (const int c : {8, 16}) {
        // The upper c rows carry the signal and the lower c rows the gate, so 8 channels need a
        // product of 16 rows.
        const int rows = 2 * c;
        const ChannelMix mix(rows, kernels::avx512::table.products);
        // Asserted instead of skipped, so losing the gating kernel for either width is a failure,
        // not a test that quietly does less.
        ASSERT_TRUE(mix.gates()) << "rows " << rows;
        for (const int frames : {64, 37, 3, 1})
            for (const bool padded : {false, true})
                for (const float loudness : {1.0f, 6.0f})
                    for (const bool bias : {false, true}) {
                        SCOPED_TRACE("rows " + std::to_string(rows) + ", frames " + std::to_string(frames) +
                                     (padded ? ", padded" : "") + (loudness > 1.0f ? ", loud" : "") +
                                     (bias ? ", bias" : ""));
                        MixOperands operands(rows, {{16, 16, 0}, {3, 5, 1}, {1, 1, 0}}, frames, padded);
                        operands.weights[0] *= loudness;
                        const MixCase mc{bias, false, false};
                        const int count = static_cast<int>(operands.terms.size());
                        // Filled with 7 because only the signal rows are overwritten below. The
                        // padding and the gate rows keep 7, which is how the comparison checks
                        // that the fused kernel leaves them alone.
                        Matrix expected = Matrix::Constant(rows + operands.pad, frames, 7.0f);
                        Matrix plain = Matrix::Zero(rows, frames);
                        mix.run(operands.terms.data(), count, operands.bias_of(mc), {}, left_cols(plain, frames),
                                frames);
                        for (int t = 0; t < frames; ++t) {
                            // Copies the two halves of the column into separate vectors, so each
                            // can go through its own function in place before they are multiplied.
                            Vector signal = plain.col(t).head(c), gate = plain.col(t).tail(c);
                            vector_tanh(signal.data(), signal.data(), c, IsaLevel::AVX512);
                            vector_sigmoid(gate.data(), gate.data(), c, IsaLevel::AVX512);
                            for (int r = 0; r < c; ++r)
                                expected(operands.pad + r, t) = signal(r) * gate(r);
                        }
                        MixEpilogue epilogue;
                        epilogue.gate = true;
                        // Needs the same filler as expected, since the rows that the kernel must
                        // not touch take part in the byte comparison.
                        Matrix fused = Matrix::Constant(rows + operands.pad, frames, 7.0f);
                        mix.run(operands.terms.data(), count, operands.bias_of(mc), epilogue,
                                row_range(fused, operands.pad, rows, frames), frames);
                        ASSERT_EQ(0, std::memcmp(expected.data(), fused.data(), sizeof(float) * expected.size()));
                    }
    }
}
#endif

} // namespace
} // namespace ryk
