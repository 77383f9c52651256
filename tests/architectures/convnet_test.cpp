// ConvNet: weight counts and the weight-list checks, folded batch normalisation, groups, refusals,
// and agreement with a naive double-precision reference written here from the documented equations.
#include "architectures/convnet.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"

namespace ryk::convnet {
namespace {

using ryk::test::expect_error;

// Checks ConvNet by building small models from generated weight lists and comparing their output
// with a plain double-precision computation, or with a second model that should agree. A Shape
// describes the network; make_weights lays out a list for it, make constructs the model, and run
// streams a signal through it in chosen block sizes. reference_convnet reads the same list in the
// same order, so the two sides share both the weight layout and the signal. A reset warms the
// model up with silence, so compared models need the same reset, and the reference needs the same
// silence in front.
struct Shape {
    int in_channels, channels, out_channels, groups;
    std::vector<int> dilations;
    bool batchnorm;
    const char* activation;
};

using Signal = std::vector<std::vector<double>>; // channels x frames

// A weight list in the documented order; batch-norm variances are kept positive.
std::vector<float> make_weights(const Shape& s, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.6f, 0.6f);
    std::vector<float> w;
    // Appends n values. lo_offset counts only when positive is set: the variances then lie between
    // 0.5 and about 1.1, which keeps the square root in the normalisation away from zero.
    auto put = [&](long long n, float lo_offset = 0.0f, bool positive = false) {
        for (long long i = 0; i < n; ++i)
            w.push_back(positive ? lo_offset + std::abs(value(rng)) : value(rng));
    };
    for (std::size_t i = 0; i < s.dilations.size(); ++i) {
        // The first stage reads the model's inputs, later stages read the previous stage's
        // channels.
        const int in = i == 0 ? s.in_channels : s.channels;
        // Two taps per connection, and grouping keeps one connection in `groups`. With 2 inputs, 4
        // channels and 2 groups the first stage takes 2 * 4 * 2 / 2 = 8 values.
        put(2LL * s.channels * in / s.groups);
        if (s.batchnorm) {
            put(s.channels);             // running_mean
            put(s.channels, 0.5f, true); // running_var
            put(s.channels);             // weight
            put(s.channels);             // bias
            // One eps serves the whole stage, so a normalised stage adds 4 * channels + 1 values
            // where a plain one adds channels.
            w.push_back(1e-3f);          // eps
        } else {
            put(s.channels); // conv bias
        }
    }
    // The head's matrix and its biases; this part does not depend on the groups.
    put(static_cast<long long>(s.out_channels) * s.channels + s.out_channels);
    return w;
}

// The constructor takes out_channels before channels, while Shape lists channels first. Both are
// int, so a swap here would still compile.
std::unique_ptr<ConvNet> make(const Shape& s, const std::vector<float>& weights, double rate = -1.0)
{
    return std::make_unique<ConvNet>(s.in_channels, s.out_channels, s.channels, s.dilations, s.batchnorm,
                                     activations::parse_activation_config(s.activation), weights, rate, s.groups);
}

// Streams the signal through the model, cycling through `blocks` until all frames are used. Needs
// at least one channel and positive block sizes; a size of 0 would loop forever.
Signal run(DSP& model, const Signal& signal, const std::vector<int>& blocks)
{
    const int frames = static_cast<int>(signal[0].size());
    Signal out(model.num_output_channels(), std::vector<double>(frames));
    for (int start = 0, b = 0; start < frames; ++b) {
        // The last block is cut to the frames left: 1000 frames in blocks of 64 end with one of
        // 40.
        const int n = std::min(blocks[b % blocks.size()], frames - start);
        std::vector<const double*> ins;
        std::vector<double*> outs;
        for (const auto& ch : signal)
            ins.push_back(ch.data() + start);
        for (auto& ch : out)
            outs.push_back(ch.data() + start);
        model.process(ins.data(), outs.data(), n);
        start += n;
    }
    return out;
}

Signal random_signal(int channels, int frames, unsigned seed)
{
    Signal signal;
    for (int c = 0; c < channels; ++c) {
        // A separate seed per channel keeps the channels different, so mixed-up channels change
        // the result.
        const auto values = ryk::test::random_weights(frames, seed + c, 0.9f);
        signal.emplace_back(values.begin(), values.end());
    }
    return signal;
}

double reference_activation(const std::string& name, double x)
{
    if (name == "Tanh")
        return std::tanh(x);
    if (name == "ReLU")
        return std::max(x, 0.0);
    // Records a failure without stopping, so a shape with another activation cannot pass
    // unnoticed.
    ADD_FAILURE() << "no reference for " << name;
    return x;
}

// The whole signal at once, from silence, in double precision.
Signal reference_convnet(const Shape& s, const std::vector<float>& weights, const Signal& input)
{
    std::size_t pos = 0;
    // at() throws when the list runs out, so a layout mismatch shows up as an exception and not as
    // a read past the end.
    auto next = [&] { return static_cast<double>(weights.at(pos++)); };
    const int frames = static_cast<int>(input[0].size());
    Signal x = input;
    // Rounds the input to float, so that the comparison does not count the loss of input precision
    // as an error.
    for (auto& ch : x)
        for (auto& v : ch)
            v = static_cast<float>(v);
    for (std::size_t i = 0; i < s.dilations.size(); ++i) {
        const int in = i == 0 ? s.in_channels : s.channels;
        const int n_in = in / s.groups, n_out = s.channels / s.groups, d = s.dilations[i];
        // Full-size matrices for both taps, zero at first. Connections between different groups
        // have no values in the list and stay zero, so the sum below can run over all inputs.
        std::vector<std::vector<std::vector<double>>> w(
            2, std::vector<std::vector<double>>(s.channels, std::vector<double>(in, 0.0)));
        // The reading order is group, output row, input column, with the tap innermost: the two
        // taps of one connection are neighbours in the list.
        for (int g = 0; g < s.groups; ++g)
            for (int r = g * n_out; r < (g + 1) * n_out; ++r)
                for (int c = g * n_in; c < (g + 1) * n_in; ++c)
                    for (int k = 0; k < 2; ++k)
                        w[k][r][c] = next();
        std::vector<double> scale(s.channels, 1.0), offset(s.channels, 0.0);
        if (s.batchnorm) {
            std::vector<double> mean, var, gain, bias;
            for (auto* v : {&mean, &var, &gain, &bias})
                for (int c = 0; c < s.channels; ++c)
                    v->push_back(next());
            const double eps = next();
            for (int c = 0; c < s.channels; ++c) {
                // Folds gain * (v - mean) / sqrt(eps + var) + bias into v * scale + offset. With
                // gain 2, mean 3, bias 1 and eps + var = 4, scale is 1 and offset is -2.
                scale[c] = gain[c] / std::sqrt(eps + var[c]);
                offset[c] = bias[c] - mean[c] * scale[c];
            }
        } else {
            for (int c = 0; c < s.channels; ++c)
                offset[c] = next();
        }
        // A separate output is needed because later frames and other rows still read the stage's
        // input x.
        Signal y(s.channels, std::vector<double>(frames, 0.0));
        for (int r = 0; r < s.channels; ++r)
            for (int t = 0; t < frames; ++t) {
                double sum = 0.0;
                // Tap 1 weighs the current frame and tap 0 the frame d earlier. Before frame d the
                // older one counts as silence, which also keeps t - d from going negative.
                for (int c = 0; c < in; ++c)
                    sum += w[1][r][c] * x[c][t] + (t >= d ? w[0][r][c] * x[c][t - d] : 0.0);
                y[r][t] = reference_activation(s.activation, sum * scale[r] + offset[r]);
            }
        x = y;
    }
    std::vector<std::vector<double>> head(s.out_channels, std::vector<double>(s.channels));
    // All head weights come before the first head bias, so the whole matrix must be read before
    // the output loop takes its biases.
    for (auto& row : head)
        for (auto& v : row)
            v = next();
    Signal out(s.out_channels, std::vector<double>(frames));
    for (int o = 0; o < s.out_channels; ++o) {
        const double bias = next();
        for (int t = 0; t < frames; ++t) {
            double sum = bias;
            for (int c = 0; c < s.channels; ++c)
                sum += head[o][c] * x[c][t];
            out[o][t] = sum;
        }
    }
    // Checks that the list was used up exactly; leftovers would mean that the generator and this
    // reader disagree on the layout.
    EXPECT_EQ(pos, weights.size());
    return out;
}

// Shared by the reference and block-size tests. Between them the shapes cover plain, grouped,
// depthwise and normalised stages.
const Shape reference_shapes[] = {
    {1, 3, 1, 1, {1, 2, 4}, false, "Tanh"},
    {2, 4, 2, 2, {1, 3}, true, "Tanh"},  // grouped: input 0 feeds channels 0..1, input 1 channels 2..3
    {4, 4, 1, 4, {2, 1}, false, "ReLU"}, // depthwise
    {1, 16, 1, 1, {1, 2, 4, 8, 16, 32}, true, "Tanh"},
};

TEST(ConvNet, MatchesDoubleReference)
{
    for (const auto& s : reference_shapes) {
        SCOPED_TRACE(testing::Message() << s.channels << " channels, groups " << s.groups);
        const auto weights = make_weights(s, 5);
        auto model = make(s, weights);
        model->reset(48000.0, 64);
        // reset warmed up with whole blocks of silence: feed the reference the same.
        const int silent = (model->warm_up_sample_count() + 63) / 64 * 64;
        // The silence is rounded up to whole blocks: dilations 1, 2, 4 give a warm-up of 8 and (8
        // + 63) / 64 * 64 = 64 frames. The model gets the bare signal, the reference the padded
        // one.
        Signal signal = random_signal(s.in_channels, 400, 3);
        Signal padded = signal;
        for (auto& ch : padded)
            ch.insert(ch.begin(), silent, 0.0);
        const Signal expected = reference_convnet(s, weights, padded);
        const Signal out = run(*model, signal, {64});
        // Frame t of the model lines up with frame silent + t of the reference. The tolerance
        // leaves room for float against double arithmetic.
        for (int o = 0; o < s.out_channels; ++o)
            for (int t = 0; t < 400; ++t)
                ASSERT_NEAR(out[o][t], expected[o][silent + t], 2e-5) << "channel " << o << " frame " << t;
    }
}

TEST(ConvNet, GroupedFirstStageKeepsOffBlockWeightsZero)
{
    const Shape s{2, 4, 1, 2, {1, 2}, false, "Tanh"};
    auto model = make(s, make_weights(s, 1));
    // Rows are output channels and columns are inputs. A norm of exactly 0 means that every entry
    // of the block is zero.
    for (const Matrix& tap : model->stages[0].conv.weights) {
        EXPECT_EQ(tap.block(0, 1, 2, 1).norm(), 0.0f); // channels 0..1 see only input 0
        EXPECT_EQ(tap.block(2, 0, 2, 1).norm(), 0.0f); // channels 2..3 see only input 1
    }
    // Later stages map 4 channels to 4, so the off-group blocks are 2 x 2 here.
    const Matrix& later = model->stages[1].conv.weights[0];
    EXPECT_EQ(later.block(0, 2, 2, 2).norm(), 0.0f);
    EXPECT_EQ(later.block(2, 0, 2, 2).norm(), 0.0f);
}

TEST(ConvNet, BlockSizeDoesNotChangeTheOutput)
{
    // Single frames, uneven sizes and one whole-signal block place the block borders at different
    // points relative to the dilations.
    const std::vector<std::vector<int>> feeds = {{64}, {1}, {37, 5, 100, 64}, {1000}};
    for (const auto& s : reference_shapes) {
        SCOPED_TRACE(testing::Message() << s.channels << " channels, groups " << s.groups);
        const auto weights = make_weights(s, 9);
        const Signal signal = random_signal(s.in_channels, 1000, 2);
        auto whole = make(s, weights);
        whole->reset(48000.0, 1000);
        // Reference run for this shape: all 1000 frames in a single process call.
        const Signal expected = run(*whole, signal, {1000});
        for (const auto& feed : feeds) {
            SCOPED_TRACE(feed.front());
            auto model = make(s, weights);
            model->reset(48000.0, 1000); // the same warm-up as the whole-signal model
            const Signal out = run(*model, signal, feed);
            for (std::size_t o = 0; o < out.size(); ++o)
                for (int t = 0; t < 1000; ++t)
                    ASSERT_NEAR(out[o][t], expected[o][t], 1e-5) << "frame " << t;
        }
        // The whole block runs as several passes through the stages, with every bit of 64-frame
        // blocks, in place too (where the channels pair up).
        auto small = make(s, weights);
        small->reset(48000.0, 1000);
        // Reset for 1000 frames like the others but fed 64 at a time, 15 full blocks and one of
        // 40.
        const Signal in_blocks = run(*small, signal, {64});
        if (s.in_channels == s.out_channels) {
            auto in_place = make(s, weights);
            in_place->reset(48000.0, 1000);
            // y is input and output at once, so a stage that wrote its output before the input was
            // read would change the result.
            Signal y = signal;
            std::vector<double*> channels;
            for (auto& c : y)
                channels.push_back(c.data());
            in_place->process(channels.data(), channels.data(), 1000);
            EXPECT_EQ(y, in_blocks);
        }
        // Exact equality, unlike the tolerance used for the odd block sizes above.
        EXPECT_EQ(expected, in_blocks);
    }
}

TEST(ConvNet, BatchNormWithUnitStatisticsPassesTheConvolutionThrough)
{
    const Shape plain{1, 2, 1, 1, {1, 2, 4}, false, "Tanh"};
    const Shape normed{1, 2, 1, 1, {1, 2, 4}, true, "Tanh"};
    const float eps = 1e-3f;
    auto plain_weights = make_weights(plain, 4);
    std::vector<float> normed_weights;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < plain.dilations.size(); ++i) {
        // With one group there is no division: 2 * 2 * 1 = 4 values for the first stage and 2 * 2
        // * 2 = 8 for each later one.
        const int conv_values = 2 * plain.channels * (i == 0 ? 1 : plain.channels);
        for (int k = 0; k < conv_values; ++k)
            normed_weights.push_back(plain_weights[pos++]);
        for (int c = 0; c < plain.channels; ++c)
            plain_weights[pos++] = 0.0f;               // no conv bias, as with batch normalisation
        // eps + var comes to 1, so scale is 1 / sqrt(1) = 1 and offset is 0 - 0 * 1 = 0: the
        // normalisation should change nothing.
        for (float v : {0.0f, 1.0f - eps, 1.0f, 0.0f}) // mean, var, weight, bias
            normed_weights.insert(normed_weights.end(), plain.channels, v);
        normed_weights.push_back(eps);
    }
    // After the loop pos stands at the head, whose weights and bias both models share.
    normed_weights.insert(normed_weights.end(), plain_weights.begin() + pos, plain_weights.end());

