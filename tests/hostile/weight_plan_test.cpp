// The WaveNet counts its weights before it sizes anything: the count must be the one the built
// model reads, the checks on the way must be the constructors' own in their order, and a shortage
// must still come after every configuration check of the construction.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wavenet/head.h"
#include "wavenet/layer.h"
#include "wavenet/layer_array.h"
#include "wavenet/shape.h"
#include "wavenet/wavenet.h"
#include "wavenet_testing.h"

namespace ryk::wavenet {
namespace {

using testing::act;
using testing::ArrayShape;
using testing::prelu;

struct PlanCase {
    const char* name;
    std::vector<ArrayShape> arrays;
    std::optional<PostStackHeadParams> head;
};

std::vector<PlanCase> plan_cases()
{
    // The shapes have to satisfy the construction checks, since each model is really built.
    // `second.channels` is 2 because it must equal `gated.head_size`, and the channels and
    // bottleneck of `films` are 4 so that its groups of 2 divide them.
    ArrayShape plain;
    ArrayShape gated;
    gated.channels = 4;
    gated.bottleneck = 3;
    gated.kernel_sizes = {3, 2, 0};
    gated.dilations = {1, 2, 4};
    gated.gating_modes = {GatingMode::GATED, GatingMode::BLENDED, GatingMode::NONE};
    gated.head_size = 2;
    gated.head_kernel_size = 3;
    gated.head_bias = true;
    ArrayShape films;
    films.channels = 4;
    films.bottleneck = 4;
    films.condition_size = 1;
    films.head1x1 = {true, 2, 2};
    films.layer1x1 = {true, 2};
    films.groups_input = 2;
    films.head_size = 3;
    // Turns on all eight FiLMs, with the second flag true at even indexes so that both settings
    // are counted. Entries 6 and 7 follow the layer and head 1x1 convolutions and are refused
    // without them, which is why both are active above.
    for (int i = 0; i < 8; ++i)
        films.films[i] = {true, i % 2 == 0, 1};
    ArrayShape second; // follows `gated`: input 4 channels, head width 3 from its bottleneck
    second.input_size = 4;
    second.channels = 2;
    second.bottleneck = 2;
    second.head1x1 = {true, 2, 1};
    second.activations = {prelu({0.1f, 0.2f})};
    return {
        {"plain", {plain}, std::nullopt},
        {"gated, blended, no taps, head kernel 3", {gated}, std::nullopt},
        {"every FiLM, grouped 1x1 convolutions", {films}, std::nullopt},
        {"two arrays and a post-stack head",
         {gated, second},
         PostStackHeadParams{1, 3, 1, {2, 1}, act(activations::ActivationKind::ReLU)}},
    };
}

std::vector<LayerArrayParams> params_of(const std::vector<ArrayShape>& arrays)
{
    std::vector<LayerArrayParams> params;
    for (const ArrayShape& a : arrays)
        params.push_back(a.params());
    return params;
}

TEST(WeightPlan, CountsWhatTheModelReads)
{
    for (const auto& c : plan_cases()) {
        SCOPED_TRACE(c.name);
        const auto params = params_of(c.arrays);
        const long long planned = WaveNet::planned_weight_count(params, c.head.has_value(), c.head, nullptr);
        // What the built blocks read from a list longer than any of these need.
        const std::vector<float> plenty(1 << 16);
        WeightCursor cursor(plenty, "short");
        for (const LayerArrayParams& p : params)
            LayerArray(LayerArrayShape(p)).load_weights(cursor);
        if (c.head)
            PostStackHead(PostStackHeadShape(*c.head)).load_weights(cursor);
        const long long built = 1 + static_cast<long long>(cursor.consumed()); // the head scale
        EXPECT_EQ(planned, built);
        // Exactly that many weights load; one fewer is the shortage.
        const int in = params.front().input_size;
        EXPECT_NO_THROW(WaveNet(in, params, 1.0f, c.head.has_value(), c.head,
                                test::random_weights(static_cast<std::size_t>(planned), 3), nullptr, 48000.0));
        test::expect_error<std::runtime_error>(
            [&] {
                WaveNet(in, params, 1.0f, c.head.has_value(), c.head,
                        std::vector<float>(static_cast<std::size_t>(planned - 1)), nullptr, 48000.0);
            },
            "Weight mismatch: provided " + std::to_string(planned - 1) + " weights, but the model expects more.");
    }
}

// The shape runs the checks without sizing, and the layer is built from it: both report the same first error.
TEST(WeightPlan, LayerChecksMatchTheConstructor)
{
    struct Case {
        const char* name;
        void (*change)(ArrayShape&);
    };
    const Case cases[] = {
        {"conv groups", [](ArrayShape& a) { a.groups_input = 3; }},
        {"input mixin groups", [](ArrayShape& a) { a.groups_input_mixin = 2; }},
        {"bottleneck without layer1x1",
         [](ArrayShape& a) {
             a.layer1x1 = {false, 1};
             a.bottleneck = 1;
         }},
        {"layer1x1 groups",
         [](ArrayShape& a) {
             a.layer1x1 = {true, 3};
         }},
        {"layer1x1 post FiLM without layer1x1",
         [](ArrayShape& a) {
             a.layer1x1 = {false, 1};
             a.films[6] = {true};
         }},
        {"head1x1 post FiLM without head1x1", [](ArrayShape& a) { a.films[7] = {true}; }},
        {"head1x1 groups",
         [](ArrayShape& a) {
             a.head1x1 = {true, 3, 2};
         }},
        {"FiLM groups",
         [](ArrayShape& a) {
             a.films[1] = {true, true, 3};
         }},
        {"zero bottleneck, gated",
         [](ArrayShape& a) {
             a.bottleneck = 0;
             a.gating_modes = {GatingMode::GATED};
         }},
        {"negative kernel", [](ArrayShape& a) { a.kernel_sizes = {-1}; }},
        {"zero dilation", [](ArrayShape& a) { a.dilations = {0}; }},
        {"gated bottleneck past 2^30",
         [](ArrayShape& a) {
             a.bottleneck = 1 << 30;
             a.gating_modes = {GatingMode::GATED};
         }},
        {"empty PReLU slopes", [](ArrayShape& a) { a.activations = {prelu({})}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayShape array;
        c.change(array);
        const LayerArrayParams p = array.params();
        std::string planned = "accepted", built = "accepted";
        try {
            LayerShape(p, 0).weights();
        } catch (const std::exception& e) {
            planned = e.what();
        }
        try {
            Layer layer(LayerShape(p, 0));
        } catch (const std::exception& e) {
            built = e.what();
        }
        EXPECT_NE(planned, "accepted");
        EXPECT_EQ(planned, built);
    }
}

// Too few weights for a model that fails a later check of its construction: that check's message,
// as before the count moved up front. With every check passed, the shortage, before any sizing.
TEST(WeightPlan, ShortageComesAfterTheConstructionChecks)
{
    // The second array's 2 channels do not match the first one's head size of 3. The weight list
    // is empty as well, yet the mismatch must be what is reported.
    ArrayShape first;
    first.head_size = 3;
    ArrayShape second;
    second.input_size = 2;
    second.channels = 2; // != first.head_size
    test::expect_error<std::runtime_error>(
        [&] {
            WaveNet(1, params_of({first, second}), 1.0f, false, std::nullopt, {}, nullptr, 48000.0);
        },
        "channels of layer 1 (2) doesn't match head_size of preceding layer (3!\n");

    // The bad array comes second, so the checks must go through every array before a shortage is
    // reported.
    ArrayShape grouped;
    grouped.input_size = 2;
    grouped.groups_input = 3;
    test::expect_error<std::runtime_error>(
        [&] {
            WaveNet(1, params_of({ArrayShape{}, grouped}), 1.0f, false, std::nullopt, {}, nullptr, 48000.0);
        },
        "in_channels (2) must be divisible by numGroups (3)");

    // The second kernel size is 0. Both arrays and entries before it are valid, so the head's own
    // check has to run before the shortage is raised.
    const PostStackHeadParams bad_head{1, 2, 1, {3, 0}, act(activations::ActivationKind::Tanh)};
    test::expect_error<std::runtime_error>(
        [&] { WaveNet(1, params_of({ArrayShape{}}), 1.0f, true, bad_head, {}, nullptr, 48000.0); },
        "PostStackHead: kernel_sizes entries must be >= 1");

    ArrayShape wide; // 2^14 channels: sizing it first would need gigabytes
    // One convolution of kernel 3 at this width holds 3 x 2^14 x 2^14 = 805306368 floats, or 3
    // GiB. The configuration itself is valid, so the ten weights given below are the only reason
    // to refuse it.
    wide.channels = wide.bottleneck = 1 << 14;
    wide.kernel_sizes = {3};
    test::expect_error<std::runtime_error>(
        [&] { WaveNet(1, params_of({wide}), 1.0f, false, std::nullopt, std::vector<float>(10), nullptr, 48000.0); },
        "Weight mismatch: provided 10 weights, but the model expects more.");
}

} // namespace
} // namespace ryk::wavenet
