// FiLM modulation and the gating and blending blocks, on views with and without an outer stride.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/activations.h"
#include "test_support.h"
#include "wavenet/film.h"
#include "wavenet/gating.h"
#include "wavenet_testing.h"

namespace ryk::wavenet {
namespace {

using activations::ActivationKind;
using activations::make_activation;
using test::expect_error;
using testing::act;
using testing::prelu;
using testing::ref_activation;

// The same seed must give the same matrix on each call, since tests compare separate objects fed
// with equal data.
Matrix random_matrix(int rows, int cols, unsigned seed)
{
    // The cast comes before the multiplication, so the element count is computed as std::size_t
    // rather than int.
    const std::vector<float> v = test::random_weights(static_cast<std::size_t>(rows) * cols, seed, 2.0f);
    // The map only views the local vector. Converting it to the returned Matrix copies the values
    // before the vector is destroyed.
    return Eigen::Map<const Matrix>(v.data(), rows, cols);
}

// A FiLM of `channels` modulated channels by `condition` conditioning channels.
FilmShape film_shape(int condition, int channels, bool shift, int groups)
{
    // With shift the conv has two outputs per modulated channel: the first `channels` rows are
    // scales and the next `channels` rows are shifts. For 2 channels the rows are s0, s1, b0, b1,
    // while without shift only s0, s1 remain.
    return FilmShape{ConvShape::pointwise(condition, shift ? 2 * channels : channels, true, groups), shift};
}

// Loads `values` into a FiLM through a weight cursor.
void load(FiLM& film, const std::vector<float>& values)
{
    // The cursor must end exactly at the last value, so a wrong weight count in a test is caught
    // as well as a wrong count in the FiLM. A failed ASSERT here leaves only this helper, and the
    // calling test carries on.
    WeightCursor cursor(values, "short");
    film.load_weights(cursor);
    ASSERT_TRUE(cursor.at_end());
}

TEST(FiLM, ZeroWeightsAndUnitBiasLeaveTheSignalUnchanged)
{
    FiLM film(film_shape(2, 3, false, 1));
    std::vector<float> w(2 * 3, 0.0f);
    // Weights come first (3 outputs by 2 conditions), then the 3 biases. With zero weights each
    // scale equals its bias of 1 whatever the condition is, so the outputs can be compared
    // exactly.
    w.insert(w.end(), 3, 1.0f);
    load(film, w);
    film.reserve_frames(8);
    const Matrix x = random_matrix(3, 8, 1), c = random_matrix(2, 8, 2);
    // Running 5 frames after reserving 8 checks a block shorter than the reservation. Only the
    // first 5 output columns are compared.
    film.run(left_cols(x, 5), left_cols(c, 5), 5);
    EXPECT_EQ(film.output().leftCols(5), x.leftCols(5));
}

TEST(FiLM, ScaleAndShiftPerChannel)
{
    // One condition channel with value 1: the conv output column is its bias (s0, s1, b0, b1).
    FiLM film(film_shape(1, 2, true, 1));
    // Four zero weights are followed by the four biases. At t = 0 channel 0 gives 1 * 2 + 0.5 =
    // 2.5 and channel 1 gives -1 * -3 + 0.25 = 3.25.
    load(film, {0, 0, 0, 0, 2.0f, -3.0f, 0.5f, 0.25f});
    film.reserve_frames(4);
    Matrix x(2, 4), c = Matrix::Ones(1, 4);
    x << 1, 2, 3, 4, -1, -2, -3, -4;
    film.run(left_cols(std::as_const(x), 4), left_cols(std::as_const(c), 4), 4);
    for (int t = 0; t < 4; ++t) {
        EXPECT_FLOAT_EQ(film.output()(0, t), x(0, t) * 2.0f + 0.5f);
        EXPECT_FLOAT_EQ(film.output()(1, t), x(1, t) * -3.0f + 0.25f);
    }
}

TEST(FiLM, ScaleAndShiftFollowTheConditionWithGroups)
{
    // Condition 2 channels, D = 2, shift, groups 2: scale k and shift k each read one condition channel.
    FiLM film(film_shape(2, 2, true, 2));
    // Two groups leave each of the 4 outputs a single input, so there are 4 weights and then 4
    // biases. Without groups the weight part would need 8 values.
    const std::vector<float> w = test::random_weights(4 + 4, 7);
    load(film, w);
    film.reserve_frames(6);
    const Matrix x = random_matrix(2, 6, 3), c = random_matrix(2, 6, 4);
    film.run(left_cols(x, 6), left_cols(c, 6), 6);
    // Rows of the conv: 0,1 read condition 0; 2,3 read condition 1 (groups of two outputs, one input).
    for (int t = 0; t < 6; ++t)
        for (int k = 0; k < 2; ++k) {
            // Row r uses weight w[r], bias w[4 + r] and condition r / 2. For k = 1 the scale is
            // w[1] * c(0, t) + w[5] and the shift is w[3] * c(1, t) + w[7].
            const int scale_row = k, shift_row = 2 + k;
            const double scale = w[scale_row] * c(scale_row / 2, t) + w[4 + scale_row];
            const double shift = w[shift_row] * c(shift_row / 2, t) + w[4 + shift_row];
            EXPECT_NEAR(film.output()(k, t), x(k, t) * scale + shift, 1e-5);
        }
}

TEST(FiLM, RunInPlaceOverwritesOnlyTheTopRowsOfTheFirstColumns)
{
    FiLM film(film_shape(1, 2, true, 1));
    load(film, test::random_weights(4 + 4, 9));
    film.reserve_frames(8);
    // A view of the top 2 rows of this 5-row matrix has an outer stride of 5, not 2. Code that
    // took the columns as contiguous would spill into rows 2 to 4.
    Matrix tall = random_matrix(5, 8, 5);
    const Matrix before = tall;
    const Matrix c = random_matrix(1, 8, 6);
    film.run(row_range(std::as_const(before), 0, 2, 6), left_cols(c, 6), 6);
    // The result is copied out of the FiLM before run_in_place is called on the same object, so
    // the expected values cannot change with it.
    const Matrix expected = film.output().leftCols(6);

    film.run_in_place(row_range(tall, 0, 2, 6), left_cols(c, 6), 6);
    EXPECT_EQ(tall.topLeftCorner(2, 6), expected);
    // Rows 2 to 4 lie outside the view, and columns 6 and 7 lie past the 6 frames that were run.
    // Both regions must keep their old values.
    EXPECT_EQ(tall.bottomRows(3), before.bottomRows(3));
    EXPECT_EQ(tall.rightCols(2), before.rightCols(2));
}

TEST(Gating, Messages)
{
    auto tanh = make_activation(act(ActivationKind::Tanh));
    expect_error<std::invalid_argument>([&] { GatingActivation(tanh, tanh, 0); },
                                        "GatingActivation: number of input channels must be positive");
    expect_error<std::invalid_argument>([&] { BlendingActivation(tanh, tanh, -1); },
                                        "BlendingActivation: number of input channels must be positive");
}

// Both blocks, both ways of activating (per frame, and whole blocks after reserve_frames), with the
// output written to separate storage and over the top half of the input: all against double math.
struct GateCase {
    const char* name;
    // Chooses which block the case applies and which formula gives the expected value.
    bool blending;
    ActivationConfig primary, secondary;
    // Passed as the last constructor argument of both blocks.
    bool whole_blocks;
};

TEST(Gating, GatedAndBlendedValuesInPlaceAndSeparate)
{
    // The prelu cases use a different slope for each of the 3 channels, so an activation applied
    // with the wrong channel index gives a visibly wrong value.
    const GateCase cases[] = {
        {"gated tanh/sigmoid per frame", false, act(ActivationKind::Tanh), act(ActivationKind::Sigmoid), false},
        {"gated tanh/sigmoid whole blocks", false, act(ActivationKind::Tanh), act(ActivationKind::Sigmoid), true},
        {"gated per-channel prelu", false, prelu({0.1f, 0.2f, 0.3f}), prelu({0.5f, -1.0f, 2.0f}), false},
        {"blended softsign/sigmoid per frame", true, act(ActivationKind::Softsign), act(ActivationKind::Sigmoid),
         false},
        {"blended softsign/sigmoid whole blocks", true, act(ActivationKind::Softsign), act(ActivationKind::Sigmoid),
         true},
        {"blended per-channel prelu", true, prelu({0.1f, 0.2f, 0.3f}), act(ActivationKind::ReLU), false},
    };
    const int c = 3, frames = 7;
    for (const GateCase& gc : cases) {
        SCOPED_TRACE(gc.name);
        auto primary = make_activation(gc.primary), secondary = make_activation(gc.secondary);
        GatingActivation gating(primary, secondary, c, gc.whole_blocks);
        BlendingActivation blending(primary, secondary, c, gc.whole_blocks);
        gating.reserve_frames(frames);
        blending.reserve_frames(frames);
        // Both blocks are built for each case, and this picks the one under test so that the
        // separate and in-place runs share the same call.
        auto apply = [&](const ConstMatrixView& in, const MatrixView& out) {
            gc.blending ? blending.apply(in, out) : gating.apply(in, out);
        };

        // Rows 0 to c - 1 feed the primary activation and rows c to 2c - 1 the secondary one,
        // hence 2 * c input rows for c output rows.
        const Matrix input = random_matrix(2 * c, frames, 11);
        // NaN fails EXPECT_NEAR against any number, so an output entry that is never written
        // cannot pass by chance.
        Matrix separate = Matrix::Constant(c, frames, NAN);
        apply(left_cols(input, frames), left_cols(separate, frames));
        Matrix shared = input;
        // Here the output overlaps the top half of the input and has an outer stride of 6 instead
        // of 3. Blending needs the raw input as well as its activation, so it must read a value
        // before overwriting it.
        apply(left_cols(std::as_const(shared), frames), row_range(shared, 0, c, frames));

        for (int t = 0; t < frames; ++t)
            for (int r = 0; r < c; ++r) {
                const double s = ref_activation(gc.primary, input(r, t), r);
                // The gate is read from row c + r, but its channel index is r, counted from the
                // start of its own half.
                const double g = ref_activation(gc.secondary, input(c + r, t), r);
                // Blending mixes the activated and raw values. With g = 0.25, s = 0.8 and x = 2 it
                // gives 0.2 + 1.5 = 1.7, where gating gives 0.8 * 0.25 = 0.2.
                const double expected = gc.blending ? g * s + (1 - g) * input(r, t) : s * g;
                EXPECT_NEAR(separate(r, t), expected, 1e-6) << r << "," << t;
            }
        // The comparison is exact: overlapping storage must not change a single value, and the
        // gate half of the input must survive.
        EXPECT_EQ(shared.topRows(c), separate);
        EXPECT_EQ(shared.bottomRows(c), input.bottomRows(c));
    }
}

TEST(Gating, GatedSingleChannelAndZeroColumns)
{
    auto tanh = make_activation(act(ActivationKind::Tanh));
    auto sigmoid = make_activation(act(ActivationKind::Sigmoid));
    GatingActivation gating(tanh, sigmoid, 1);
    Matrix in(2, 2), out(1, 2);
    in << 0.7f, 0.0f, -1.3f, 0.0f;
    gating.apply(left_cols(std::as_const(in), 2), left_cols(out, 2));
    // Column 0 holds signal 0.7 and gate -1.3, and sigmoid(-1.3) is 1 / (1 + exp(1.3)). In column
    // 1 the signal is 0, so the product is exactly 0 although the gate is 0.5.
    EXPECT_NEAR(out(0, 0), std::tanh(0.7) / (1 + std::exp(1.3)), 1e-6);
    EXPECT_EQ(out(0, 1), 0.0f);

    // Zero columns: nothing is written.
    out.setConstant(5.0f);
    gating.apply(left_cols(std::as_const(in), 0), left_cols(out, 0));
    BlendingActivation(tanh, sigmoid, 1).apply(left_cols(std::as_const(in), 0), left_cols(out, 0));
    EXPECT_EQ(out, Matrix::Constant(1, 2, 5.0f));
}

TEST(Gating, BlendWeightsOfOneAndZeroSelectActivatedAndRawHalves)
{
    auto tanh = make_activation(act(ActivationKind::Tanh));
    auto relu = make_activation(act(ActivationKind::ReLU));
    auto hardtanh = make_activation(act(ActivationKind::Hardtanh));
    Matrix in(4, 3);
    in << 0.5f, -2.0f, 3.0f, 1.5f, 0.25f, -0.75f, 5.0f, 7.0f, 9.0f, 2.0f, 3.0f, 4.0f;
    Matrix out(2, 3);
    // The lower rows hold 5, 7, 9 and 2, 3, 4. Hardtanh limits them all to 1, so the raw half gets
    // weight 0 and only tanh of the upper rows remains.
    BlendingActivation(tanh, hardtanh, 2)
        .apply(left_cols(std::as_const(in), 3), left_cols(out, 3)); // weights clamp to 1
    for (int t = 0; t < 3; ++t)
        for (int r = 0; r < 2; ++r)
            EXPECT_FLOAT_EQ(out(r, t), std::tanh(in(r, t)));
    // The negated weight rows are all below zero, so ReLU turns them into 0. The output is then 0
    // * tanh(x) + 1 * x, which allows an exact comparison with the raw half.
    in.bottomRows(2) *= -1.0f;
    BlendingActivation(tanh, relu, 2).apply(left_cols(std::as_const(in), 3), left_cols(out, 3)); // weights are 0
    EXPECT_EQ(out, in.topRows(2));
}

} // namespace
} // namespace ryk::wavenet
