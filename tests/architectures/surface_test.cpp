// What every model reports of itself: the receptive field, checked against the last output an
// impulse changes; whether it is recurrent, after size changes too; and the description document.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/describe.h"
#include "architectures/lstm.h"
#include "architectures/convnet.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/wavenet.h"

namespace ryk {
namespace {

using nlohmann::json;
using test::model_document;
using test::random_weights;

// NaN serves as the marker because it can't collide with a real size: 0.0 is a size the table
// uses, for the narrowest slimmable WaveNet. It must be tested with std::isnan, since NaN compares
// unequal even to itself.
constexpr double no_size = std::numeric_limits<double>::quiet_NaN();

// One weight per tap plus one for the bias, so linear(0, true) holds a single weight and its
// output never depends on the input.
json linear(int taps, bool bias = false)
{
    return model_document("Linear", {{"receptive_field", taps}, {"bias", bias}},
                          random_weights(static_cast<std::size_t>(taps + (bias ? 1 : 0)), 11));
}

// The length comes from the class under test, so the document stays loadable if the weight layout
// changes. Hidden size 3 gives the 70 weights that the container test adds up by hand.
json lstm()
{
    const long long count = lstm::LSTM::weight_count(1, 1, 3, 1);
    return model_document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}},
                          random_weights(static_cast<std::size_t>(count), 12));
}

// Each dilation d lets a layer look d frames further back, so the field is 1 plus their sum: {1,
// 2} gives 4 and {1, 3} gives 5.
json convnet(const std::vector<int>& dilations)
{
    const long long count = convnet::ConvNet::weight_count(1, 1, 2, dilations, false, 1);
    return model_document("ConvNet",
                          {{"channels", 2}, {"dilations", dilations}, {"batchnorm", false}, {"activation", "Tanh"}},
                          random_weights(static_cast<std::size_t>(count), 13));
}

// A layer adds (kernel - 1) x dilation frames to the field and the head rechannel adds head_kernel
// - 1. With kernel 3, dilations {1, 2} and a one-tap head that is 1 + 2 + 4 + 0 = 7.
json array(int input, int channels, int kernel, const std::vector<int>& dilations, int head, int head_kernel)
{
    return {{"input_size", input},
            {"condition_size", 1},
            {"channels", channels},
            {"kernel_size", kernel},
            {"dilations", dilations},
            {"activation", "Tanh"},
            {"head", {{"out_channels", head}, {"kernel_size", head_kernel}, {"bias", false}}}};
}

// Seeded weights of exactly the length the configuration reads.
json wavenet_document(const json& config)
{
    // The configuration is parsed first because the count needs the parsed arrays, the post-stack
    // head and the conditioning model, which is passed as a null pointer or a built model.
    const wavenet::WaveNetConfig parsed = wavenet::parse_wavenet_config(config, 48000.0);
    const long long count = wavenet::WaveNet::planned_weight_count(parsed.layer_array_params, parsed.with_head,
                                                                   parsed.head_params, parsed.condition_dsp.get());
    return model_document("WaveNet", config, random_weights(static_cast<std::size_t>(count), 14, 0.4f));
}

json wavenet(std::vector<json> arrays, json extra = json::object())
{
    json config = {{"layers", std::move(arrays)}, {"head_scale", 0.5}};
    // The extra keys must be merged before the weights are drawn, because a post-stack head
    // changes how many are needed. update() replaces a top-level key whole; it doesn't merge
    // nested objects.
    config.update(extra);
    return wavenet_document(config);
}

// Two arrays whose head rechannels look back further than the second array's layers: the longest
// path leaves the first array through its head (1 + 3 frames), not through the second's layers (1 + 2).
std::vector<json> head_path_arrays()
{
    // The sizes have to chain: the second array's input of 3 is the first's channel count, and the
    // first head's 2 outputs match the second's 2 channels. The longest path gives a field of 1 +
    // 1 + 3 = 5.
    return {array(1, 3, 2, {1}, 2, 4), array(3, 2, 3, {1}, 1, 1)};
}

