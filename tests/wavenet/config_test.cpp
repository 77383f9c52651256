// The "WaveNet" configuration parser: every message in its order, the current and legacy key
// forms with their defaults, the nested conditioning model, and the one-line summary.
#include "wavenet/config.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loading/model_config.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"

namespace ryk::wavenet {
namespace {

using activations::ActivationKind;
using nlohmann::json;
using test::expect_error;

// Two layers, the current head form, one kernel size for both layers.
json base_layer()
{
    // The two dilations make this array two layers deep, which is why the size messages below
    // compare against "dilations size (2)". The single kernel_size and activation are spread over
    // both layers by the parser.
    return {{"input_size", 1},
            {"condition_size", 1},
            {"channels", 2},
            {"dilations", {1, 2}},
            {"kernel_size", 3},
            {"activation", "Tanh"},
            {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", true}}}};
}

// Wraps one layer array in the smallest complete configuration: a layer list and a head_scale are
// the two top-level keys the parser insists on.
json base_config(const json& layer = base_layer())
{
    // The explicit json::array guarantees a list holding one object. A bare {layer} can be taken
    // by the JSON library as a plain copy of the object, which would lose the list around it.
    return {{"layers", json::array({layer})}, {"head_scale", 0.5}};
}

// A one-input Linear model used as conditioning model. Its two weights fill the receptive field of
// 2, with no third value because bias is off.
json linear_description(double sample_rate)
{
    json doc = {{"version", "0.5.0"},
                {"architecture", "Linear"},
                {"config", {{"receptive_field", 2}, {"bias", false}}},
                {"weights", {1.0, 0.0}}};
    // NaN stands for "no rate given": the key is left out instead of being written, so the loaded
    // model reports the rate -1.
    if (!std::isnan(sample_rate))
        doc["sample_rate"] = sample_rate;
    return doc;
}

// The exception types the parser can let out. The JSON library's own errors need their own kinds
// because they derive from json::exception, not from std::runtime_error.
enum class Kind { RUNTIME, INVALID_ARGUMENT, JSON_TYPE, JSON_KEY };

// One way to spoil the valid base configuration, with the exception that must result. `layer`
// points into `config`, so an edit has to finish with it before it grows or replaces
// config["layers"], which may leave the reference dangling.
struct ErrorCase {
    const char* name;
    std::function<void(json& config, json& layer)> edit; // layer: the first layer array of config
    Kind kind;
    const char* message;
    // Passed to the parser as the rate of the enclosing model. The conditioning cases override it:
    // 1234567.0 must appear as 1.23457e+06, since %g keeps six significant digits, and NaN must be
    // refused because it compares unequal to everything, even a missing rate.
    double expected_sample_rate = 48000.0;
};

// Entries with one defect pin a message. Entries with two defects pin the order of the checks,
// because only the earlier one may be reported; removing the second defect from such an entry
// would lose that.
const ErrorCase error_cases[] = {
    // Layer array head.
    {"head not an object", [](json&, json& l) { l["head"] = 5; }, Kind::RUNTIME,
     "Layer array 0: 'head' must be a JSON object"},
    {"no head at all", [](json&, json& l) { l.erase("head"); }, Kind::RUNTIME,
     "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
     "'head_bias'"},
    {"head null without legacy keys", [](json&, json& l) { l["head"] = nullptr; }, Kind::RUNTIME,
     "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
     "'head_bias'"},
    {"head kernel size 0", [](json&, json& l) { l["head"]["kernel_size"] = 0; }, Kind::RUNTIME,
     "Layer array 0: head.kernel_size must be >= 1"},
    {"head without bias", [](json&, json& l) { l["head"].erase("bias"); }, Kind::JSON_KEY,
     "[json.exception.out_of_range.403] key 'bias' not found"},
    {"legacy head_size without head_bias",
     [](json&, json& l) {
         // With the object gone the parser turns to the legacy keys. The presence of head_size
         // alone commits it to that form, so the missing head_bias is reported by name and not as
         // "no head at all".
         l.erase("head");
         l["head_size"] = 1;
     },
     Kind::JSON_KEY, "[json.exception.out_of_range.403] key 'head_bias' not found"},
    // Kernel sizes.
    {"kernel_size and kernel_sizes",
     [](json&, json& l) {
         // The base layer already has kernel_size 3. The two keys even agree here, yet giving both
         // is refused without comparing their values.
         l["kernel_sizes"] = {3, 3};
     },
     Kind::RUNTIME, "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
    {"no kernel size", [](json&, json& l) { l.erase("kernel_size"); }, Kind::RUNTIME,
     "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
    {"kernel_sizes a number",
     [](json&, json& l) {
         // The scalar key has to go first, otherwise the "only one of" error would be reported
         // before the type of kernel_sizes is looked at.
         l.erase("kernel_size");
         l["kernel_sizes"] = 3;
     },
     Kind::RUNTIME, "Layer array 0: kernel_sizes must be an array"},
    {"kernel_sizes too short",
     [](json&, json& l) {
         l.erase("kernel_size");
         // One entry against two dilations: an array is not stretched over the layers the way the
         // scalar kernel_size is.
         l["kernel_sizes"] = {3};
     },
     Kind::RUNTIME, "Layer array 0: kernel_sizes array size (1) must match dilations size (2)"},
    // Activations.
    {"activation array too long",
     [](json&, json& l) {
         l["activation"] = {"Tanh", "Tanh", "Tanh"};
     },
     Kind::RUNTIME, "Layer array 0: activation array size (3) must match dilations size (2)"},
    {"activation absent", [](json&, json& l) { l.erase("activation"); }, Kind::RUNTIME,
     "Invalid activation config: expected string or object"},
    {"activation unknown", [](json&, json& l) { l["activation"] = "relu"; }, Kind::RUNTIME,
     "Unknown activation type: relu"},
    // Gating.
    {"gating word in other case", [](json&, json& l) { l["gating_mode"] = "Gated"; }, Kind::RUNTIME,
     "Invalid gating_mode: Gated"},
    {"gating word in an array",
     [](json&, json& l) {
         // The first word is valid, so the failure shows that the entries are checked one by one
         // and that the message quotes the offending one.
         l["gating_mode"] = {"none", "sigmoid"};
     },
     Kind::RUNTIME, "Invalid gating_mode: sigmoid"},
    {"secondary array shorter than the gated layer index",
     [](json&, json& l) {
         // Layer 1 is gated and needs entry 1 of the secondary array, which has entry 0 alone. The
         // lookup fails while the layers are being walked, hence "at least 2" and not the overall
         // size message.
         l["gating_mode"] = {"none", "gated"};
         l["secondary_activation"] = {"ReLU"};
     },
     Kind::RUNTIME, "Layer array 0: secondary_activation array size must be at least 2"},
    {"gating_mode array too long",
     [](json&, json& l) {
         l["gating_mode"] = {"none", "gated", "none"};
     },
     Kind::RUNTIME, "Layer array 0: gating_mode array size (3) must match dilations size (2)"},
    {"secondary array too long",
     [](json&, json& l) {
         // Here gated layer 1 does find its entry, so the walk succeeds and the surplus third
         // entry is caught by the overall size check afterwards.
         l["gating_mode"] = {"none", "gated"};
         l["secondary_activation"] = {"ReLU", "Tanh", "Tanh"};
     },
     Kind::RUNTIME, "Layer array 0: secondary_activation array size (3) must match dilations size (2)"},
    {"secondary array too short for ungated layers",
     [](json&, json& l) {
         // No layer is gated, so no entry is looked up and the "at least" message cannot occur.
         // The overall size check still refuses one entry for two layers.
         l["gating_mode"] = {"none", "none"};
         l["secondary_activation"] = {"ReLU"};
     },
     Kind::RUNTIME, "Layer array 0: secondary_activation array size (1) must match dilations size (2)"},
    {"secondary array with a single gating word",
     [](json&, json& l) {
         // A single gating word makes the parser read secondary_activation as one activation
         // shared by the layers. An array is then neither a string nor an object, even though its
         // length matches the number of layers.
         l["gating_mode"] = "gated";
         l["secondary_activation"] = {"ReLU", "ReLU"};
     },
     Kind::RUNTIME, "Invalid activation config: expected string or object"},
    // 1x1 convolutions and FiLM.
    {"layer1x1_post_film without layer1x1",
     [](json&, json& l) {
         // The empty object below is enough to switch the FiLM on, because `active` defaults to
         // true once an object is given. That contradicts the inactive 1x1 convolution it would
         // follow.
         l["layer1x1"] = {{"active", false}, {"groups", 1}};
         l["layer1x1_post_film"] = json::object();
     },
     Kind::RUNTIME, "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
    {"layer1x1 without groups",
     [](json&, json& l) {
         // Leaving layer1x1 out altogether gives defaults, but an object that is present must
         // spell out its groups.
         l["layer1x1"] = {{"active", true}};
     },
     Kind::JSON_KEY, "[json.exception.out_of_range.403] key 'groups' not found"},
    {"head1x1 without out_channels",
     [](json&, json& l) {
         // Groups is supplied so that out_channels is the one key missing. It has a default only
         // when the whole head1x1 object is absent.
         l["head1x1"] = {{"active", true}, {"groups", 1}};
     },
     Kind::JSON_KEY, "[json.exception.out_of_range.403] key 'out_channels' not found"},
    {"FiLM true", [](json&, json& l) { l["conv_post_film"] = true; }, Kind::JSON_TYPE,
     "[json.exception.type_error.306] cannot use value() with boolean"},
    {"FiLM null", [](json&, json& l) { l["activation_pre_film"] = nullptr; }, Kind::JSON_TYPE,
     "[json.exception.type_error.306] cannot use value() with null"},
    {"FiLM number", [](json&, json& l) { l["head1x1_post_film"] = 1; }, Kind::JSON_TYPE,
     "[json.exception.type_error.306] cannot use value() with number"},
    {"FiLM array", [](json&, json& l) { l["input_mixin_pre_film"] = json::array(); }, Kind::JSON_TYPE,
     "[json.exception.type_error.306] cannot use value() with array"},
    // Required numbers and the dilation list.
    {"channels absent", [](json&, json& l) { l.erase("channels"); }, Kind::JSON_TYPE,
     "[json.exception.type_error.302] type must be number, but is null"},
    {"condition_size absent", [](json&, json& l) { l.erase("condition_size"); }, Kind::JSON_TYPE,
     "[json.exception.type_error.302] type must be number, but is null"},
    {"dilations not an array, after every other test",
     [](json&, json& l) {
         // The JSON library reports size 1 for a string, so the two activations clash with
         // "dilations size (1)" before the string is converted to a list. The next entry drops
         // that clash and reaches the conversion error.
         l["dilations"] = "1";
         l["activation"] = {"Tanh", "Tanh"};
     },
     Kind::RUNTIME, "Layer array 0: activation array size (2) must match dilations size (1)"},
    {"dilations not an array", [](json&, json& l) { l["dilations"] = "1"; }, Kind::JSON_TYPE,
     "[json.exception.type_error.302] type must be array, but is string"},
    {"no layers in the record", [](json&, json& l) { l["dilations"] = json::array(); }, Kind::INVALID_ARGUMENT,
     "LayerArrayParams: kernel_sizes must not be empty"},
    // Layer list and top level.
    {"second array reported with its index",
     [](json& c, json&) {
         // The first array stays valid, so the index 1 in the message must come from the position
         // in the list. The value -1 also shows that the lower bound covers negative sizes, not
         // just 0.
         json bad = base_layer();
         bad["head"]["kernel_size"] = -1;
         c["layers"].push_back(bad);
     },
     Kind::RUNTIME, "Layer array 1: head.kernel_size must be >= 1"},
    {"first failing array wins",
     [](json& c, json& l) {
         // This edit must come before the push_back, which may reallocate the list and invalidate
         // `l`. Both arrays are bad; the error of array 0 is the one expected, as arrays are
         // parsed in order.
         l["gating_mode"] = "x";
         c["layers"].push_back(json{{"head", 5}});
     },
     Kind::RUNTIME, "Invalid gating_mode: x"},
    {"layers empty", [](json& c, json&) { c["layers"] = json::array(); }, Kind::RUNTIME,
     "WaveNet config requires at least one layer array"},
    {"layers null", [](json& c, json&) { c["layers"] = nullptr; }, Kind::RUNTIME,
     "WaveNet config requires at least one layer array"},
    {"layers absent", [](json& c, json&) { c.erase("layers"); }, Kind::JSON_KEY,
     "[json.exception.out_of_range.403] key 'layers' not found"},
    {"layers an object", [](json& c, json&) { c["layers"] = json::object(); }, Kind::JSON_TYPE,
     "[json.exception.type_error.302] type must be array, but is object"},
    {"head_scale absent, reported before the empty list",
     [](json& c, json&) {
         // Both top-level defects are present, and the missing head_scale has to win over the
         // empty layer list.
         c.erase("head_scale");
         c["layers"] = json::array();
     },
     Kind::JSON_KEY, "[json.exception.out_of_range.403] key 'head_scale' not found"},
    // Post-stack head.
    {"head in_channels differs",
     [](json& c, json&) {
         // The base array ends with head size 1, so a post-stack head declaring 3 inputs cannot be
         // connected to it.
         c["head"] = {
             {"in_channels", 3}, {"channels", 4}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}};
     },
     Kind::RUNTIME, "WaveNet config: head.in_channels (3) must equal last layer's head_size (1)"},
    {"head kernel_sizes empty",
     [](json& c, json&) {
         // in_channels is left out on purpose of the check: it may be absent, so the empty kernel
         // list is the first thing to be refused.
         c["head"] = {{"channels", 4}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "ReLU"}};
     },
     Kind::RUNTIME, "WaveNet config: head.kernel_sizes must be non-empty"},
    {"head without activation",
     [](json& c, json&) {
         c["head"] = {{"channels", 4}, {"out_channels", 1}, {"kernel_sizes", {1}}};
     },
     Kind::JSON_KEY, "[json.exception.out_of_range.403] key 'activation' not found"},
    // Conditioning model: checked before the layers.
    {"condition rate differs",
     [](json& c, json&) {
         // The empty layer list would be an error of its own. Getting the rate message instead
         // proves that the conditioning model is dealt with first.
         c["condition_dsp"] = linear_description(44100.0);
         c["layers"] = json::array();
     },
     Kind::RUNTIME, "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate (48000!\n"},
    {"condition rates in %g form", [](json& c, json&) { c["condition_dsp"] = linear_description(44100.5); },
     Kind::RUNTIME,
     "Condition DSP expected sample rate (44100.5) doesn't match WaveNet expected sample rate (1.23457e+06!\n",
     1234567.0},
    {"NaN never matches", [](json& c, json&) { c["condition_dsp"] = linear_description(std::nan("")); }, Kind::RUNTIME,
     "Condition DSP expected sample rate (-1) doesn't match WaveNet expected sample rate (nan!\n",
     std::numeric_limits<double>::quiet_NaN()},
    {"condition model errors pass through",
     [](json& c, json&) {
         // The rates agree, which leaves the missing weights as the sole defect. The loader's
         // message must arrive unchanged, without a prefix about the conditioning model.
         c["condition_dsp"] = linear_description(48000.0);
         c["condition_dsp"].erase("weights");
     },
     Kind::RUNTIME, "Corrupted model file is missing weights."},
};

// Runs the table: a fresh base configuration is edited, parsed, and the exception compared by type
// and text.
TEST(WaveNetConfigParse, RefusesWithTheExactMessage)
{
    for (const ErrorCase& c : error_cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that one edit cannot leak into the next.
        json config = base_config();
        // The reference handed out here may be dead once the edit returns, so the code below goes
        // through `config` again.
        c.edit(config, config["layers"][0]);
        auto parse = [&] { parse_wavenet_config(config, c.expected_sample_rate); };
        // The expected type is a template argument and must be known at compile time, so the
        // run-time kind is translated by a switch.
        switch (c.kind) {
        case Kind::RUNTIME:
            expect_error<std::runtime_error>(parse, c.message);
            break;
        case Kind::INVALID_ARGUMENT:
            expect_error<std::invalid_argument>(parse, c.message);
            break;
        case Kind::JSON_TYPE:
            expect_error<json::type_error>(parse, c.message);
            break;
        case Kind::JSON_KEY:
            expect_error<json::out_of_range>(parse, c.message);
            break;
        }
    }
}

// Parses a layer written with the older keys: head_size and head_bias in place of the head object,
// and the boolean `gated` in place of gating_mode. Three dilations make it visible that scalar
// settings are repeated three times.
TEST(WaveNetConfigParse, LegacyLayerArray)
{
    const json layer = {{"input_size", 1},        {"condition_size", 1},
                        {"channels", 4},          {"head_size", 2},
                        {"head_bias", false},     {"kernel_size", 3},
                        {"dilations", {1, 2, 4}}, {"activation", "Tanh"},
                        {"gated", true},          {"secondary_activation", "ReLU"}};
    const WaveNetConfig config = parse_wavenet_config(base_config(layer), 48000.0);

    ASSERT_EQ(config.layer_array_params.size(), 1u);
    const LayerArrayParams& p = config.layer_array_params[0];
    EXPECT_EQ(p.head_size, 2);
    // The legacy keys have no way to give a head kernel size, so it is fixed at 1.
    EXPECT_EQ(p.head_kernel_size, 1);
    EXPECT_FALSE(p.head_bias);
    EXPECT_EQ(p.kernel_sizes, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(p.dilations, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(p.gating_modes, std::vector<GatingMode>(3, GatingMode::GATED));
    ASSERT_EQ(p.secondary_activation_configs.size(), 3u);
    for (const ActivationConfig& gate : p.secondary_activation_configs) { // the default gate, not "ReLU"
        EXPECT_EQ(gate.kind, ActivationKind::Sigmoid);
        // The optional parameters must all be unset: the gate is a plain sigmoid and carries
        // nothing over from the ignored secondary_activation.
        EXPECT_FALSE(gate.negative_slope || gate.negative_slopes || gate.min_val || gate.max_val || gate.min_slope ||
                     gate.max_slope);
    }
    ASSERT_EQ(p.activation_configs.size(), 3u);
    // Looking at the last layer shows that the single activation string reached the end of the
    // stack.
    EXPECT_EQ(p.activation_configs[2].kind, ActivationKind::Tanh);
    // Defaults of everything the file leaves out.
    EXPECT_EQ(p.bottleneck, 4);
    EXPECT_EQ(p.groups_input, 1);
    EXPECT_EQ(p.groups_input_mixin, 1);
    // The two 1x1 convolutions have opposite defaults: the one in the layer is on, the one towards
    // the head is off but still gets a usable size of 4, equal to the channels.
    EXPECT_TRUE(p.layer1x1_params.active);
    EXPECT_EQ(p.layer1x1_params.groups, 1);
    EXPECT_FALSE(p.head1x1_params.active);
    EXPECT_EQ(p.head1x1_params.out_channels, 4);
    EXPECT_EQ(p.head1x1_params.groups, 1);
    // Pointers avoid copying the eight parameter sets. `shift` is false here because the key is
    // absent; an object that merely omits `shift` gets true.
    for (const FiLMParams* film :
         {&p.conv_pre_film_params, &p.conv_post_film_params, &p.input_mixin_pre_film_params,
          &p.input_mixin_post_film_params, &p.activation_pre_film_params, &p.activation_post_film_params,
          &p.layer1x1_post_film_params, &p.head1x1_post_film_params}) {
        EXPECT_FALSE(film->active);
        EXPECT_FALSE(film->shift);
        EXPECT_EQ(film->groups, 1);
    }
    EXPECT_EQ(config.in_channels, 1);
    EXPECT_FLOAT_EQ(config.head_scale, 0.5f);
    EXPECT_FALSE(config.with_head);
    EXPECT_FALSE(config.head_params.has_value());
    EXPECT_EQ(config.condition_dsp, nullptr);
}

// Checks precedence when both head forms are present: the object is used if there is one, and null
// counts as absent. The values differ between the forms (3 and 2 against 7 and 1), so a mixture
// would show.
TEST(WaveNetConfigParse, HeadObjectWinsOverLegacyKeysAndNullFallsBack)
{
    json layer = base_layer();
    layer["head"] = {{"out_channels", 3}, {"kernel_size", 2}, {"bias", true}};
    layer["head_size"] = 7;
    layer["head_bias"] = false;
    // The element must be copied. The parsed configuration is a temporary, and a reference
    // obtained through [0] would dangle at the end of the statement.
    const LayerArrayParams with_object = parse_wavenet_config(base_config(layer), 48000.0).layer_array_params[0];
    EXPECT_EQ(with_object.head_size, 3);
    EXPECT_EQ(with_object.head_kernel_size, 2);
    EXPECT_TRUE(with_object.head_bias);

    // Only the object is nulled; head_size 7 and head_bias false set above now take effect, with
    // the legacy kernel size of 1.
    layer["head"] = nullptr;
    const LayerArrayParams with_null = parse_wavenet_config(base_config(layer), 48000.0).layer_array_params[0];
    EXPECT_EQ(with_null.head_size, 7);
    EXPECT_EQ(with_null.head_kernel_size, 1);
    EXPECT_FALSE(with_null.head_bias);
}

// Sets values that differ from the defaults, so a key the parser ignored would show up. Some
// combinations could not form a network, such as 5 output channels in 4 groups; the parser records
// them without objecting.
TEST(WaveNetConfigParse, CurrentFormWithEveryKey)
{
    json layer = base_layer();
    // Required before kernel_sizes is added, since the two keys together are an error.
    layer.erase("kernel_size");
    layer["kernel_sizes"] = {3, 5};
    layer["bottleneck"] = 6;
    layer["groups_input"] = 2;
    layer["groups_input_mixin"] = 3;
    // The entries of a per-layer list may mix forms: a bare name, and an object that carries
    // parameters.
    layer["activation"] = {"ReLU", {{"type", "LeakyReLU"}, {"negative_slope", 0.25}}};
    layer["gating_mode"] = {"gated", "blended"};
    layer["secondary_activation"] = {"Tanh", "Softsign"};
    layer["layer1x1"] = {{"active", false}, {"groups", 2}};
    layer["head1x1"] = {{"active", true}, {"out_channels", 5}, {"groups", 4}};
    layer["conv_post_film"] = {{"active", false}, {"shift", false}, {"groups", 2}};
    // Neither `active` nor `shift` is given, so both must come out true; conv_post_film just above
    // states both as false.
    layer["head1x1_post_film"] = {{"groups", 3}};
    json config = base_config(layer);
    config["in_channels"] = 2;
    config["head_scale"] = 0.1;

    const WaveNetConfig parsed = parse_wavenet_config(config, 48000.0);
    const LayerArrayParams& p = parsed.layer_array_params.at(0);
    EXPECT_EQ(p.kernel_sizes, (std::vector<int>{3, 5}));
    EXPECT_EQ(p.bottleneck, 6);
    EXPECT_EQ(p.groups_input, 2);
    EXPECT_EQ(p.groups_input_mixin, 3);
    EXPECT_EQ(p.activation_configs.at(0).kind, ActivationKind::ReLU);
    EXPECT_EQ(p.activation_configs.at(1).kind, ActivationKind::LeakyReLU);
    EXPECT_EQ(p.activation_configs.at(1).negative_slope, 0.25f);
    EXPECT_EQ(p.gating_modes, (std::vector<GatingMode>{GatingMode::GATED, GatingMode::BLENDED}));
    EXPECT_EQ(p.secondary_activation_configs.at(0).kind, ActivationKind::Tanh);
    EXPECT_EQ(p.secondary_activation_configs.at(1).kind, ActivationKind::Softsign);
    EXPECT_FALSE(p.layer1x1_params.active);
    EXPECT_EQ(p.layer1x1_params.groups, 2);
    EXPECT_TRUE(p.head1x1_params.active);
    EXPECT_EQ(p.head1x1_params.out_channels, 5);
    EXPECT_EQ(p.head1x1_params.groups, 4);
    EXPECT_FALSE(p.conv_post_film_params.active);
    EXPECT_FALSE(p.conv_post_film_params.shift);
    EXPECT_EQ(p.conv_post_film_params.groups, 2);
    EXPECT_TRUE(p.head1x1_post_film_params.active);
    EXPECT_TRUE(p.head1x1_post_film_params.shift);
    EXPECT_EQ(p.head1x1_post_film_params.groups, 3);
    EXPECT_EQ(parsed.in_channels, 2);
    // Exact comparison works because the file's double 0.1 narrows to the same float as the
    // literal 0.1f.
    EXPECT_EQ(parsed.head_scale, 0.1f);
}

// Pins the two sets of defaults of a FiLM entry. Absent or false gives everything off; an object
// starts with active and shift true and overrides them key by key, so {"active": false} still has
// shift true.
TEST(WaveNetConfigParse, FiLMValues)
{
    struct Case {
        const char* name;
        json value; // discarded: key absent
        bool active, shift;
        int groups;
    };
    const Case cases[] = {
        {"absent", json::value_t::discarded, false, false, 1},
        {"false", false, false, false, 1},
        {"empty object", json::object(), true, true, 1},
        {"inactive object", {{"active", false}}, false, true, 1},
        {"scale only, grouped", {{"shift", false}, {"groups", 4}}, true, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json layer = base_layer();
        // A discarded value is a marker of this table and must not be stored in the layer. Null
        // could not serve as the marker, because the parser treats it as a value and refuses it.
        if (!c.value.is_discarded())
            layer["conv_pre_film"] = c.value;
        const FiLMParams film =
            parse_wavenet_config(base_config(layer), 48000.0).layer_array_params.at(0).conv_pre_film_params;
        EXPECT_EQ(film.active, c.active);
        EXPECT_EQ(film.shift, c.shift);
        EXPECT_EQ(film.groups, c.groups);
    }
}

// Covers how gating_mode, the legacy `gated` and secondary_activation combine. gating_mode has
// priority; the legacy flag always brings the sigmoid gate; a secondary activation is read only
// where gating_mode asks for a gate, which is why the value 5 passes with "none".
TEST(WaveNetConfigParse, GatingForms)
{
    const json absent = json::value_t::discarded;
    struct Case {
        const char* name;
        json gating_mode, gated, secondary; // discarded: key absent
        std::vector<GatingMode> modes;
        ActivationKind gate; // secondary activation of the layers that are not NONE
    };
    const GatingMode N = GatingMode::NONE, G = GatingMode::GATED, B = GatingMode::BLENDED;
    const Case cases[] = {
        {"nothing", absent, absent, absent, {N, N}, ActivationKind::Sigmoid},
        {"one word with secondary", "blended", absent, "ReLU", {B, B}, ActivationKind::ReLU},
        {"one word, default gate", "gated", absent, absent, {G, G}, ActivationKind::Sigmoid},
        {"none ignores a bad secondary", "none", absent, 5, {N, N}, ActivationKind::Sigmoid},
        {"words, default gate", {"none", "gated"}, absent, absent, {N, G}, ActivationKind::Sigmoid},
        {"words, one secondary for all", {"gated", "blended"}, absent, "Tanh", {G, B}, ActivationKind::Tanh},
        {"words, secondary per layer", {"none", "gated"}, absent, {"Tanh", "ReLU"}, {N, G}, ActivationKind::ReLU},
        {"gating_mode wins over gated", "none", true, absent, {N, N}, ActivationKind::Sigmoid},
        {"legacy gated ignores secondary", absent, true, "ReLU", {G, G}, ActivationKind::Sigmoid},
        {"legacy not gated", absent, false, "ReLU", {N, N}, ActivationKind::Sigmoid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json layer = base_layer();
        if (!c.gating_mode.is_discarded())
            layer["gating_mode"] = c.gating_mode;
        if (!c.gated.is_discarded())
            layer["gated"] = c.gated;
        if (!c.secondary.is_discarded())
            layer["secondary_activation"] = c.secondary;
        const LayerArrayParams p = parse_wavenet_config(base_config(layer), 48000.0).layer_array_params.at(0);
        EXPECT_EQ(p.gating_modes, c.modes);
        // One entry per layer is required even when nothing is gated, so that the list can be
        // indexed by layer number.
        ASSERT_EQ(p.secondary_activation_configs.size(), 2u);
        for (std::size_t i = 0; i < c.modes.size(); ++i) {
            // The gate of an ungated layer has no effect and is not pinned. In the per-layer case
            // {"none", "gated"} with {"Tanh", "ReLU"}, layer 1 must get ReLU: entries go by layer
            // index, not by counting gated layers.
            if (c.modes[i] != GatingMode::NONE) {
                EXPECT_EQ(p.secondary_activation_configs[i].kind, c.gate) << "layer " << i;
            }
        }
    }
}

// The input width of the post-stack head comes from the last layer array, whether in_channels is
// null, stated correctly or absent.
TEST(WaveNetConfigParse, PostStackHeadTakesTheLastArraysHeadSize)
{
    json config = base_config();
    json second = base_layer();
    // Matches the 2 channels of the first array, which feeds this one.
    second["input_size"] = 2;
    // The first array keeps head size 1, so the 3 expected below can only have come from the last
    // array.
    second["head"]["out_channels"] = 3;
    config["layers"].push_back(second);
    for (const json& declared : {json(nullptr), json(3), json(json::value_t::discarded)}) {
        SCOPED_TRACE(declared.dump());
        // Assigning the whole object drops the in_channels left by the previous round, which the
        // absent case depends on.
        config["head"] = {{"channels", 4},
                          {"out_channels", 2},
                          {"kernel_sizes", {3, 1}},
                          {"activation", {{"type", "LeakyReLU"}, {"negative_slope", 0.5}}}};
        if (!declared.is_discarded())
            config["head"]["in_channels"] = declared;
        const WaveNetConfig parsed = parse_wavenet_config(config, 48000.0);
        EXPECT_TRUE(parsed.with_head);
        ASSERT_TRUE(parsed.head_params.has_value());
        EXPECT_EQ(parsed.head_params->in_channels, 3);
        EXPECT_EQ(parsed.head_params->channels, 4);
        EXPECT_EQ(parsed.head_params->out_channels, 2);
        EXPECT_EQ(parsed.head_params->kernel_sizes, (std::vector<int>{3, 1}));
        EXPECT_EQ(parsed.head_params->activation_config.kind, ActivationKind::LeakyReLU);
        EXPECT_EQ(parsed.head_params->activation_config.negative_slope, 0.5f);
    }
    // A null post-stack head is the same as having none and is not an error.
    config["head"] = nullptr;
    EXPECT_FALSE(parse_wavenet_config(config, 48000.0).with_head);
}

// The parser does not just store the nested description: it loads it into a ready model owned by
// the configuration. Both the rate comparison and the null case are checked here too.
TEST(WaveNetConfigParse, BuildsTheNestedConditioningModel)
{
    json config = base_config();
    config["condition_dsp"] = linear_description(48000.0);
    const WaveNetConfig parsed = parse_wavenet_config(config, 48000.0);
    ASSERT_NE(parsed.condition_dsp, nullptr);
    EXPECT_EQ(parsed.condition_dsp->expected_sample_rate(), 48000.0);
    EXPECT_EQ(parsed.condition_dsp->max_block_size(), 4096); // built and warmed by the loader

    config["condition_dsp"] = linear_description(std::nan("")); // no rate on either side: both -1
    // Rates are compared as plain numbers, so "unknown" on both sides is a match: -1 equals -1.
    EXPECT_NE(parse_wavenet_config(config, -1.0).condition_dsp, nullptr);

    config["condition_dsp"] = nullptr;
    EXPECT_EQ(parse_wavenet_config(config, 48000.0).condition_dsp, nullptr);
}

// Goes through the registry instead of calling the parser directly, which proves that the
// architecture name leads to this configuration type.
TEST(WaveNetConfigParse, RegisteredUnderWaveNet)
{
    const auto config = ConfigParserRegistry::instance().parse_config("WaveNet", base_config(), 48000.0);
    // The registry hands back the base type; the cast yields null if another parser had been
    // registered under the name.
    const auto* wavenet_config = dynamic_cast<const WaveNetConfig*>(config.get());
    ASSERT_NE(wavenet_config, nullptr);
    EXPECT_EQ(wavenet_config->layer_array_params.size(), 1u);
}

// Words are matched exactly: neither letter case nor a trailing blank is forgiven, and the message
// repeats the word as it was given.
TEST(WaveNetConfigParse, GatingWords)
{
    EXPECT_EQ(parse_gating_mode("none"), GatingMode::NONE);
    EXPECT_EQ(parse_gating_mode("gated"), GatingMode::GATED);
    EXPECT_EQ(parse_gating_mode("blended"), GatingMode::BLENDED);
    for (const char* word : {"Gated", "NONE", "", "none "}) {
        SCOPED_TRACE(word);
        expect_error<std::runtime_error>([&] { parse_gating_mode(word); }, std::string("Invalid gating_mode: ") + word);
    }
}

// Fixes the text of the summary, which also ends up in the allocation failure message checked
// further down.
TEST(WaveNetConfigSummary, OneLinePerArrayJoined)
{
    json layer = base_layer();
    layer["input_size"] = 1;
    layer["channels"] = 16;
    layer["head"]["out_channels"] = 8;
    layer["dilations"] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    json second = base_layer();
    second["input_size"] = 16;
    second["condition_size"] = 2;
    second["channels"] = 8;
    // Stated here, so the second line shows bn=4 beside ch=8. The first array leaves it out and
    // shows bn=16, the value of its channels.
    second["bottleneck"] = 4;
    second["head"]["kernel_size"] = 2;
    second["kernel_size"] = 5;
    second["dilations"] = {3, 1};
    json config = base_config(layer);
    config["layers"].push_back(second);
    // A mutable copy, because its lists are emptied below to reach a state the parser itself would
    // refuse.
    std::vector<LayerArrayParams> params = parse_wavenet_config(config, 48000.0).layer_array_params;

    EXPECT_EQ(summarize_layer_array_params({params[0]}),
              "la0{in=1,cond=1,head=8,head_k=1,ch=16,bn=16,layers=10,k0=3,d0=1}");
    EXPECT_EQ(summarize_layer_array_params(params), "la0{in=1,cond=1,head=8,head_k=1,ch=16,bn=16,layers=10,k0=3,d0=1}; "
                                                    "la1{in=16,cond=2,head=1,head_k=2,ch=8,bn=4,layers=2,k0=5,d0=3}");
    // With no layers there is no first kernel size or dilation to print, so k0 and d0 must vanish
    // instead of being read from empty lists. The array also becomes la0: the number is its
    // position in the list passed in.
    params[1].kernel_sizes.clear();
    params[1].dilations.clear();
    EXPECT_EQ(summarize_layer_array_params({params[1]}), "la0{in=16,cond=2,head=1,head_k=2,ch=8,bn=4,layers=0}");
    EXPECT_EQ(summarize_layer_array_params({}), "");
}

// End to end: a small WaveNet built from its model file through the registry, checked against a
// naive double-precision evaluation of the same network. One array of one channel, two NONE
// layers (kernel 2, dilations 1 and 2, Tanh, layer 1x1), head kernel 2; optionally a Linear
// conditioning model (cond = w * x) and a one-stage post-stack head (ReLU, kernel 1, 2 outputs).
struct TinyWaveNet {
    bool conditioned = false;
    bool post_head = false;

    // Weights in file order: 1 for the input, 6 per layer (2 taps, bias, condition, 1x1 weight and
    // bias), 3 for the head convolution and 1 head scale, so 1 + 12 + 3 + 1 = 17. The post-stack
    // head adds 2 weights and 2 biases before the scale.
    std::size_t weight_count() const { return 17 + (post_head ? 4 : 0); }
    // Shared by the model file and the reference so the two cannot drift apart; 0.75 is exact in
    // binary.
    static constexpr float condition_gain = 0.75f;

    json document(const std::vector<float>& weights) const
    {
        json layer = {{"input_size", 1},       {"condition_size", 1},
                      {"channels", 1},         {"dilations", {1, 2}},
                      {"kernel_size", 2},      {"activation", "Tanh"},
                      {"gating_mode", "none"}, {"head", {{"out_channels", 1}, {"kernel_size", 2}, {"bias", true}}}};
        json config = {{"layers", json::array({layer})}, {"head_scale", 123.0}}; // replaced by the last weight
        // With a single kernel the head goes straight from 1 input to 2 outputs, so the width of 7
        // must not influence the number of weights.
        if (post_head)
            config["head"] = {{"in_channels", 1},
                              {"channels", 7},
                              {"out_channels", 2},
                              {"kernel_sizes", {1}},
                              {"activation", "ReLU"}};
        if (conditioned)
            config["condition_dsp"] = {{"version", "0.5.0"},
                                       {"architecture", "Linear"},
                                       {"config", {{"receptive_field", 1}, {"bias", false}}},
                                       {"weights", {condition_gain}},
                                       {"sample_rate", 48000}};
        return test::model_document("WaveNet", config, weights, 48000.0);
    }

    // Output channel 0 for input x, the model having heard silence before x.
    std::vector<double> reference(const std::vector<float>& w, const std::vector<float>& input) const
    {
        // The biases make the inner signals nonzero even in silence, so they need time to settle.
        // The network looks back 1 + 2 + 1 = 4 frames through its two layers and head; 8 frames of
        // silence cover that, and their outputs are dropped.
        const std::size_t pad = 8;
        std::vector<double> x(pad, 0.0);
        x.insert(x.end(), input.begin(), input.end());
        const std::size_t n = x.size();
        auto at = [](const std::vector<double>& v, std::size_t t, std::size_t back) {
            // Frames before the start read as zero. That is wrong for the biased inner signals,
            // but it affects only outputs inside the padding.
            return t >= back ? v[t - back] : 0.0;
        };
        std::vector<double> u(n), v1(n), acc(n), y;
        for (std::size_t t = 0; t < n; ++t) {
            // The layers are conditioned on the raw input unless a conditioning model scales it
            // first.
            const double c = conditioned ? double(condition_gain) * x[t] : x[t];
            u[t] = w[0] * x[t];
            // Kernel weights are stored oldest tap first: w[1] goes with the previous frame and
            // w[2] with the current one, followed by the bias and the condition weight.
            const double g0 = std::tanh(w[1] * at(u, t, 1) + w[2] * u[t] + w[3] + w[4] * c);
            // The residual path: the layer's input plus its activation through the 1x1
            // convolution. The second layer has such weights too, w[11] and w[12], but nothing
            // follows it, so they are counted and never used here.
            v1[t] = u[t] + w[5] * g0 + w[6];
            // Dilation 2, so the older tap reaches two frames back.
            const double g1 = std::tanh(w[7] * at(v1, t, 2) + w[8] * v1[t] + w[9] + w[10] * c);
            acc[t] = g0 + g1;
            // The last weight is the head scale, wherever the optional head has moved it: w[16]
            // without the post-stack head, w[20] with it.
            double out = w.back() * (w[13] * at(acc, t, 1) + w[14] * acc[t] + w[15]);
            // Applied after the scaling. Of the four extra weights, w[16] and w[18] are the weight
            // and bias of output 0; w[17] and w[19] belong to output 1, which is not compared.
            if (post_head)
                out = w[16] * std::max(out, 0.0) + w[18];
            if (t >= pad)
                y.push_back(out);
        }
        return y;
    }
};

// Two sines at unrelated frequencies, with a peak of at most 1.1, so that tanh is driven beyond
// its nearly linear range.
std::vector<float> test_signal(std::size_t n)
{
    std::vector<float> x(n);
    for (std::size_t t = 0; t < n; ++t)
        x[t] = static_cast<float>(0.8 * std::sin(0.05 * double(t)) + 0.3 * std::sin(0.31 * double(t) + 1.0));
    return x;
}

// Feeds x in blocks whose sizes cycle through `pattern`, after a reset for blocks of up to 64.
std::vector<double> run_blocks(DSP& model, const std::vector<float>& x, const std::vector<int>& pattern)
{
    // Returns the model to silence, which lets one model be run with several patterns against the
    // same expected output. Pattern entries must lie between 1 and 64, the size announced here and
    // that of the buffers.
    model.reset(48000.0, 64);
    std::vector<double> in(64), result;
    // The model writes all its output channels, so each needs a buffer, although only channel 0 is
    // collected.
    std::vector<std::vector<double>> out(model.num_output_channels(), std::vector<double>(64));
    std::vector<double*> out_ptrs;
    for (auto& channel : out)
        out_ptrs.push_back(channel.data());
    const double* in_ptrs[] = {in.data()};
    std::size_t offset = 0;
    for (std::size_t b = 0; offset < x.size(); ++b) {
        // The last block is cut to what remains. For 300 frames and the pattern 7, 64, 13, 1, 30
        // two rounds give 230, then 7 more, and the following 64 shrinks to 63.
        const int frames = static_cast<int>(std::min<std::size_t>(pattern[b % pattern.size()], x.size() - offset));
        std::copy(x.begin() + offset, x.begin() + offset + frames, in.begin());
        model.process(in_ptrs, out_ptrs.data(), frames);
        result.insert(result.end(), out[0].begin(), out[0].begin() + frames);
        offset += frames;
    }
    return result;
}

// Compares the loaded model with the reference in the four combinations of conditioning and
// post-stack head. The block patterns must not change the result: full blocks, single frames and
// an irregular mix all meet the same expected values.
TEST(WaveNetConfigEndToEnd, LoadedModelMatchesANaiveEvaluation)
{
    const std::vector<float> x = test_signal(300);
    for (const TinyWaveNet tiny :
         {TinyWaveNet{false, false}, TinyWaveNet{true, false}, TinyWaveNet{false, true}, TinyWaveNet{true, true}}) {
        SCOPED_TRACE(testing::Message() << "conditioned " << tiny.conditioned << ", post head " << tiny.post_head);
        // The same weights go to the model file and to the reference; their order is the interface
        // being tested.
        const std::vector<float> weights = test::random_weights(tiny.weight_count(), 7);
        const std::unique_ptr<DSP> model = load_model_from_json(tiny.document(weights));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->num_input_channels(), 1);
        EXPECT_EQ(model->num_output_channels(), tiny.post_head ? 2 : 1);
        EXPECT_EQ(model->expected_sample_rate(), 48000.0);

        const std::vector<double> expected = tiny.reference(weights, x);
        const std::vector<std::vector<int>> patterns = {{64}, {1}, {7, 64, 13, 1, 30}}; // block sizes, cycled
        for (const std::vector<int>& pattern : patterns) {
            SCOPED_TRACE(testing::Message() << "first block " << pattern[0]);
            const std::vector<double> got = run_blocks(*model, x, pattern);
            ASSERT_EQ(got.size(), expected.size());
            // A tolerance is used because the reference calculates in double precision. Stopping
            // at the first bad frame keeps one mismatch from flooding the log.
            for (std::size_t t = 0; t < got.size(); ++t)
                ASSERT_NEAR(got[t], expected[t], 1e-5) << "frame " << t;
        }
    }
}

// One weight too few and one too many for the 17-weight network. The two messages differ: a
// shortage gives only the number provided, a surplus gives both 17 and 18.
TEST(WaveNetConfigEndToEnd, ModelErrorsPassThroughCreate)
{
    const TinyWaveNet tiny;
    const std::vector<float> weights = test::random_weights(tiny.weight_count(), 3);
    std::vector<float> fewer(weights.begin(), weights.end() - 1);
    std::vector<float> more = weights;
    more.push_back(0.5f);
    expect_error<std::runtime_error>([&] { load_model_from_json(tiny.document(fewer)); },
                                     "Weight mismatch: provided 16 weights, but the model expects more.");
    expect_error<std::runtime_error>([&] { load_model_from_json(tiny.document(more)); },
                                     "Weight mismatch: assigned 17 weights, but 18 were provided.");
}

// The size of the weight list has to be tested before matrices are allocated. Otherwise this
// configuration would end in an allocation failure instead of the plain shortage message.
TEST(WaveNetConfigEndToEnd, SizesTheWeightsCannotFillAreAShortage)
{
    const int huge = 1 << 30; // every matrix of this array would need 2^60 floats
    json layer = {{"input_size", huge},
                  {"condition_size", huge},
                  {"channels", huge},
                  {"dilations", {1}},
                  {"kernel_size", 1},
                  {"activation", "ReLU"},
                  {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
    json config = base_config(layer);
    config["in_channels"] = huge;
    WaveNetConfig parsed = parse_wavenet_config(config, 48000.0);
    // Parsing succeeds with these sizes; it is create that must refuse them.
    expect_error<std::runtime_error>([&] { parsed.create(std::vector<float>(3, 0.0f), 48000.0); },
                                     "Weight mismatch: provided 3 weights, but the model expects more.");
}

// Builds a model with a complete weight list in a child process that has too little address space,
// and expects a message that identifies the configuration.
TEST(WaveNetConfigEndToEnd, AllocationFailureNamesTheConfiguration)
{
#ifdef RYK_SANITIZE
    GTEST_SKIP() << "the sanitizer reserves far more address space than the limit below allows";
#endif
#ifdef __EMSCRIPTEN__
    GTEST_SKIP() << "WebAssembly has neither the fork of a death test nor a limit on the address space";
#else
    // Every weight is there; the address space is not. 4096 channels: two 64 MiB matrices.
    const int channels = 4096;
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"dilations", {1}},
                  {"kernel_size", 1},
                  {"activation", "ReLU"},
                  {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
    // The two matrices are the layer's convolution and its 1x1 convolution. The five vectors are
    // the input weights, the convolution bias, the condition weights, the 1x1 bias and the head
    // weights; the final 1 is the head scale. That makes 33574913 weights.
    const std::size_t weights = 2 * std::size_t{channels} * channels + 5 * std::size_t{channels} + 1;
    const std::string expected =
        "WaveNetConfig::create allocation failed (in=1, arrays=1, with_head=0, weights=" + std::to_string(weights) +
        ", params=[la0{in=1,cond=1,head=1,head_k=1,ch=4096,bn=4096,layers=1,k0=1,d0=1}])";
    // Runs in the child of the death test, so the lowered limit cannot starve the rest of the
    // tests. It leaves through _Exit on its normal paths.
    auto build_within_limit = [&] {
        WaveNetConfig parsed = parse_wavenet_config(base_config(layer), 48000.0);
        // About 128 MiB, allocated before the limit is measured and set, so that it counts as used
        // and cannot be what fails.
        std::vector<float> values(weights, 0.0f);
        long pages = 0;
        // The first number in statm is the total virtual size of the process in pages, the
        // quantity that RLIMIT_AS restricts.
        std::ifstream("/proc/self/statm") >> pages;
        // Leaves 32 MiB above current use: enough to put the message together, but only half of
        // one 64 MiB matrix.
        const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (32u << 20);
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
        try {
            parsed.create(std::move(values), 48000.0);
        } catch (const std::runtime_error& e) {
            // The exit code carries the verdict to the parent: 0 for the exact message, 2 for
            // another runtime_error, and 1 below if the model was built after all.
            std::_Exit(e.what() == expected ? 0 : 2);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(build_within_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
} // namespace ryk::wavenet
