// The slimmable WaveNet: which channel counts a size selects, the narrowed records, the weight walk
// (on index-valued weights, so every kept value names its place in the full list), what detection,
// creation and construction refuse, a rebuild that fails keeping the previous width, and that a
// narrowed model runs exactly like a plain WaveNet built from the narrowed parts.
// Expected slices are written out block by block from the network's shapes.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/slimmable_wavenet.h"
#include "loading/model_config.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/layer_array.h"
#include "wavenet/wavenet.h"

namespace ryk::slimmable_wavenet {
namespace {

using activations::ActivationConfig;
using activations::ActivationKind;
using nlohmann::json;
using test::expect_error;
using wavenet::FiLMParams;
using wavenet::GatingMode;
using wavenet::Head1x1Params;
using wavenet::Layer1x1Params;
using wavenet::WaveNet;

// The rate the test models are created for. Tests that must tell which rate reached a model pass
// 44100 instead, so the two cannot be confused.
constexpr double rate = 48000.0;
// The method name that makes a section slimmable in these tests. Another name such as 'prune', or
// an empty one, is refused with the unsupported-method message.
const char* const slice = "slice_channels_uniform";

// One layer per kernel size (dilations 1, 2, 4, ...), Tanh, layer 1x1 active, bottleneck equal to
// channels, head kernel 1 with bias, no head 1x1, no FiLM.
LayerArrayParams array_params(int input_size, int channels, int head_size, std::vector<int> kernel_sizes,
                              GatingMode mode = GatingMode::NONE, int condition_size = 1)
{
    // Taken before the constructor call below, because that call moves kernel_sizes away and the
    // order in which its arguments are evaluated is not fixed. Reading size() there could see an
    // emptied vector.
    const std::size_t n = kernel_sizes.size();
    std::vector<int> dilations;
    // The dilation doubles with each layer, so three kernel sizes give 1, 2 and 4.
    for (std::size_t i = 0; i < n; ++i)
        dilations.push_back(1 << i);
    ActivationConfig tanh;
    tanh.kind = ActivationKind::Tanh;
    // The bottleneck and the head 1x1 width are copied from channels at this point. A test that
    // needs another bottleneck or an active head 1x1 overwrites the field in the returned record.
    return LayerArrayParams(
        input_size, condition_size, head_size, 1, channels, channels, std::move(kernel_sizes), std::move(dilations),
        std::vector<ActivationConfig>(n, tanh), std::vector<GatingMode>(n, mode), true, 1, 1, Layer1x1Params{true, 1},
        Head1x1Params{false, channels, 1}, std::vector<ActivationConfig>(n), FiLMParams{}, FiLMParams{}, FiLMParams{},
        FiLMParams{}, FiLMParams{}, FiLMParams{}, FiLMParams{}, FiLMParams{});
}

// Each value equals its own position, so a sliced list shows directly which positions survived. A
// float holds whole numbers exactly up to 2^24, far above the lengths used here, so exact
// comparison works.
std::vector<float> index_weights(std::size_t count)
{
    std::vector<float> weights(count);
    for (std::size_t i = 0; i < count; ++i)
        weights[i] = static_cast<float>(i);
    return weights;
}

// The full list walked by hand: each block's full shape and the part that must survive.
struct ExpectedSlice {
    // The surviving values in walk order, comparable as they stand with the result of
    // slice_weights on index_weights.
    std::vector<float> kept;
    std::size_t next = 0; // index of the next value of the full list