json slimmable()
{
    // The field is 1 + 2 x 1 + 2 x 4 = 11 at every width, because slicing drops channels and
    // leaves kernels and dilations alone. The head has one tap so that the narrower forms can be
    // sliced.
    json layer = array(1, 4, 3, {1, 4}, 1, 1);
    layer["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1, 2, 4}}}}};
    return wavenet({layer});
}

// Sizes below 0.5 run the small model and larger ones the large model, which is also active when
// no size was ever set. The container has no weights of its own; each submodel document carries
// its own.
json container(const json& small, const json& large)
{
    return model_document(
        "SlimmableContainer",
        {{"submodels", {{{"max_value", 0.5}, {"model", small}}, {{"max_value", 1.0}, {"model", large}}}}}, {});
}

struct FieldCase {
    const char* name;
    // A builder rather than a finished document, so that nothing is parsed or counted during
    // static initialization and a failure shows up inside the test, under the name of its case.
    std::function<json()> document;
    double size; // no_size: never set
    int receptive_field;
    bool recurrent;
};

// The expected fields are worked out by hand from kernels and dilations, independently of the
// models. Where a model holds several forms or submodels, the row gives the values of the one its
// size selects.
const FieldCase field_cases[] = {
    {"Linear of 4 taps", [] { return linear(4); }, no_size, 4, false},
    {"Linear without taps", [] { return linear(0, true); }, no_size, 0, false},
    {"LSTM", [] { return lstm(); }, no_size, unbounded_receptive_field, true},
    {"ConvNet: 1 + 1 + 2",
     [] {
         return convnet({1, 2});
     },
     no_size, 4, false},
    {"WaveNet: 1 + 2 x 1 + 2 x 2",
     [] {
         return wavenet({array(1, 2, 3, {1, 2}, 1, 1)});
     },
     no_size, 7, false},
    {"WaveNet through a head rechannel", [] { return wavenet(head_path_arrays()); }, no_size, 5, false},
    {"WaveNet with post-stack head: + 2 + 1",
     [] {
         // The post-stack head's kernels of 3 and 2 look back 2 and 1 frames more, which takes the
         // field of 5 from the row above to 8.
         return wavenet(
             head_path_arrays(),
             {{"head", {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {3, 2}}, {"activation", "Tanh"}}}});
     },
     no_size, 8, false},
    // The 3-tap conditioning model adds 2 frames to every path but the first layer's convolution (1).
    {"WaveNet conditioned by a Linear",
     [] {
         // The longest path is 2 frames in the conditioning model and 2 in the second layer, so
         // the field is 5. The direct path through both layers reaches only 1 + 2 frames back and
         // would give 4.
         return wavenet({array(1, 2, 2, {1, 2}, 1, 1)}, {{"condition_dsp", linear(3)}});
     },
     no_size, 5, false},
    {"WaveNet conditioned before its first convolution",
     [] {
         json layer = array(1, 2, 2, {1, 2}, 1, 1);
         // The shift acts on the input of the convolution, so the conditioning signal now passes
         // through the first layer's convolution as well: 2 + 1 + 2 frames back, a field of 6
         // instead of 5.
         layer["conv_pre_film"] = {{"shift", true}};
         return wavenet({layer}, {{"condition_dsp", linear(3)}});
     },
     no_size, 6, false},
    {"WaveNet conditioned by an LSTM",
     [] {
         // The layers alone would have a finite field. The recurrent conditioning model makes the
         // whole model recurrent and unbounded.
         return wavenet({array(1, 2, 2, {1}, 1, 1)}, {{"condition_dsp", lstm()}});
     },
     no_size, unbounded_receptive_field, true},
    {"slimmable WaveNet, full", [] { return slimmable(); }, 1.0, 11, false},
    {"slimmable WaveNet, narrowest", [] { return slimmable(); }, 0.0, 11, false},
    {"container, large",
     [] {
         return container(linear(2), convnet({1, 3}));
     },
     no_size, 5, false},
    {"container, small",
     [] {
         return container(linear(2), convnet({1, 3}));
     },
     0.2, 2, false},
    {"container, small LSTM", [] { return container(lstm(), linear(3)); }, 0.2, unbounded_receptive_field, true},
    {"container, large Linear", [] { return container(lstm(), linear(3)); }, 0.7, 3, false},
};

// The size is set after reset() and no second reset follows, so a size change must itself leave
// the model ready to process. The cast is to a reference: a size given for a model that can't
// change size throws std::bad_cast instead of being ignored.
std::unique_ptr<DSP> prepared(const json& document, double size)
{
    std::unique_ptr<DSP> model = load_model_from_json(document);
    model->reset(48000.0, 64);
    if (!std::isnan(size))
        dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(size);
    return model;
}

