// The WaveNet layer, layer array and post-stack head: construction errors in their order, the
// head and residual paths, and block splitting.
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wavenet/head.h"
#include "wavenet/layer.h"
#include "wavenet/layer_array.h"
#include "wavenet_testing.h"

namespace ryk::wavenet {
namespace {

using activations::ActivationKind;
using test::expect_error;
using testing::act;
using testing::ArrayShape;

// Takes the layer at index 0, so the one-entry kernel, dilation and gating lists set by the tests
// describe the layer being built.
LayerShape params_of(const ArrayShape& shape)
{
    return LayerShape(shape.params(), 0);
}

Matrix random_matrix(int rows, int cols, unsigned seed)
{
    const std::vector<float> v = test::random_weights(static_cast<std::size_t>(rows) * cols, seed, 1.0f);
    return Eigen::Map<const Matrix>(v.data(), rows, cols);
}

// Supplies 16384 values, meant to be more than a block here needs, and does not check for
// leftovers. Blocks loaded with the same seed get equal weights as long as they read them in the
// same order.
template <typename Block> void load_random(Block& block, unsigned seed)
{
    const std::vector<float> w = test::random_weights(1u << 14, seed);
    WeightCursor cursor(w, "short");
    block.load_weights(cursor);
}

struct LayerErrorCase {
    const char* name;
    // Changes a default shape, which has 2 channels, a bottleneck of 2 and 1 condition channel,
    // into one that must be rejected.
    std::function<void(ArrayShape&)> edit;
    // Selects the expected exception type: std::invalid_argument when true, std::runtime_error
    // otherwise.
    bool invalid_argument;
    const char* message;
};

TEST(Layer, ConstructorErrorsInOrder)
{
    const FiLMParams on{true, false, 1};
    // Some shapes break two rules at once, and the message shows which check comes first. In
    // "mixin groups before bottleneck", a bottleneck of 4 also differs from the 2 channels, yet
    // the group error must be the one reported.
    const LayerErrorCase cases[] = {
        {"conv groups", [](ArrayShape& s) { s.channels = 3, s.bottleneck = 3, s.groups_input = 2; }, false,
         "in_channels (3) must be divisible by numGroups (2)"},
        {"mixin groups before bottleneck",
         [](ArrayShape& s) { s.groups_input_mixin = 2, s.layer1x1.active = false, s.bottleneck = 4; }, false,
         "in_channels (1) must be divisible by numGroups (2)"},
        {"layer1x1 groups", [](ArrayShape& s) { s.channels = 4, s.bottleneck = 3, s.layer1x1.groups = 2; }, false,
         "in_channels (3) must be divisible by numGroups (2)"},
        {"bottleneck without layer1x1",
         [](ArrayShape& s) { s.layer1x1.active = false, s.bottleneck = 8, s.channels = 16; }, true,
         "When layer1x1.active is false, bottleneck (8) must equal channels (16)"},
        {"layer1x1 film without layer1x1", [&](ArrayShape& s) { s.layer1x1.active = false, s.films[6] = on; }, true,
         "layer1x1_post_film cannot be active when layer1x1 is not active"},
        {"bottleneck before layer1x1 film",
         [&](ArrayShape& s) { s.layer1x1.active = false, s.bottleneck = 1, s.films[6] = on; }, true,
         "When layer1x1.active is false, bottleneck (1) must equal channels (2)"},
        {"head1x1 groups",
         [](ArrayShape& s) {
             // Three outputs cannot be split into 2 groups, since 3 % 2 = 1.
             s.head1x1 = {true, 3, 2};
         },
         false, "out_channels (3) must be divisible by numGroups (2)"},
        {"head1x1 film without head1x1", [&](ArrayShape& s) { s.films[7] = on; }, true,
         "Do not use post-head 1x1 FiLM if there is no head 1x1"},
        {"film groups",
         [](ArrayShape& s) {
             // The FiLM's conv reads the condition, so its group count is checked against the
             // single condition channel and not against the modulated channels.
             s.films[5] = {true, true, 3};
         },
         false, "in_channels (1) must be divisible by numGroups (3)"},
        {"zero bottleneck", [](ArrayShape& s) { s.bottleneck = 0; }, false, "out_channels (0) must be at least 1"},
        {"zero condition size", [](ArrayShape& s) { s.condition_size = 0; }, false,
         "in_channels (0) must be at least 1"},
        {"negative kernel", [](ArrayShape& s) { s.kernel_sizes = {-1}; }, false,
         "kernel_size (-1) must not be negative"},
        {"zero dilation", [](ArrayShape& s) { s.dilations = {0}; }, false, "dilation (0) must be at least 1"},
        {"gated bottleneck overflow",
         [](ArrayShape& s) { s.bottleneck = 1 << 30, s.gating_modes = {GatingMode::GATED}; }, false,
         "WaveNet layer: 2 x bottleneck (1073741824) exceeds the largest channel count"},
    };
    for (const LayerErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shape for each case keeps one edit from leaking into the next.
        ArrayShape shape;
        c.edit(shape);
        // The shape is converted inside the lambda, so an error counts whether it is thrown while
        // deriving the LayerShape or while building the Layer.
        if (c.invalid_argument)
            expect_error<std::invalid_argument>([&] { Layer layer(params_of(shape)); }, c.message);
        else
            expect_error<std::runtime_error>([&] { Layer layer(params_of(shape)); }, c.message);
    }
}

TEST(Layer, ShapesAndHeadIsHidden)
{
    ArrayShape gated;
    gated.channels = gated.bottleneck = 8;
    gated.gating_modes = {GatingMode::GATED};
    Layer g(params_of(gated));
    // Gating needs a signal and a gate row per bottleneck channel, so the conv and the mixin each
    // produce 2 * 8 = 16 rows. The head output has only 8, because the two halves are multiplied
    // together.
    EXPECT_EQ(g.conv.out_channels(), 16);
    EXPECT_EQ(g.input_mixin.out_channels(), 16);
    EXPECT_FALSE(g.head_is_hidden);
    g.reserve_frames(4);
    EXPECT_EQ(g.head_output().rows(), 8);
    EXPECT_TRUE(g.head_out.isZero()); // cleared by reserve_frames until the first run

    ArrayShape plain;
    Layer n(params_of(plain));
    EXPECT_TRUE(n.head_is_hidden);
    n.reserve_frames(4);
    // Comparing addresses shows that the head output is the hidden matrix itself and not a copy.
    // Whatever changes hidden therefore changes the head output too.
    EXPECT_EQ(&n.head_output(), &n.hidden);

    plain.head1x1 = {true, 4, 1};
    Layer h(params_of(plain));
    // A head 1x1 gives the head its own storage, with the 1x1's 4 output rows in place of the 2
    // hidden rows.
    EXPECT_FALSE(h.head_is_hidden);
    h.reserve_frames(4);
    EXPECT_EQ(h.head_output().rows(), 4);
}

// A NONE layer without 1x1 convolutions: the residual output is X exactly and the head
// contribution is activation(conv(X) + mixin(C)).
TEST(Layer, PlainLayerPassesTheResidualAndActivatesTheSum)
{
    ArrayShape shape;
    // Without the 1x1 the bottleneck must equal the channel count. The default shape already
    // satisfies this with 2 and 2.
    shape.layer1x1.active = false;
    shape.kernel_sizes = {2};
    shape.dilations = {3};
    Layer layer(params_of(shape));
    load_random(layer, 3);
    layer.reserve_frames(16);
    const Matrix x = random_matrix(2, 16, 1), c = random_matrix(1, 16, 2);
    layer.run(left_cols(x, 16), left_cols(c, 16), 16);
    // Nothing is added to the input when the 1x1 is off, so the comparison can be exact.
    EXPECT_EQ(layer.next_input(), x);
    for (int t = 0; t < 16; ++t)
        for (int r = 0; r < 2; ++r) {
            double z = layer.conv.bias(r) + layer.input_mixin.weight(r, 0) * c(0, t);
            // weights[1] applies to the current frame and weights[0] to the frame 3 steps back. At
            // t = 5 the sum reads x(5) and x(2). At t = 2 the older frame lies before the start
            // and counts as zero.
            for (int i = 0; i < 2; ++i)
                z += layer.conv.weights[1](r, i) * x(i, t) + (t >= 3 ? layer.conv.weights[0](r, i) * x(i, t - 3) : 0);
            EXPECT_NEAR(layer.head_output()(r, t), std::tanh(z), 1e-5);
        }
}

TEST(Layer, ConvPreFilmChangesTheConvolutionNotTheResidual)
{
    ArrayShape shape;
    // Index 0 is the conv_pre point, whose output the test reads back below.
    shape.films[0] = {true, true, 1};
    Layer with_film(params_of(shape));
    load_random(with_film, 4);
    with_film.reserve_frames(8);
    ArrayShape plain_spec;
    Layer plain(params_of(plain_spec));
    load_random(plain, 4); // the same conv, mixin and layer1x1 weights; the FiLM comes last
    plain.reserve_frames(8);
    const Matrix x = random_matrix(2, 8, 5), c = random_matrix(1, 8, 6);
    with_film.run(left_cols(x, 8), left_cols(c, 8), 8);
    // The plain layer receives the already modulated signal, so its conv sees the same input as
    // the conv behind the FiLM and the hidden values must agree. Its own residual would start from
    // the modulated signal, so it is not compared.
    plain.run(left_cols(std::as_const(with_film.film(FilmPoint::conv_pre)->output()), 8), left_cols(c, 8), 8);
    EXPECT_TRUE(with_film.hidden.isApprox(plain.hidden, 1e-6f));
    // Residual: X + layer1x1(A), not the modulated X.
    const Matrix l1 = with_film.layer1x1->weight * with_film.hidden + with_film.layer1x1->bias.replicate(1, 8);
    EXPECT_TRUE(with_film.next_input().isApprox(x + l1, 1e-5f));
}

// Every optional piece switched on, in each gating mode: 32 + 32 frames equal 64.
TEST(Layer, TwoHalfBlocksEqualOneBlock)
{
    for (GatingMode mode : {GatingMode::NONE, GatingMode::GATED, GatingMode::BLENDED}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ArrayShape shape;
        shape.channels = 4;
        shape.bottleneck = 2;
        shape.condition_size = 2;
        shape.kernel_sizes = {3};
        // Kernel 3 with dilation 5 reaches (3 - 1) * 5 = 10 frames back. Frames 32 to 41 therefore
        // need input from the first half block, which the layer must keep between runs.
        shape.dilations = {5};
        shape.gating_modes = {mode};
        shape.head1x1 = {true, 3, 1};
        // Fills all eight FiLM points, with shift on the even indices and scale only on the odd
        // ones, so both forms run.
        for (int f = 0; f < 8; ++f)
            shape.films[f] = {true, f % 2 == 0, 1};
        Layer whole(params_of(shape)), halves(params_of(shape));
        load_random(whole, 8);
        // The same seed gives both layers identical weights, which leaves the block split as the
        // only difference.
        load_random(halves, 8);
        whole.reserve_frames(64);
        halves.reserve_frames(64);
        const Matrix x = random_matrix(4, 64, 1), c = random_matrix(2, 64, 2);
        whole.run(left_cols(x, 64), left_cols(c, 64), 64);
        Matrix next(4, 64), head(3, 64);
        for (int start : {0, 32}) {
            // Columns are stored one after another, so frame `start` begins at 4 * start in x and
            // 2 * start in c. The second block starts at floats 128 and 64.
            halves.run(ConstMatrixView(x.data() + 4 * start, 4, 32, Eigen::OuterStride<>(4)),
                       ConstMatrixView(c.data() + 2 * start, 2, 32, Eigen::OuterStride<>(2)), 32);
            // The results are copied after each run because the next run writes its own 32 frames
            // to the same leading columns.
            next.middleCols(start, 32) = halves.next_input().leftCols(32);
            head.middleCols(start, 32) = halves.head_output().leftCols(32);
        }
        EXPECT_TRUE(next.isApprox(whole.next_input(), 1e-5f));
        EXPECT_TRUE(head.isApprox(whole.head_output(), 1e-5f));
    }
}

TEST(LayerArray, OneLayerHeadIsTheRechannelOfSeedPlusContribution)
{
    ArrayShape shape;
    shape.input_size = 3;
    shape.head_size = 2;
    shape.head_bias = true;
    shape.head1x1 = {true, 4, 1};
    LayerArray array(LayerArrayShape(shape.params()));
    // The accumulator is as wide as the head 1x1 output, 4 rows, and not as wide as the 2 layer
    // channels. It stays empty until reserve_frames allocates it.
    EXPECT_EQ(array.head_width, 4);
    EXPECT_EQ(array.head_accumulator().rows(), 0);
    load_random(array, 5);
    array.reserve_frames(8);
    EXPECT_EQ(array.head_accumulator().rows(), 4);
    const Matrix x = random_matrix(3, 8, 1), c = random_matrix(1, 8, 2), seed = random_matrix(4, 8, 3);
    // The accumulator is filled before run, which adds the layer's contribution to what is already
    // there. A nonzero seed would expose a run that cleared it first.
    array.head_accumulator() = seed;
    array.run(left_cols(x, 8), left_cols(c, 8), 8);
    const Matrix sum = seed + array.layers[0].head_output();
    // The expected head output uses just weights[0], applied to the same frame, plus one bias per
    // output row.
    const Matrix expected = array.head_rechannel.weights[0] * sum + array.head_rechannel.bias.replicate(1, 8);
    EXPECT_TRUE(array.head_output().isApprox(expected, 1e-5f));
    // With a single layer, the array's output is that layer's residual output, unchanged.
    EXPECT_EQ(array.array_output(), array.layers[0].next_input());
}

TEST(PostStackHead, ErrorsAndStages)
{
    // The first three values are 4 input channels, 8 inner channels and 1 output channel. The
    // second kernel size, 0, is the invalid entry.
    PostStackHeadParams p{4, 8, 1, {3, 0}, act(ActivationKind::Tanh)};
    expect_error<std::runtime_error>([&] { PostStackHead head{PostStackHeadShape(p)}; },
                                     "PostStackHead: kernel_sizes entries must be >= 1");
    p.kernel_sizes = {};
    expect_error<std::runtime_error>([&] { PostStackHead head{PostStackHeadShape(p)}; },
                                     "PostStackHead: kernel_sizes must be non-empty");
    // The kernel sizes are made valid again so that the zero channel count is the error reached.
    p.kernel_sizes = {1, 1};
    p.channels = 0;
    expect_error<std::runtime_error>([&] { PostStackHead head{PostStackHeadShape(p)}; },
                                     "out_channels (0) must be at least 1");

    p.channels = 8;
    PostStackHead head{PostStackHeadShape(p)};
    ASSERT_EQ(head.convs.size(), 2u);
    // Two kernel sizes give two convs, chained 4 to 8 to 1: only the last one uses the output
    // channel count.
    EXPECT_EQ(head.convs[0].in_channels(), 4);
    EXPECT_EQ(head.convs[0].out_channels(), 8);
    EXPECT_EQ(head.convs[1].in_channels(), 8);
    EXPECT_EQ(head.convs[1].out_channels(), 1);
    load_random(head, 2);
    head.reserve_frames(5);
    Matrix input = random_matrix(4, 5, 3);
    // run overwrites its input, so the original is kept to compute the expected activation.
    const Matrix original = input;
    head.run(input, 5);
    EXPECT_TRUE(input.isApprox(original.array().tanh().matrix(), 1e-6f)); // activated in place
    // The input already holds the activated values here, so the first conv is applied to it
    // directly. The activation comes before each conv, which leaves the final output without one.
    Matrix hidden = head.convs[0].weights[0] * input + head.convs[0].bias.replicate(1, 5);
    hidden = hidden.array().tanh().matrix();
    const Matrix expected = head.convs[1].weights[0] * hidden + head.convs[1].bias.replicate(1, 5);
    EXPECT_TRUE(head.output().isApprox(expected, 1e-5f));
}

} // namespace
} // namespace ryk::wavenet