    // Walks one convolution in list order: rows, then columns, then taps, followed by one bias per
    // row. As an example, block(16, 1, 1, false, 8, 1) at the start keeps 0 to 7 and leaves next
    // at 16. A following block(16, 16, 2, true, 8, 8) keeps 16 to 31 from its first row, and its
    // second row begins at 48.
    void block(int rows, int cols, int taps, bool bias, int kept_rows, int kept_cols)
    {
        // The position advances in the innermost loop header, so dropped values are counted as
        // well. If only kept values advanced it, every later block would start at the wrong place.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                for (int k = 0; k < taps; ++k, ++next)
                    if (r < kept_rows && c < kept_cols)
                        kept.push_back(static_cast<float>(next));
        // The biases follow the whole matrix rather than each row, and they are cut by the row
        // limit alone. Columns have no say here.
        if (bias)
            for (int r = 0; r < rows; ++r, ++next)
                if (r < kept_rows)
                    kept.push_back(static_cast<float>(next));
    }
    // The single value that ends the list. It belongs to no array and does not depend on a channel
    // count, so it survives at each width.
    void scalar() { kept.push_back(static_cast<float>(next++)); }
};

// The WaveNet itself confirms that both lists have exactly the lengths their networks need.
void expect_buildable(const std::vector<LayerArrayParams>& params, std::vector<float> weights)
{
    // The constructor throws when the list is too long or too short for the shapes, so building
    // without an exception confirms the count. The first array's input_size serves as the
    // network's input channel count, which means params must not be empty.
    EXPECT_NO_THROW(
        WaveNet(params[0].input_size, params, 1.0f, false, std::nullopt, std::move(weights), nullptr, rate));
}

// The target list that narrows nothing, used to walk a network at its own width.
std::vector<int> full_channels(const std::vector<LayerArrayParams>& params)
{
    std::vector<int> channels;
    for (const auto& p : params)
        channels.push_back(p.channels);
    return channels;
}

// The length of the full network's list. Walking at full width keeps everything; the full model's
// constructor checks the length exactly, so a miscount here cannot go unnoticed.
std::size_t full_weight_count(const std::vector<LayerArrayParams>& params)
{
    // The values are all zero because only the length of the result matters. The supply of 2^20 =
    // 1048576 values is deliberately too long: the walk takes what the shapes need and ignores the
    // rest. The arrays must be ungrouped, since slice_weights refuses groups, and a network
    // needing more than the supply would fail with the too-short error.
    return slice_weights(params, std::vector<float>(1 << 20), full_channels(params)).size();
}

// Compares the slice with a walk written out by hand, then builds both networks. The blocks add up
// to 1322 values at full width, of which 358 remain for targets 8 and 4. The two arrays differ in
// width, so a mix-up between an array's own target and its neighbour's shows up as wrong indices.
TEST(SlimmableSlicing, TwoArraysKeepLeadingRowsAndColumns)
{
    // 16 then 8 channels (array 1's input_size 16), narrowed to 8 and 4.
    const std::vector<LayerArrayParams> full = {array_params(1, 16, 8, {2}), array_params(16, 8, 1, {2})};
    ExpectedSlice e;
    e.block(16, 1, 1, false, 8, 1); // array 0 input 1x1
    e.block(16, 16, 2, true, 8, 8); // dilated conv
    e.block(16, 1, 1, false, 8, 1); // input mixin
    e.block(16, 16, 1, true, 8, 8); // layer 1x1
    e.block(8, 16, 1, true, 4, 8);  // head rechannel: 4 rows, following array 1's target
    e.block(8, 16, 1, false, 4, 8); // array 1 input 1x1: 4 of 8 rows, 8 of 16 columns
    e.block(8, 8, 2, true, 4, 4);
    e.block(8, 1, 1, false, 4, 1);
    e.block(8, 8, 1, true, 4, 4);
    e.block(1, 8, 1, true, 1, 4); // last head rechannel keeps its head_size
    e.scalar();

    // One target per array, in network order. By this point e.next has passed the last block, so
    // it is the full length and can size the input list.
    const std::vector<int> targets = {8, 4};
    const std::vector<float> sliced = slice_weights(full, index_weights(e.next), targets);
    EXPECT_EQ(sliced, e.kept);
    expect_buildable(full, index_weights(e.next));
    // The records and the weights must be narrowed with the same targets. With different ones the
    // list would no longer have the length that the shapes ask for.
    expect_buildable(narrow_layer_array_params(full, targets), sliced);
}

// Covers the blocks the plain case leaves out. The sizes are chosen so that channels (16),
// bottleneck (4), gated rows (8), head 1x1 width (3) and condition size (2) all differ, except
// that the input size is also 2. A block that used the wrong one of them would shift all the later
// indices.
TEST(SlimmableSlicing, GatedBottleneckHead1x1AndEveryFilmBlock)
{
    LayerArrayParams p = array_params(2, 16, 1, {3}, GatingMode::GATED, 2);
    // A quarter of the channels, so narrowing to 8 gives 8 * 4 / 16 = 2. Had it stayed equal to
    // channels, a slice by channels and one by bottleneck would look alike.
    p.bottleneck = 4;
    p.head_bias = false;
    p.head1x1_params = {true, 3, 1};
    // The FiLM blocks alternate between having a shift and not, because a shift doubles the rows.
    // conv_pre_film acts on 16 channels and has 32 rows with its shift, while conv_post_film acts
    // on the 8 gated rows and has just those 8. Each takes its columns from the condition size.
    p.conv_pre_film_params = {true, true, 1};
    p.conv_post_film_params = {true, false, 1};
    p.input_mixin_pre_film_params = {true, true, 1};
    p.input_mixin_post_film_params = {true, false, 1};
    p.activation_pre_film_params = {true, true, 1};
    p.activation_post_film_params = {true, true, 1};
    p.layer1x1_post_film_params = {true, false, 1};
    p.head1x1_post_film_params = {true, true, 1};
    const std::vector<LayerArrayParams> full = {p};

    // 16 channels to 8: bottleneck 4 to 2, gated rows 2B = 8 to 2b = 4; two input and condition channels.
    ExpectedSlice e;
    e.block(16, 2, 1, false, 8, 2); // input 1x1
    e.block(8, 16, 3, true, 4, 8);  // dilated conv: the first 2b of its 2B rows and biases
    e.block(8, 2, 1, false, 4, 2);  // input mixin
    e.block(16, 4, 1, true, 8, 2);  // layer 1x1
    e.block(3, 4, 1, true, 3, 2);   // head 1x1 keeps all its rows
    e.block(32, 2, 1, true, 16, 2); // conv_pre_film, with shift
    e.block(8, 2, 1, true, 4, 2);   // conv_post_film
    e.block(4, 2, 1, true, 4, 2);   // input_mixin_pre_film, with shift: all of it
    e.block(8, 2, 1, true, 4, 2);   // input_mixin_post_film
    e.block(16, 2, 1, true, 8, 2);  // activation_pre_film, with shift
    e.block(8, 2, 1, true, 4, 2);   // activation_post_film, with shift
    e.block(16, 2, 1, true, 8, 2);  // layer1x1_post_film
    e.block(6, 2, 1, true, 6, 2);   // head1x1_post_film, with shift: all of it
    e.block(1, 3, 1, false, 1, 3);  // head rechannel from the head 1x1 width, no bias
    e.scalar();

    // The single array is the first and the last at once, so neither its input size nor its head
    // size follows a neighbour. Both keep their full values.
    const std::vector<float> sliced = slice_weights(full, index_weights(e.next), {8});
    EXPECT_EQ(sliced, e.kept);
    expect_buildable(full, index_weights(e.next));
    expect_buildable(narrow_layer_array_params(full, {8}), sliced);
}

TEST(SlimmableSlicing, RefusesGroupingsAndHeadKernelsBeforeTheWalk)
{
    // One change applied to a fresh, valid array. A plain function pointer is enough because the
    // lambdas capture nothing.
    struct Case {
        const char* name;
        void (*change)(LayerArrayParams&);
        const char* message; // nullptr: slices
    };
    // Entries that break two rules at once fix the order of the checks: the rule reported must be
    // the earlier one. Together they give head kernel, groups_input, groups_input_mixin, layer
    // 1x1, head 1x1, then FiLM. Reordering the checks changes which message a user sees.
    const Case cases[] = {
        {"head kernel 2", [](LayerArrayParams& p) { p.head_kernel_size = 2; },
         "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
         "implemented)"},
        {"head kernel before groups",
         [](LayerArrayParams& p) {
             p.head_kernel_size = 2;
             p.groups_input = 2;
         },
         "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
         "implemented)"},
        {"groups_input", [](LayerArrayParams& p) { p.groups_input = 2; },
         "SlimmableWavenet: groups_input > 1 not supported"},
        {"groups_input before mixin",
         [](LayerArrayParams& p) {
             // Both groupings are wrong here, and the message must name groups_input.
             p.groups_input = 2;
             p.groups_input_mixin = 2;
         },
         "SlimmableWavenet: groups_input > 1 not supported"},
        {"groups_input_mixin", [](LayerArrayParams& p) { p.groups_input_mixin = 2; },
         "SlimmableWavenet: groups_input_mixin > 1 not supported"},
        {"layer1x1 groups", [](LayerArrayParams& p) { p.layer1x1_params.groups = 2; },
         "SlimmableWavenet: layer1x1 groups > 1 not supported"},
        {"inactive layer1x1 groups",
         [](LayerArrayParams& p) {
             // A block that is switched off has no weights in the list, so its group count is
             // irrelevant and must not cause a refusal. The inactive head 1x1 and the inactive
             // FiLM entries below rest on the same rule.
             p.layer1x1_params = {false, 2};
         },
         nullptr},
        {"head1x1 groups",
         [](LayerArrayParams& p) {
             p.head1x1_params = {true, 4, 2};
         },
         "SlimmableWavenet: head1x1 groups > 1 not supported"},
        {"inactive head1x1 groups",
         [](LayerArrayParams& p) {
             p.head1x1_params = {false, 4, 2};
         },
         nullptr},
        {"head1x1 before FiLM",
         [](LayerArrayParams& p) {
             // The head 1x1 and a FiLM block are both grouped, and the head 1x1 must be reported.
             p.head1x1_params = {true, 4, 2};
             p.conv_pre_film_params = {true, true, 2};
         },
         "SlimmableWavenet: head1x1 groups > 1 not supported"},
        {"grouped FiLM",
         [](LayerArrayParams& p) {
             p.conv_post_film_params = {true, false, 2};
         },
         "SlimmableWavenet: conv_post_film groups > 1 not supported"},
        {"grouped head1x1_post_film",
         [](LayerArrayParams& p) {
             // The head 1x1 is made active with a single group, so it passes its own check and the
             // refusal can come only from the FiLM block behind it.
             p.head1x1_params = {true, 4, 1};
             p.head1x1_post_film_params = {true, false, 2};
         },
         "SlimmableWavenet: head1x1_post_film groups > 1 not supported"},
        {"inactive grouped FiLM",
         [](LayerArrayParams& p) {
             p.activation_pre_film_params = {false, true, 2};
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerArrayParams p = array_params(1, 4, 1, {2});
        c.change(p);
        // No weights at all: a refusal must come before the walk reads anything.
        auto run = [&] { slice_weights({p}, {}, {2}); };
        // With an empty list, an accepted array still fails, but at its first read. The too-short
        // message therefore proves that the shape checks let the array through and that the walk
        // began.
        if (c.message)
            expect_error<std::runtime_error>(run, c.message);
        else
            expect_error<std::runtime_error>(
                run, "SlimmableWavenet: the weight list is shorter than the full network needs");
    }

    // Every array is tested, also one that keeps its full width.
    std::vector<LayerArrayParams> two = {array_params(1, 8, 4, {2}), array_params(8, 4, 1, {2})};
    // Computed while both arrays are still ungrouped. After the next line the count itself would
    // be refused, because it goes through slice_weights too.
    const std::vector<float> enough = index_weights(full_weight_count(two));
    two[1].groups_input = 2;
    expect_error<std::runtime_error>(
        [&] {
            // Array 0 goes from 8 to 4, while array 1 already has 4 channels. The refusal must
            // come from array 1 although nothing in its own channel count changes.
            slice_weights(two, enough, {4, 4});
        },
        "SlimmableWavenet: groups_input > 1 not supported");
}

// Checks the narrowed records field by field and builds no network from them. That leaves the test
// free to use values such as a head 1x1 of 5 rows, which are there to be told apart rather than to
// fit together.
TEST(SlimmableNarrowing, BottleneckQuotientAndChannelChaining)
{
    std::vector<LayerArrayParams> full = {array_params(1, 16, 12, {3, 3}), array_params(16, 12, 8, {2}),
                                          array_params(12, 8, 1, {2})};
    full[0].bottleneck = 4;
    full[1].layer1x1_params.active = false; // bottleneck must then equal channels
    // Differs from the 1 of the other arrays, so a condition size taken from the wrong array would
    // be noticed.
    full[2].condition_size = 3;
    full[2].head1x1_params = {true, 5, 1};
    full[2].activation_post_film_params = {true, true, 1};

    // The targets and the bottleneck expected for each of the three arrays.
    struct Case {
        std::vector<int> targets;
        int bottleneck0, bottleneck1, bottleneck2;
    };
    // Array 0 scales its bottleneck by integer division, so 16 * 4 / 16 returns the full 4 in the
    // last row. Array 2 starts with a bottleneck equal to its 8 channels and therefore ends at its
    // target: 4 * 8 / 8 = 4.
    const Case cases[] = {
        {{2, 6, 4}, 1, 6, 4},   // 2 * 4 / 16 = 0, raised to 1; no layer 1x1: the target itself
        {{8, 12, 8}, 2, 12, 8}, // 8 * 4 / 16 = 2
        {{16, 3, 2}, 4, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.targets));
        const std::vector<LayerArrayParams> n = narrow_layer_array_params(full, c.targets);
        // A fatal check, because the loop below indexes three records and would read past the end
        // of a shorter result.
        ASSERT_EQ(n.size(), 3u);
        const int bottlenecks[] = {c.bottleneck0, c.bottleneck1, c.bottleneck2};
        // Each array reads what the one before it puts out, so its input size is the preceding
        // target. The first reads the network input and stays at 1.
        const int input_sizes[] = {1, c.targets[0], c.targets[1]};
        // The head size runs the other way and follows the next array's target. The last array has
        // no successor and keeps its own value of 1. For targets 2, 6, 4 the head sizes are 6, 4,
        // 1.
        const int head_sizes[] = {c.targets[1], c.targets[2], 1};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(n[i].channels, c.targets[i]);
            EXPECT_EQ(n[i].bottleneck, bottlenecks[i]);
            EXPECT_EQ(n[i].input_size, input_sizes[i]);
            EXPECT_EQ(n[i].head_size, head_sizes[i]);
            // From here on the fields must come through unchanged. They do not depend on the
            // channel count, and the head 1x1 keeps its output width even when the array around it
            // shrinks.
            EXPECT_EQ(n[i].condition_size, full[i].condition_size);
            EXPECT_EQ(n[i].head_kernel_size, full[i].head_kernel_size);
            EXPECT_EQ(n[i].kernel_sizes, full[i].kernel_sizes);
            EXPECT_EQ(n[i].dilations, full[i].dilations);
            EXPECT_EQ(n[i].gating_modes, full[i].gating_modes);
            EXPECT_EQ(n[i].layer1x1_params.active, full[i].layer1x1_params.active);
            EXPECT_EQ(n[i].head1x1_params.active, full[i].head1x1_params.active);
            EXPECT_EQ(n[i].head1x1_params.out_channels, full[i].head1x1_params.out_channels);
            EXPECT_EQ(n[i].activation_post_film_params.active, full[i].activation_post_film_params.active);
        }
    }
}

// ---- Models loaded from model files ----

json slimmable_section(const std::vector<int>& allowed)
{
    return {{"method", slice}, {"kwargs", {{"allowed_channels", allowed}}}};
}

// The JSON counterpart of array_params, with two layers of kernel size 2 unless told otherwise.
json layer_json(int input_size, int channels, int head_size, const json& extra = json::object())
{
    json layer = {{"input_size", input_size}, {"condition_size", 1}, {"channels", channels}, {"head_size", head_size},
                  {"head_bias", true},        {"kernel_size", 2},    {"dilations", {1, 2}},  {"activation", "Tanh"}};
    // Merges at the top level: a key in extra replaces the default of the same name, as
    // kernel_size 3 does in rich_config, and a new key such as slimmable is added.
    layer.update(extra);
    return layer;
}

json wavenet_config(const std::vector<json>& layers)
{
    return {{"layers", layers}, {"head_scale", 0.5}};
}

// `fewer` values less than the ungrouped network of the same shapes needs.
std::vector<float> weights_for(const json& config, unsigned seed = 7, std::size_t fewer = 0)
{
    // Uses the WaveNet parser to turn the JSON into shapes, so the tests need not repeat the
    // defaults for missing keys. Only the layer arrays and the closing value are counted.
    auto params = wavenet::parse_wavenet_config(config, rate).layer_array_params;
    // slice_weights refuses grouped inputs, so the count is taken as if there were none. A config
    // that does use groups needs a shorter list and states the difference through fewer.
    for (auto& p : params)
        p.groups_input = 1;
    // The subtraction is unsigned, so fewer must not exceed the count. The same seed and config
    // give the same weights, which lets a test rebuild the list that load used.
    return test::random_weights(full_weight_count(params) - fewer, seed, 0.3f);
}

// Goes through the real loader, so detection, creation and the first preparation all take part. A
// config the parser rejects throws here as well.
std::unique_ptr<DSP> load(const json& config, unsigned seed = 7, std::size_t fewer = 0)
{
    return load_model_from_json(test::model_document("WaveNet", config, weights_for(config, seed, fewer), rate));
}

// Returns a reference into the given model, so the caller must keep the owning pointer alive. A
// wrong type throws instead of recording a failure, since there would be no object to return.
SlimmableWavenet& as_slimmable(DSP& model)
{
    auto* slimmable = dynamic_cast<SlimmableWavenet*>(&model);
    if (slimmable == nullptr)
        throw std::logic_error("not a SlimmableWavenet");
    return *slimmable;
}

// Two sines of unrelated frequency, with a peak of at most 0.8. The signal depends on the frame
// number alone, so two runs receive identical input.
std::vector<double> test_signal(int frames)
{
    std::vector<double> x(frames);
    for (int t = 0; t < frames; ++t)
        x[t] = 0.6 * std::sin(0.05 * t) + 0.2 * std::cos(0.31 * t);
    return x;
}

// Runs `input` through the model in blocks of the given sizes, cycled.
// Array 0: 16 channels, allowed 4, 8, 12, 16; array 1: 8 channels, allowed 2, 5, 8.
json selection_config()
{
    return wavenet_config({layer_json(1, 16, 8, {{"slimmable", slimmable_section({4, 8, 12, 16})}}),
                           layer_json(16, 8, 1, {{"slimmable", slimmable_section({2, 5, 8})}})});
}

// The entry is the floor of count * size, limited to the valid indices. For 0.3 the first array
// gets 4 * 0.3 = 1.2, entry 1, which is 8, and the second gets 3 * 0.3 = 0.9, entry 0, which is 2.
// The lists have different lengths, so the arrays switch at different sizes.
TEST(SlimmableSelection, SizeSelectsEntryFloorOfCountTimesSize)
{
    auto model = load(selection_config());
    SlimmableWavenet& slim = as_slimmable(*model);
    EXPECT_EQ(slim.active_channels, (std::vector<int>{16, 8}));
    slim.reset(rate, 64);

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double size;
        int first, second;
    };
    // The pairs 0.2499 and 0.25, and 0.74 and 0.75, sit on either side of a step of the four-entry
    // list: 4 * 0.74 = 2.96 still gives entry 2, while 0.75 gives entry 3. A size of 1.0 gives 4,
    // one past the end, and must be limited to the last entry.
    const Case cases[] = {
        {0.0, 4, 2},
        {0.3, 8, 2},
        {0.6, 12, 5},
        {1.0, 16, 8},
        {0.74, 12, 8},
        {0.75, 16, 8},
        {0.2499, 4, 2},
        {0.25, 8, 2},
        {0.5, 12, 5},
        {0.34, 8, 5},
        {std::numeric_limits<double>::quiet_NaN(), 16, 8}, // NaN: the full width
        {-0.5, 4, 2},
        {-inf, 4, 2},
        {1e30, 16, 8},
        {inf, 16, 8},
        {1.5, 16, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Starts each case from the narrowest width. Several neighbouring cases expect 16 and 8,
        // and without this step a call that did nothing would pass on the result of the case
        // before.
        slim.set_slimmable_size(0.0);
        slim.set_slimmable_size(c.size);
        EXPECT_EQ(slim.active_channels, (std::vector<int>{c.first, c.second}));
        // Fetched anew for each case, because a change of width replaces the active model and a
        // reference to the old one would dangle. The arrays themselves are inspected too, so a
        // correct active_channels over a wrongly built network is caught.
        const auto& arrays = dynamic_cast<WaveNet&>(*slim.active_model).layer_arrays;
        EXPECT_EQ(arrays[0].channels(), c.first);
        EXPECT_EQ(arrays[1].channels(), c.second);
        EXPECT_EQ(arrays[0].head_size(), c.second);
    }
}

TEST(SlimmableSelection, ArrayWithoutSectionKeepsItsWidthButFollowsTheNextArray)
{
    // Only array 1 is slimmable, with the default list 1, 2, 3, 4.
    auto model = load(wavenet_config({layer_json(1, 6, 4), layer_json(6, 4, 1, {{"slimmable", {{"method", slice}}}})}));
    SlimmableWavenet& slim = as_slimmable(*model);
    // An empty list is how an array without slimming is stored. Its target is its own channel
    // count, whatever the size.
    EXPECT_TRUE(slim.per_array_allowed_channels[0].empty());
    EXPECT_EQ(slim.per_array_allowed_channels[1], (std::vector<int>{1, 2, 3, 4}));
    // Four entries at 0.5 give index 2, the third entry, which is 3.
    slim.set_slimmable_size(0.5);
    EXPECT_EQ(slim.active_channels, (std::vector<int>{6, 3}));
    const auto& arrays = dynamic_cast<WaveNet&>(*slim.active_model).layer_arrays;
    EXPECT_EQ(arrays[0].channels(), 6);
    EXPECT_EQ(arrays[0].head_size(), 3) << "the first array's head rechannel rows follow the second's target";
    EXPECT_EQ(arrays[1].input_size(), 6);
}

// Tells which exception a table entry expects. expect_error takes the type as a template argument,
// so it cannot be stored in the table and is chosen by the switch below.
enum class ErrorKind { NONE, RUNTIME, TYPE };

// Bad sections must stop the load with a precise message, while two odd but tolerated forms must
// still load. The configs start from selection_config with one change each, or hold a single array
// with a faulty list.
TEST(SlimmableCreation, ParsesFullyThenChecksTheSlimmableSections)
{
    const json head = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
    json with_head = selection_config();
    with_head["head"] = head;
    json missing_head = selection_config();
    missing_head["layers"][1].erase("head_size");
    json method_absent = selection_config();
    // Array 1 still names the slicing method, so the config is treated as slimmable. The section
    // without a method is then refused, with an empty name in the message.
    method_absent["layers"][0]["slimmable"].erase("method");
    json method_null = selection_config();
    // A null is not the same as an absent key: the JSON library's own type error comes through
    // rather than the message for an unsupported method.
    method_null["layers"][1]["slimmable"]["method"] = nullptr;
    json allowed_number = selection_config();
    allowed_number["layers"][0]["slimmable"]["kwargs"]["allowed_channels"] = 16;
    json allowed_fraction = selection_config();
    allowed_fraction["layers"][0]["slimmable"]["kwargs"]["allowed_channels"] = {4, 8.5, 16};
    json slimmable_not_object = selection_config();
    // A section that is not an object counts as no section for that array. Array 1 keeps a proper
    // one, so the model is still a slimmable one.
    slimmable_not_object["layers"][0]["slimmable"] = "yes";

    struct Case {
        const char* name;
        json config;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"allowed 8, 8, 16", wavenet_config({layer_json(1, 16, 1, {{"slimmable", slimmable_section({8, 8, 16})}})}),
         ErrorKind::RUNTIME, "SlimmableWavenet: allowed_channels must be sorted ascending"},
        {"allowed 8, 12 for 16", wavenet_config({layer_json(1, 16, 1, {{"slimmable", slimmable_section({8, 12})}})}),
         ErrorKind::RUNTIME,
         "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
        {"post-stack head", with_head, ErrorKind::RUNTIME, "SlimmableWavenet: post-stack head is not supported"},
        {"WaveNet parse errors first", missing_head, ErrorKind::RUNTIME,
         "Layer array 1: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' "
         "and 'head_bias'"},
        {"method absent beside a slicing array", method_absent, ErrorKind::RUNTIME,
         "SlimmableWavenet: unsupported slimmable method ''"},
        {"method null", method_null, ErrorKind::TYPE,
         "[json.exception.type_error.302] type must be string, but is null"},
        {"allowed_channels a number", allowed_number, ErrorKind::RUNTIME,
         "SlimmableWavenet: allowed_channels must be an array of integers"},
        {"fractional entry cut toward zero", allowed_fraction, ErrorKind::NONE, ""},
        {"non-object section runs at full width", slimmable_not_object, ErrorKind::NONE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] { load(c.config); };
        switch (c.kind) {
        case ErrorKind::NONE:
            EXPECT_NO_THROW(run());
            break;
        case ErrorKind::RUNTIME:
            expect_error<std::runtime_error>(run, c.message);
            break;
        case ErrorKind::TYPE:
            expect_error<json::type_error>(run, c.message);
            break;
        }
    }

    // Loads the two accepted configs again to see what was stored: 8.5 has become 8, and the
    // section that was a string has left an empty list.
    auto fraction = load(allowed_fraction);
    EXPECT_EQ(as_slimmable(*fraction).per_array_allowed_channels[0], (std::vector<int>{4, 8, 16}));
    auto not_object = load(slimmable_not_object);
    EXPECT_TRUE(as_slimmable(*not_object).per_array_allowed_channels[0].empty());
}

TEST(SlimmableCreation, ModelKeyHoldsTheConfigurationThatIsBuilt)
{
    // The detection reads the outer "layers"; everything else comes from "model".
    json inner = wavenet_config({layer_json(1, 4, 1, {{"slimmable", slimmable_section({2, 4})}})});
    // Holds no more than detection needs. Without channels or a head scale, this outer part could
    // not be built by itself.
    json outer = json::parse(R"({"layers": [{"slimmable": {"method": "slice_channels_uniform"}}]})");
    outer["model"] = inner;
    // The weights are counted from the inner config, since that is the network that gets built.
    auto model = load_model_from_json(test::model_document("WaveNet", outer, weights_for(inner), rate));
    SlimmableWavenet& slim = as_slimmable(*model);
    EXPECT_EQ(slim.per_array_allowed_channels, (std::vector<std::vector<int>>{{2, 4}}));
    EXPECT_EQ(slim.active_channels, (std::vector<int>{4}));
}

// Calls the constructor directly, past the parser. As in the JSON refusals, entries with two
// faults fix the order: number of lists, then each array's list in turn, then at least one list,
// then the post-stack head, then the weight count.
TEST(SlimmableConstruction, ChecksInOrder)
{
    const std::vector<LayerArrayParams> params = {array_params(1, 16, 8, {2}), array_params(16, 8, 1, {2})};
    // These are the shapes of the first slicing test, so the count is 1322.
    const std::size_t count = full_weight_count(params);
    struct Case {
        const char* name;
        // One list per array, where an empty one means the array is not slimmable.
        std::vector<std::vector<int>> lists;
        bool with_head;
        std::size_t weights;
        std::string message; // empty: builds
    };
    // The array 0 case shows that each list is finished before the next one begins: {8, 12} is
    // ascending but does not end at 16, and that is reported before the descending {8, 4} of array
    // 1. The last case shows that a single entry is a valid list if it is the full width.
    const Case cases[] = {
        {"one list for two arrays",
         {{4, 16}},
         false,
         count,
         "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays"},
        {"list count before head",
         {{4, 16}},
         true,
         count,
         "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays"},
        {"equal neighbours",
         {{8, 8, 16}, {}},
         false,
         count,
         "SlimmableWavenet: allowed_channels must be sorted ascending"},
        {"descending in array 1",
         {{4, 16}, {8, 4}},
         false,
         count,
         "SlimmableWavenet: allowed_channels must be sorted ascending"},
        {"array 0 last entry before array 1 order",
         {{8, 12}, {8, 4}},
         false,
         count,
         "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
        {"last entry above channels",
         {{}, {4, 16}},
         false,
         count,
         "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
        {"no list at all",
         {{}, {}},
         false,
         count,
         "SlimmableWavenet: at least one layer array must have allowed_channels"},
        {"no list before head",
         {{}, {}},
         true,
         count,
         "SlimmableWavenet: at least one layer array must have allowed_channels"},
        {"post-stack head", {{}, {4, 8}}, true, count, "SlimmableWavenet: post-stack head is not supported"},
        {"full model checks the weights",
         {{}, {4, 8}},
         false,
         count + 1,
         "Weight mismatch: assigned " + std::to_string(count) + " weights, but " + std::to_string(count + 1) +
             " were provided."},
        {"builds", {{16}, {2, 8}}, false, count, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&] {
            // Builds a temporary and drops it at once, since all that matters is whether the
            // constructor throws. The fixed arguments are one input channel, a head scale of 0.5
            // and no conditioning model.
            SlimmableWavenet(params, c.lists, 1, 0.5f, c.with_head, nullptr, index_weights(c.weights), rate);
        };
        if (!c.message.empty())
            expect_error<std::runtime_error>(build, c.message);
        else
            EXPECT_NO_THROW(build());
    }
}

// Detection looks at the slimmable sections before the rest is parsed, so an incomplete config
// still gives the error of its section. The section without a method in the first layer is passed
// over, and the one naming 'prune' is refused.
TEST(SlimmableDetection, RunsBeforeAnythingElseOfTheConfig)
{
    const auto& registry = ConfigParserRegistry::instance();
    // Nothing but the section: no channels, no head_scale, and a conditioning model that would fail.
    const json unsupported = json::parse(R"({"condition_dsp": {"version": "0.7.0"},
                                             "layers": [{"slimmable": {}}, {"slimmable": {"method": "prune"}}]})");
    expect_error<std::runtime_error>([&] { registry.parse_config("WaveNet", unsupported, rate); },
                                     "SlimmableWavenet: unsupported slimmable method 'prune'");
    expect_error<json::type_error>(
        [&] { registry.parse_config("WaveNet", json::parse(R"({"layers": [{"slimmable": {"method": 3}}]})"), rate); },
        "[json.exception.type_error.302] type must be string, but is number");

    // A slicing section: the config is stored as given and parsed only by create().
    const json unparsed = json::parse(R"({"layers": [{"slimmable": {}},
                                                     {"slimmable": {"method": "slice_channels_uniform"}}]})");
    // The rate differs from the usual one, so the stored value can only have come from this
    // argument.
    auto stored = registry.parse_config("WaveNet", unparsed, 44100.0);
    auto* slimmable_config = dynamic_cast<SlimmableWavenetConfig*>(stored.get());
    // Fatal, because the next checks go through the pointer.
    ASSERT_NE(slimmable_config, nullptr);
    EXPECT_EQ(slimmable_config->config, unparsed);
    EXPECT_EQ(slimmable_config->expected_sample_rate, 44100.0);
}

// Neither section names a method in a usable form: one has kwargs alone, the other is a bare
// string. The allowed_channels list is then ignored and the ordinary WaveNet is built.
TEST(SlimmableDetection, SectionsWithoutMethodGiveAPlainWaveNet)
{
    const json config = wavenet_config(
        {layer_json(1, 4, 1, {{"slimmable", json::parse(R"({"kwargs": {"allowed_channels": [2, 4]}})")}}),
         layer_json(4, 1, 1, {{"slimmable", "slice_channels_uniform"}})});
    auto parsed = ConfigParserRegistry::instance().parse_config("WaveNet", config, rate);
    EXPECT_NE(dynamic_cast<wavenet::WaveNetConfig*>(parsed.get()), nullptr);
    auto model = load(config);
    EXPECT_NE(dynamic_cast<WaveNet*>(model.get()), nullptr);

    // Shapes that hold no list of layer objects must be answered with false rather than an
    // exception: a top-level array, layers given as an object, and entries that are numbers,
    // strings or null.
    EXPECT_FALSE(detect_slimmable(json::array()));
    EXPECT_FALSE(detect_slimmable(json::parse(R"({"layers": {"slimmable": {"method": "slice_channels_uniform"}}})")));
    EXPECT_FALSE(detect_slimmable(json::parse(R"({"layers": [1, "x", null, {"slimmable": null}]})")));
}

// Gated and blended layers, a bottleneck below the channel count, a FiLM block and a conditioning
// model: a narrowed model must equal a plain WaveNet built from the narrowed parts.
json rich_config()
{
    // Two coefficients and a bias account for the three weights. The whole document is embedded in
    // the config below, so it carries its own weights and does not draw on the WaveNet's list.
    const json condition =
        test::model_document("Linear", {{"receptive_field", 2}, {"bias", true}}, {0.5f, -0.25f, 0.1f}, rate);
    json config = wavenet_config(
        {layer_json(1, 8, 4,
                    {{"bottleneck", 4},
                     {"gating_mode", "gated"},
                     {"activation_post_film", {{"shift", true}}},
                     {"slimmable", slimmable_section({4, 8})}}),
         layer_json(8, 4, 1,
                    {{"kernel_size", 3}, {"gating_mode", "blended"}, {"slimmable", slimmable_section({2, 4})}})});
    config["condition_dsp"] = condition;
    return config;
}

// Compares two routes to the same network: the slimmable model narrowing itself, and a plain
// WaveNet put together from narrow_layer_array_params and slice_weights.
TEST(SlimmableProcessing, NarrowedModelEqualsPlainWaveNetFromNarrowedParts)
{
    const json config = rich_config();
    // Made separately from load because both models need this very list, one in full and the other
    // sliced.
    const std::vector<float> weights = weights_for(config, 11);
    auto model = load_model_from_json(test::model_document("WaveNet", config, weights, rate));
    SlimmableWavenet& slim = as_slimmable(*model);
    slim.reset(rate, 64);
    // Both arrays have two entries, and 2 * 0.4 = 0.8 selects the first of each: 4 and 2.
    slim.set_slimmable_size(0.4);
    ASSERT_EQ(slim.active_channels, (std::vector<int>{4, 2}));

    const auto full = wavenet::parse_wavenet_config(config, rate).layer_array_params;
    const std::vector<int> targets = {4, 2};
    // The scale of 0.5 repeats the head_scale that wavenet_config writes. The conditioning model
    // is loaded separately, so the two networks share no running state.
    WaveNet plain(1, narrow_layer_array_params(full, targets), 0.5f, false, std::nullopt,
                  slice_weights(full, weights, targets), load_model_from_json(config["condition_dsp"]), rate);
    plain.reset(rate, 64);

    const std::vector<double> input = test_signal(300);
    const std::vector<int> blocks = {64};
    const std::vector<double> expected = test::process_in_blocks(plain, input, blocks);
    const std::vector<double> actual = test::process_in_blocks(slim, input, blocks);
    // Exact equality is intended. The same weights, shapes and block sizes go through the same
    // computation, so even a last-bit difference would point to a network built differently.
    EXPECT_EQ(actual, expected);
    // Two silent outputs would also be equal, so the output must carry some energy for the
    // comparison to mean anything.
    double energy = 0.0;
    for (double v : expected)
        energy += v * v;
    EXPECT_GT(energy, 1e-6) << "the comparison needs a signal";
}

TEST(SlimmableProcessing, BlockSizesGiveTheSameOutput)
{
    auto model = load(rich_config(), 5);
    SlimmableWavenet& slim = as_slimmable(*model);
    // The width is chosen before the reset, the reverse of the order in the test above.
    slim.set_slimmable_size(0.4);
    const std::vector<double> input = test_signal(257);
    slim.reset(rate, 64);
    const std::vector<double> whole = test::process_in_blocks(slim, input, {64});
    // No block is longer than the 64 frames given to reset. The uneven list adds up to 135 frames,
    // so it is started a second time within the 257 frames.
    for (const std::vector<int>& blocks : {std::vector<int>{1}, std::vector<int>{7, 64, 13, 1, 50}}) {
        SCOPED_TRACE(::testing::PrintToString(blocks));
        // Brings the model back to its starting state. Otherwise the history of the previous run
        // would flow into the first frames of this one.
        slim.reset(rate, 64);
        const std::vector<double> split = test::process_in_blocks(slim, input, blocks);
        // A small tolerance instead of equality, because a different block length may round
        // differently. The check is fatal, so a real difference stops at its first frame.
        for (std::size_t t = 0; t < input.size(); ++t)
            ASSERT_NEAR(split[t], whole[t], 1e-6) << "frame " << t;
    }
}

// Follows the sample rate and block size through a series of rebuilds. The slimmable model
// remembers the last reset, and a replacement model must arrive prepared with those values, ready
// to process.
TEST(SlimmableLifecycle, ResetIsRememberedAndReachesEveryNewModel)
{
    auto model = load(selection_config());
    SlimmableWavenet& slim = as_slimmable(*model);
    EXPECT_EQ(slim.warm_up_sample_count(), 0);
    EXPECT_EQ(slim.last_reset_max_block_size, 0);
    EXPECT_EQ(slim.last_reset_sample_rate, 0.0);

    // Before any reset a new model gets the model's own rate and is prepared as the loader prepared
    // the first one (warmed up, sized for 4096 frames), so it is never left unsized.
    slim.set_slimmable_size(0.0);
    EXPECT_EQ(slim.active_model->expected_sample_rate(), rate);
    EXPECT_EQ(slim.active_model->max_block_size(), 4096);

    // Both values differ from the ones before (48000 and 4096), so a leftover is recognisable.
    slim.reset(44100.0, 32);
    EXPECT_EQ(slim.last_reset_sample_rate, 44100.0);
    EXPECT_EQ(slim.last_reset_max_block_size, 32);
    // The reset is recorded in the last_reset fields and passed on to the active model. The outer
    // model's own rate and block size stay unset.
    EXPECT_FALSE(slim.has_external_sample_rate());
    EXPECT_EQ(slim.max_block_size(), 0);
    EXPECT_EQ(slim.active_model->max_block_size(), 32);
    EXPECT_EQ(slim.active_model->external_sample_rate(), 44100.0);

    // Kept for its address alone and never dereferenced, since the model it points to may be
    // replaced further down.
    const DSP* before = slim.active_model.get();
    slim.set_slimmable_size(0.1); // still the first entries
    EXPECT_EQ(slim.active_model.get(), before) << "same channel counts: no rebuild";

    slim.set_slimmable_size(0.6);
    // Comparing addresses proves a replacement only if the new model is built while the old one
    // still exists. If the old one were freed first, the new one could land at the same address.
    EXPECT_NE(slim.active_model.get(), before);
    // After a reset, a new model is created for the rate of that reset and no longer for the
    // model's own 48000.
    EXPECT_EQ(slim.active_model->expected_sample_rate(), 44100.0);
    EXPECT_EQ(slim.active_model->max_block_size(), 32);
    EXPECT_TRUE(slim.active_model->has_external_sample_rate());

    // Sizing reaches the active model too: a model holding this one sizes it only this way.
    slim.set_max_block_size(128);
    EXPECT_EQ(slim.max_block_size(), 128);
    EXPECT_EQ(slim.active_model->max_block_size(), 128);
}

// A failed size change must leave the previous model running, untouched.
void expect_failed_change_keeps_width(const json& config, double size, const std::string& message,
                                      std::size_t fewer_weights = 0)
{
    // The full-width model must load and run, so the config has to be one that breaks only when
    // narrowed. fewer_weights makes up for grouped inputs, which weights_for does not count.
    auto model = load(config, 7, fewer_weights);
    SlimmableWavenet& slim = as_slimmable(*model);
    slim.reset(rate, 64);
    const std::vector<double> input = test_signal(200);
    // The reference output at full width, taken from a freshly reset model.
    const std::vector<double> before = test::process_in_blocks(slim, input, {64});
    // A copy, so that a change to the live list during the failed call would show.
    const std::vector<int> channels = slim.active_channels;
    const DSP* active = slim.active_model.get();

    expect_error<std::runtime_error>([&] { slim.set_slimmable_size(size); }, message);
    EXPECT_EQ(slim.active_model.get(), active);
    EXPECT_EQ(slim.active_channels, channels);
    // The reference run left its history in the model, so it is reset before the repeat. Equal
    // output then shows that the failed change altered neither the weights nor the shapes.
    slim.reset(rate, 64);
    EXPECT_EQ(test::process_in_blocks(slim, input, {64}), before);
}

// A grouped array is fine for the plain WaveNet but cannot be sliced. Since the walk passes
// through all the arrays, narrowing array 0 fails because of array 1.
TEST(SlimmableRebuild, GroupedArrayFailsOnlyWhenNarrowed)
{
    // Loads and runs at full width; array 1 keeps its width but is grouped.
    const json config = wavenet_config(
        {layer_json(1, 8, 4, {{"slimmable", slimmable_section({4, 8})}}), layer_json(8, 4, 1, {{"groups_input", 2}})});
    // Two groups halve each of array 1's two dilated convolutions: 2 taps x 4 x 4 / 2 fewer values each.
    expect_failed_change_keeps_width(config, 0.0, "SlimmableWavenet: groups_input > 1 not supported", 2 * 16);
}

// At full width both sides of the chain are 4 and the model loads. At size 0 array 0's head size
// drops to 2 while the head 1x1 still gives 4 rows. Slicing has no objection to that, so the
// constructor is what stops it.
TEST(SlimmableRebuild, BrokenDimensionChainFailsInTheWaveNetConstructor)
{
    // Array 1's head 1x1 keeps its 4 rows while array 0's head_size follows array 1's target of 2.
    const json config = wavenet_config(
        {layer_json(1, 8, 4), layer_json(8, 4, 1,
                                         {{"head1x1", {{"active", true}, {"out_channels", 4}, {"groups", 1}}},
                                          {"slimmable", slimmable_section({2, 4})}})});
    expect_failed_change_keeps_width(config, 0.0,
                                     "WaveNet: layer 1 head width (4) doesn't match head_size of preceding layer (2)");
}

// The last step that can fail in a rebuild is tried here separately, and the model in use must
// survive it as well.
TEST(SlimmableRebuild, FailingConditioningModelKeepsWidth)
{
    json config = rich_config();
    // Loaded while the conditioning model's document is still complete, so the full-width model
    // exists before anything is broken.
    auto model = load(config);
    SlimmableWavenet& slim = as_slimmable(*model);
    const DSP* active = slim.active_model.get();
    // Changes the slimmable model's stored copy. The conditioning model already running inside the
    // active network is not affected.
    slim.condition_dsp_config.erase("weights"); // every rebuild builds its own conditioning model
    // The size must select other channel counts than the present 8 and 4, since an unchanged width
    // causes no rebuild and hence no error. A size of 0 asks for 4 and 2.
    expect_error<std::runtime_error>([&] { slim.set_slimmable_size(0.0); }, "Corrupted model file is missing weights.");
    EXPECT_EQ(slim.active_model.get(), active);
    EXPECT_EQ(slim.active_channels, (std::vector<int>{8, 4}));
}

} // namespace
} // namespace ryk::slimmable_wavenet