// The outputs of two equal models, one fed silence and one an impulse at `at`, differ from `at`
// (no latency) to `at` + the receptive field - 1, and nowhere after.
TEST(Surface, ReceptiveFieldIsWhereAnImpulseStopsShowing)
{
    // The longest finite field, 11, ends at frame 9 + 11 - 1 = 19, which leaves 28 frames where a
    // change that comes too late would show. The 9 frames before the impulse would show one that
    // comes too early.
    constexpr int frames = 48, at = 9;
    const std::vector<double> silence(frames, 0.0);
    std::vector<double> impulse = silence;
    impulse[at] = 0.5;
    for (const FieldCase& c : field_cases) {
        SCOPED_TRACE(c.name);
        const json document = c.document();
        // Two models are needed because processing leaves history behind: a second run on the same
        // model would start from other state. Built from one document, they compute the same
        // values wherever the impulse has no influence, so exact comparison works.
        const std::unique_ptr<DSP> quiet = prepared(document, c.size), struck = prepared(document, c.size);
        EXPECT_EQ(struck->receptive_field(), c.receptive_field);
        EXPECT_EQ(struck->is_recurrent(), c.recurrent);
        EXPECT_EQ(struck->latency(), 0);
        if (c.recurrent)
            continue; // no last output: every later one depends on the impulse
        // With blocks of 7 the impulse at frame 9 falls inside the second block, and fields longer
        // than 5 frames carry it over a block edge, so the history kept between calls is tested
        // too.
        const std::vector<double> a = test::process_in_blocks(*quiet, silence, {7});
        const std::vector<double> b = test::process_in_blocks(*struck, impulse, {7});
        int first = -1, last = -1;
        for (int t = 0; t < frames; ++t)
            if (a[t] != b[t]) {
                first = first < 0 ? t : first;
                last = t;
            }
        // For the 4-tap Linear the last difference is at frame 12, and 12 - 9 + 1 = 4. Without
        // taps the outputs never differ, last stays -1 and the field must be 0.
        EXPECT_EQ(last < 0 ? 0 : last - at + 1, c.receptive_field);
        EXPECT_EQ(first, last < 0 ? -1 : at);
    }
}

TEST(Surface, DescriptionsHaveOneSetOfKeys)
{
    const std::vector<std::string> keys = {"architecture",
                                           "channels",
                                           "children",
                                           "forms",
                                           "latency",
                                           "metadata",
                                           "multiply_adds_per_sample",
                                           "receptive_field",
                                           "recurrent",
                                           "sample_rate",
                                           "warm_up_samples",
                                           "weight_count"};
    for (const FieldCase& c : field_cases) {
        SCOPED_TRACE(c.name);
        const json document = describe_json(*prepared(c.document(), c.size));
        std::vector<std::string> found;
        for (const auto& item : document.items())
            found.push_back(item.key());
        EXPECT_EQ(found, keys);
        EXPECT_EQ(document["receptive_field"], c.recurrent ? json() : json(c.receptive_field));
    }
}

TEST(Surface, DescribesALinearWithItsMetadata)
{
    json file = model_document("Linear", {{"receptive_field", 3}, {"bias", true}}, {0.5f, 0.25f, 0.125f, 0.1f}, -1);
    file["metadata"] = {{"loudness", -12.5}, {"input_level_dbu", 18.3},     {"name", "Crunch"},
                        {"gain", 5},         {"output_level_dbu", nullptr}, {"tags", {"amp", nullptr}}};
    const json expected = {
        {"architecture", "Linear"},
        {"sample_rate", nullptr},
        {"channels", {{"input", 1}, {"output", 1}}},
        {"weight_count", 4},
        {"receptive_field", 3},
        {"recurrent", false},
        {"warm_up_samples", 0},
        {"latency", 0},
        {"multiply_adds_per_sample", 3},
        // As the file gives them, but the levels the loader keeps as floats, and a null level absent.
        {"metadata",
         {{"loudness", -12.5},
          {"input_level_dbu", 18.3f},
          {"name", "Crunch"},
          {"gain", 5},
          {"tags", {"amp", nullptr}}}},
        {"children", json::array()},
        {"forms", json::array()},
    };
    EXPECT_EQ(describe_json(*load_model_from_json(file)), expected);
}

// One array of 2 channels, kernel 2 at dilation 2, head 2 -> 1, conditioned by a 2-tap Linear:
// weights 2 (rechannel) + 10 (convolution) + 2 (mixin) + 6 (layer 1x1) + 2 (head) + 1 (scale) + 2;
// multiply-adds 2 + 8 + 2 + 4 + 2 + 2, without the floors of 128 for the layer and the array.
TEST(Surface, DescribesAWaveNetAndItsConditioningModel)
{
    const auto model = load_model_from_json(wavenet({array(1, 2, 2, {2}, 1, 1)}, {{"condition_dsp", linear(2)}}));
    EXPECT_EQ(footprint_of(*model).multiply_adds, 20 + 2 * 128);
    const json document = describe_json(*model);
    EXPECT_EQ(document["architecture"], "WaveNet");
    EXPECT_EQ(document["sample_rate"], 48000.0);
    EXPECT_EQ(document["weight_count"], 25);
    EXPECT_EQ(document["multiply_adds_per_sample"], 20);
    EXPECT_EQ(document["receptive_field"], 3);
    // The warm-up counts the conditioning model's own (none for a Linear) in place of the current sample.
    EXPECT_EQ(document["warm_up_samples"], 2);
    ASSERT_EQ(document["children"].size(), 1u);
    EXPECT_EQ(document["children"][0]["role"], "condition_dsp");
    EXPECT_EQ(document["children"][0]["model"]["architecture"], "Linear");
    EXPECT_EQ(document["children"][0]["model"]["weight_count"], 2);
    EXPECT_EQ(document["forms"], json::array());
}