    auto a = make(plain, plain_weights);
    auto b = make(normed, normed_weights);
    for (const auto& stage : b->stages) {
        for (int c = 0; c < plain.channels; ++c) {
            // The scale gets a tolerance because 1 - eps is rounded in float; the offset is exact
            // since mean and bias are both 0.
            EXPECT_NEAR(stage.batchnorm.scale[c], 1.0f, 1e-6f);
            EXPECT_EQ(stage.batchnorm.offset[c], 0.0f);
        }
    }
    a->reset(48000.0, 64);
    b->reset(48000.0, 64);
    const Signal signal = random_signal(1, 300, 8);
    const Signal ya = run(*a, signal, {64});
    const Signal yb = run(*b, signal, {64});
    for (int t = 0; t < 300; ++t)
        ASSERT_NEAR(ya[0][t], yb[0][t], 1e-6) << "frame " << t;
}

TEST(ConvNet, WeightCountsAndTheWeightListChecks)
{
    struct Case {
        Shape shape;
        std::size_t count;
    };
    // The first case needs 3 stages * (2 taps + 1 bias) + 2 head values = 11; with batch
    // normalisation a stage takes 2 + 4 + 1 = 7, giving 23. The sums in the other rows list the
    // stages first and the head last.
    const Case cases[] = {
        {{1, 1, 1, 1, {1, 2, 4}, false, "Tanh"}, 11},
        {{1, 1, 1, 1, {1, 2, 4}, true, "Tanh"}, 23},
        {{2, 4, 1, 2, {1, 2}, false, "Tanh"}, 12 + 20 + 5},
        {{4, 4, 3, 4, {1}, true, "ReLU"}, 8 + 17 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(make_weights(c.shape, 0).size(), c.count);
        auto model = make(c.shape, std::vector<float>(c.count, 0.5f));
        // One current frame plus the reach of each stage: 1 + 1 + 2 + 4 = 8 for dilations 1, 2, 4.
        EXPECT_EQ(model->warm_up_sample_count(),
                  1 + std::accumulate(c.shape.dilations.begin(), c.shape.dilations.end(), 0));
        // One value too many is refused as well as one too few, each with its own message.
        expect_error<std::runtime_error>([&] { make(c.shape, std::vector<float>(c.count + 1)); },
                                         "Didn't touch all the weights when initializing ConvNet");
        expect_error<std::runtime_error>([&] { make(c.shape, std::vector<float>(c.count - 1)); },
                                         "ConvNet weight list is too short: the configuration needs " +
                                             std::to_string(c.count) + " values, the list has " +
                                             std::to_string(c.count - 1));
    }
}

TEST(ConvNet, RefusesWhatCannotBeBuilt)
{
    struct Case {
        Shape shape;
        std::size_t weights;
        const char* message;
    };
    // The convolution's messages call a stage's output count out_channels, which is `channels` in
    // Shape: {4, 6, 1, 4} reports 6. The count 400001 is 200000 taps, 100000 biases and 100001
    // head values. The three huge stages exceed 64 bits, so the count stops at the largest signed
    // value.
    const Case cases[] = {
        {{1, 1, 1, 1, {}, false, "Tanh"}, 2, "ConvNet needs at least one dilation"},
        {{1, 1, 1, 1, {1, 0}, false, "Tanh"}, 8, "ConvNet dilation 1 (0) must be at least 1"},
        {{1, 1, 1, 1, {-3}, false, "Tanh"}, 5, "ConvNet dilation 0 (-3) must be at least 1"},
        // Counted before any stage is sized, so a huge configuration allocates nothing first.
        {{1, 100000, 1, 1, {1}, false, "Tanh"},
         11,
         "ConvNet weight list is too short: the configuration needs 400001 values, the list has 11"},
        {{2147483647, 2147483647, 1, 1, {1, 1, 1}, false, "Tanh"},
         11,
         "ConvNet weight list is too short: the configuration needs 9223372036854775807 values, the list has 11"},
        {{3, 4, 1, 2, {1}, false, "Tanh"}, 100, "in_channels (3) must be divisible by numGroups (2)"},
        {{4, 6, 1, 4, {1}, false, "Tanh"}, 100, "out_channels (6) must be divisible by numGroups (4)"},
        {{1, 1, 1, 0, {1}, false, "Tanh"}, 100, "numGroups (0) must be at least 1"},
        {{1, 0, 1, 1, {1}, false, "Tanh"}, 100, "out_channels (0) must be at least 1"},
        {{0, 1, 1, 1, {1}, false, "Tanh"}, 5, "Channel counts must be positive"},
        {{1, 1, 0, 1, {1}, false, "Tanh"}, 5, "Channel counts must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::runtime_error>([&] { make(c.shape, std::vector<float>(c.weights)); }, c.message);
    }
}

TEST(ConvNet, LoadsFromAModelFile)
{
    const Shape s{1, 3, 1, 1, {1, 2, 4}, true, "Tanh"};
    const auto weights = make_weights(s, 12);
    // Names no channel counts or groups; the loaded model must still match the shape with one
    // input, one output and one group.
    const nlohmann::json config = {
        {"channels", 3}, {"dilations", {1, 2, 4}}, {"batchnorm", true}, {"activation", "Tanh"}};
    auto loaded = load_model_from_json(ryk::test::model_document("ConvNet", config, weights));
    ASSERT_NE(dynamic_cast<ConvNet*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->max_block_size(), 4096);
    EXPECT_EQ(loaded->warm_up_sample_count(), 8);
    // Built from the same weights without the loader, then reset the same way, so a difference in
    // output points to the loading path.
    auto direct = make(s, weights, 48000.0);
    loaded->reset(48000.0, 64);
    direct->reset(48000.0, 64);
    const Signal signal = random_signal(1, 256, 6);
    const Signal a = run(*loaded, signal, {64});
    const Signal b = run(*direct, signal, {64});
    for (int t = 0; t < 256; ++t)
        ASSERT_NEAR(a[0][t], b[0][t], 1e-6);

    struct BadConfig {
        const char* key;
        nlohmann::json value;
        const char* message; // nullptr: a JSON library error
    };
    const BadConfig bad[] = {
        {"dilations", 3, nullptr},
        {"dilations", {1, "2"}, nullptr},
        {"batchnorm", 1, nullptr},
        {"activation", "tanh", "Unknown activation type: tanh"},
    };
    for (const auto& b_case : bad) {
        SCOPED_TRACE(b_case.key);
        // Starts from the good config and breaks one key at a time, so the error can be put down
        // to that key.
        nlohmann::json broken = config;
        broken[b_case.key] = b_case.value;
        auto load = [&] { load_model_from_json(ryk::test::model_document("ConvNet", broken, weights)); };
        if (b_case.message)
            expect_error<std::runtime_error>(load, b_case.message);
        else
            EXPECT_THROW(load(), nlohmann::json::type_error);
    }
}

} // namespace
} // namespace ryk::convnet