// The LSTM: gates 12 x (1 + 3) and head 1 x 3 multiply-adds; 48 + 12 + 3 + 3 + 3 + 1 weights.
TEST(Surface, DescribesAContainerAtEachSize)
{
    const auto model = load_model_from_json(container(linear(2), lstm()));
    json document = describe_json(*model);
    EXPECT_EQ(document["weight_count"], 2 + 70);
    EXPECT_EQ(document["receptive_field"], nullptr);
    EXPECT_EQ(document["recurrent"], true);
    EXPECT_EQ(document["warm_up_samples"], 24000);
    EXPECT_EQ(document["multiply_adds_per_sample"], 51);
    ASSERT_EQ(document["children"].size(), 2u);
    EXPECT_EQ(document["children"][0]["role"], "submodel");
    EXPECT_EQ(document["children"][0]["max_value"], 0.5);
    EXPECT_EQ(document["children"][1]["max_value"], 1.0);
    EXPECT_EQ(document["children"][1]["model"]["architecture"], "LSTM");
    const json forms = {
        {{"min_size", 0.0}, {"submodel", 0}, {"multiply_adds_per_sample", 2}, {"active", false}},
        {{"min_size", 0.5}, {"submodel", 1}, {"multiply_adds_per_sample", 51}, {"active", true}},
    };
    EXPECT_EQ(document["forms"], forms);

    dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(0.2);
    document = describe_json(*model);
    EXPECT_EQ(document["receptive_field"], 2);
    EXPECT_EQ(document["recurrent"], false);
    EXPECT_EQ(document["multiply_adds_per_sample"], 2);
    EXPECT_EQ(document["forms"][0]["active"], true);
    EXPECT_EQ(document["forms"][1]["active"], false);
}

// At c channels: rechannel c, two layers of 3c^2 (kernel 3) + c (mixin) + c^2 (layer 1x1), head c.
TEST(Surface, DescribesEachFormOfASlimmableWaveNet)
{
    const auto model = load_model_from_json(slimmable());
    const json document = describe_json(*model);
    EXPECT_EQ(document["architecture"], "WaveNet");
    EXPECT_EQ(document["weight_count"], 4 + 2 * (52 + 4 + 20) + 4 + 1);
    EXPECT_EQ(document["receptive_field"], 11);
    EXPECT_EQ(document["warm_up_samples"], 11);
    EXPECT_EQ(document["multiply_adds_per_sample"], 144);
    const json forms = {
        {{"min_size", 0.0}, {"channels", {1}}, {"multiply_adds_per_sample", 12}, {"active", false}},
        {{"min_size", 1.0 / 3.0}, {"channels", {2}}, {"multiply_adds_per_sample", 40}, {"active", false}},
        {{"min_size", 2.0 / 3.0}, {"channels", {4}}, {"multiply_adds_per_sample", 144}, {"active", true}},
    };
    EXPECT_EQ(document["forms"], forms);

    // A head rechannel of two taps loads at full width, but no narrower form can be sliced from it.
    json layer = array(1, 4, 3, {1, 4}, 1, 2);
    layer["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4}}}}};
    const json unsliceable = describe_json(*load_model_from_json(wavenet({layer})))["forms"];
    ASSERT_EQ(unsliceable.size(), 2u);
    EXPECT_EQ(unsliceable[0]["multiply_adds_per_sample"], nullptr);
    EXPECT_EQ(unsliceable[1]["multiply_adds_per_sample"], 144 + 4); // the head's second tap
}

// A size change builds the conditioning model again, inside no load: it logs to the sink of the
// load that built the slimmable model.
TEST(Surface, SizeChangesLogToTheSinkOfTheirLoad)
{
    json condition = linear(1);
    condition["version"] = "0.7.1";
    json file = slimmable();
    file["config"]["condition_dsp"] = condition;
    std::vector<std::string> lines;
    std::unique_ptr<DSP> model;
    const std::string err = test::capture_stderr([&] {
        model = load_model_from_json(file, [&](const std::string& line) { lines.push_back(line); });
        lines.clear();
        dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(0.0);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace ryk
