/*
 * Reads a WaveNet's JSON configuration into a WaveNetConfig, which then builds the model from its
 * weights. parse_wavenet_config() loads the optional conditioning model, passes the elements of
 * "layers" one by one to parse_layer_array(), and reads the post-stack head last because that
 * depends on the last array's head size. Within a layer array the length of "dilations" sets the
 * number of layers: a single value is repeated to that length, and a list must have it. Bad input
 * ends in an exception, so a returned config has passed these checks.
 */
#include "wavenet/config.h"

#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "loading/model_loader.h"
#include "wavenet/wavenet.h"

namespace ryk::wavenet {
namespace {

using nlohmann::json;

// The value under `key`, or null when the key is absent (or `object` is no object).
const json& member_or_null(const json& object, const char* key)
{
    // Static because the function returns a reference: it must outlive the call. The other result
    // points into `object` and lives only as long as that does. Callers can't tell an absent key
    // from an explicit null, and those that test is_null() rely on that.
    static const json null_value;
    if (!object.is_object())
        return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// A non-array ends in the library's own "type must be array" error.
std::vector<int> read_int_array(const json& value, const std::string& what)
{
    std::vector<int> result;
    for (const json& element : value.get<std::vector<json>>())
        result.push_back(read_int(element, what));
    return result;
}

// `suffix` follows the index directly, so it brings its own separator: index 2 with ":
// kernel_sizes must be an array" gives "Layer array 2: kernel_sizes must be an array". The index
// counts from 0. Being noreturn, it can end a branch that sets no value.
[[noreturn]] void fail(int array_index, const std::string& suffix)
{
    throw std::runtime_error("Layer array " + std::to_string(array_index) + suffix);
}

// Shaped as a suffix for fail(), hence the leading colon: 3 kernel sizes for 10 dilations give ":
// kernel_sizes array size (3) must match dilations size (10)".
std::string size_mismatch(const char* what, std::size_t n, std::size_t dilations)
{
    return std::string(": ") + what + " array size (" + std::to_string(n) + ") must match dilations size (" +
           std::to_string(dilations) + ")";
}

// Absent or false: inactive. An object: active and shifting unless it says otherwise. Anything
// else is refused by value() with the library's error for reading from a non-object.
FiLMParams parse_film(const json& layer, const char* key)
{
    FiLMParams film;
    auto it = layer.find(key);
    // The end test must come first, since an end iterator can't be dereferenced, and is_boolean()
    // guards get<bool>(), which would throw on an object. `true` is no shorthand for active: like
    // null, it goes on to value() and is refused there.
    if (it == layer.end() || (it->is_boolean() && !it->get<bool>()))
        return film;
    film.active = it->value("active", true);
    film.shift = it->value("shift", true);
    // So {"groups": 4} means active, shifting, 4 groups.
    film.groups = read_int_or(*it, "groups", 1);
    return film;
}

// Two parallel lists: entry j of both belongs to layer j, and parse_gating() returns both with one
// entry per dilation.
struct Gating {
    std::vector<GatingMode> modes;
    std::vector<ActivationConfig> secondary;
};

// Takes three forms: no "gating_mode", where the older boolean "gated" decides for the whole
// array; one word for all layers; or a list with one word per layer. "secondary_activation" is
// read only in the last two.
Gating parse_gating(const json& layer, int index, std::size_t layer_count)
{
    const ActivationConfig default_gate; // Sigmoid, nothing set
    const ActivationConfig unused;       // NONE layers ignore their secondary activation
    // Presence is what counts: an explicit null is handed to the activation parser instead of
    // selecting the default gate.
    const bool has_secondary = layer.contains("secondary_activation");
    const json& secondary = member_or_null(layer, "secondary_activation");
    Gating result;

    // "gating_mode" wins when both keys are present; "gated" is then not looked at.
    if (!layer.contains("gating_mode")) {
        if (layer.contains("gated")) {
            const bool gated = layer.at("gated").get<bool>();
            result.modes.assign(layer_count, gated ? GatingMode::GATED : GatingMode::NONE);
            result.secondary.assign(layer_count, gated ? default_gate : unused);
        } else {
            result.modes.assign(layer_count, GatingMode::NONE);
            result.secondary.assign(layer_count, unused);
        }
        return result;
    }

    const json& words = layer.at("gating_mode");
    if (!words.is_array()) {
        const GatingMode mode = parse_gating_mode(words.get<std::string>());
        ActivationConfig gate = unused;
        // With mode "none" the secondary activation isn't even parsed, so a malformed one goes
        // unnoticed here.
        if (mode != GatingMode::NONE)
            gate = has_secondary ? activations::parse_activation_config(secondary) : default_gate;
        result.modes.assign(layer_count, mode);
        result.secondary.assign(layer_count, gate);
        return result;
    }

    for (std::size_t j = 0; j < words.size(); ++j) {
        const GatingMode mode = parse_gating_mode(words[j].get<std::string>());
        result.modes.push_back(mode);
        // A secondary list is indexed by layer, not by gated layer: modes ["none", "gated"] take
        // secondary[1], and entry 0 is skipped. The size test has to come before the indexing,
        // because operator[] on a const array doesn't check its bounds. A secondary that is no
        // list serves all gated and blended layers.
        if (mode == GatingMode::NONE)
            result.secondary.push_back(unused);
        else if (secondary.is_array() && secondary.size() < j + 1)
            fail(index, ": secondary_activation array size must be at least " + std::to_string(j + 1));
        else if (secondary.is_array())
            result.secondary.push_back(activations::parse_activation_config(secondary[j]));
        else if (has_secondary)
            result.secondary.push_back(activations::parse_activation_config(secondary));
        else
            result.secondary.push_back(default_gate);
    }
    if (words.size() != layer_count)
        fail(index, size_mismatch("gating_mode", words.size(), layer_count));
    // Catches what the loop lets through: a list that is too long, or one that is short only where
    // the modes are "none". With three layers, modes ["gated", "none", "none"] and one secondary
    // entry pass the loop and fail here.
    if (secondary.is_array() && secondary.size() != layer_count)
        fail(index, size_mismatch("secondary_activation", secondary.size(), layer_count));
    return result;
}

// `layer` is a copy: reading an absent required number through operator[] yields the library's
// "type must be number, but is null".
LayerArrayParams parse_layer_array(json layer, int index)
{
    const int groups_input = read_int_or(layer, "groups_input", 1);
    const int groups_input_mixin = read_int_or(layer, "groups_input_mixin", 1);

    const int channels = read_int(layer["channels"], "channels");
    // Needs `channels` read first, as that is its default.
    const int bottleneck = read_int_or(layer, "bottleneck", channels);

    Layer1x1Params layer1x1; // active, one group
    if (layer.contains("layer1x1")) {
        // Once the object is there, both of its keys are required: at() throws when one is absent.
        const json& value = layer.at("layer1x1");
        layer1x1.active = value.at("active").get<bool>();
        layer1x1.groups = read_int(value.at("groups"), "layer1x1.groups");
    }

    const int input_size = read_int(layer["input_size"], "input_size");
    const int condition_size = read_int(layer["condition_size"], "condition_size");

    // The kernel size of 1 stays in force for the legacy form, which has no key for it.
    int head_size = 0;
    int head_kernel_size = 1;
    bool head_bias = false;
    // A "head" object takes precedence over "head_size"; a null one counts as absent and falls
    // back to the legacy keys.
    const json& head = member_or_null(layer, "head");
    if (!head.is_null()) {
        if (!head.is_object())
            fail(index, ": 'head' must be a JSON object");
        head_size = read_int(head.at("out_channels"), "head.out_channels");
        head_kernel_size = read_int(head.at("kernel_size"), "head.kernel_size");
        head_bias = head.at("bias").get<bool>();
    } else if (layer.contains("head_size")) {
        head_size = read_int(layer.at("head_size"), "head_size");
        head_bias = layer.at("head_bias").get<bool>();
    } else {
        fail(index, ": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
                    "'head_bias'");
    }
    if (head_kernel_size < 1)
        fail(index, ": head.kernel_size must be >= 1");

    // The reference length for the per-layer lists below. Whether the value really is an array of
    // integers is only checked when it is read further down.
    const std::size_t layer_count = member_or_null(layer, "dilations").size(); // null counts 0

    std::vector<int> kernel_sizes;
    const bool has_kernel_size = layer.contains("kernel_size");
    const bool has_kernel_sizes = layer.contains("kernel_sizes");
    if (has_kernel_size && has_kernel_sizes)
        fail(index, ": only one of kernel_size (int) or kernel_sizes (array) may be provided");
    if (has_kernel_size) {
        // One size for all layers: kernel_size 3 with dilations [1, 2, 4] becomes [3, 3, 3].
        kernel_sizes.assign(layer_count, read_int(layer.at("kernel_size"), "kernel_size"));
    } else if (!has_kernel_sizes) {
        fail(index, ": either kernel_size (int) or kernel_sizes (array) must be provided");
    } else {
        const json& value = layer.at("kernel_sizes");
        if (!value.is_array())
            fail(index, ": kernel_sizes must be an array");
        kernel_sizes = read_int_array(value, "kernel_sizes");
        if (kernel_sizes.size() != layer_count)
            fail(index, size_mismatch("kernel_sizes", kernel_sizes.size(), layer_count));
    }

    std::vector<ActivationConfig> activation_configs;
    const json& activation = member_or_null(layer, "activation"); // absent: refused by the activation parser
    // A list gives one activation per layer; anything else is parsed once and copied to all
    // layers. The elements are parsed before the count is compared, so a bad element is reported
    // ahead of a wrong length.
    if (activation.is_array()) {
        for (const json& element : activation)
            activation_configs.push_back(activations::parse_activation_config(element));
        if (activation_configs.size() != layer_count)
            fail(index, size_mismatch("activation", activation_configs.size(), layer_count));
    } else {
        activation_configs.assign(layer_count, activations::parse_activation_config(activation));
    }

    Gating gating = parse_gating(layer, index, layer_count);

    // Without the key it stays inactive with the layer's own channel count. With it, all three
    // values are required, even when "active" is false.
    Head1x1Params head1x1{false, channels, 1};
    if (layer.contains("head1x1")) {
        const json& value = layer.at("head1x1");
        head1x1.active = value.at("active").get<bool>();
        head1x1.out_channels = read_int(value.at("out_channels"), "head1x1.out_channels");
        head1x1.groups = read_int(value.at("groups"), "head1x1.groups");
    }

    const FiLMParams conv_pre_film = parse_film(layer, "conv_pre_film");
    const FiLMParams conv_post_film = parse_film(layer, "conv_post_film");
    const FiLMParams input_mixin_pre_film = parse_film(layer, "input_mixin_pre_film");
    const FiLMParams input_mixin_post_film = parse_film(layer, "input_mixin_post_film");
    const FiLMParams activation_pre_film = parse_film(layer, "activation_pre_film");
    const FiLMParams activation_post_film = parse_film(layer, "activation_post_film");
    const FiLMParams layer1x1_post_film = parse_film(layer, "layer1x1_post_film");
    const FiLMParams head1x1_post_film = parse_film(layer, "head1x1_post_film");
    // Only an explicit "layer1x1" with active false can trip this, since an absent one defaults to
    // active.
    if (layer1x1_post_film.active && !layer1x1.active)
        fail(index, ": layer1x1_post_film cannot be active when layer1x1.active is false");

    // An absent "dilations" counted as 0 layers above and is refused here, because null is no
    // array.
    std::vector<int> dilations = read_int_array(member_or_null(layer, "dilations"), "dilations");

    // The arguments are positional, with runs of ints and eight FiLMParams in a row: two swapped
    // ones would still compile, so keep the order in step with the constructor.
    return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                            std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                            std::move(gating.modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                            std::move(gating.secondary), conv_pre_film, conv_post_film, input_mixin_pre_film,
                            input_mixin_post_film, activation_pre_film, activation_post_film, layer1x1_post_film,
                            head1x1_post_film);
}

// `last_head_size` is the head size of the last layer array, whose output this head takes in.
// "in_channels" may be left out; when given it is only a cross-check, so 8 against a head size of
// 16 throws.
PostStackHeadParams parse_post_stack_head(const json& head, int last_head_size)
{
    const json& declared = member_or_null(head, "in_channels");
    if (!declared.is_null()) {
        const int in_channels = read_int(declared, "head.in_channels");
        if (in_channels != last_head_size)
            throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(in_channels) +
                                     ") must equal last layer's head_size (" + std::to_string(last_head_size) + ")");
    }
    PostStackHeadParams params;
    params.in_channels = last_head_size;
    params.channels = read_int(head.at("channels"), "head.channels");
    params.out_channels = read_int(head.at("out_channels"), "head.out_channels");
    params.kernel_sizes = read_int_array(head.at("kernel_sizes"), "head.kernel_sizes");
    params.activation_config = activations::parse_activation_config(head.at("activation"));
    if (params.kernel_sizes.empty())
        throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
    return params;
}

} // namespace

WaveNetConfig parse_wavenet_config(const json& config, double expected_sample_rate)
{
    WaveNetConfig result;

    const json& condition = member_or_null(config, "condition_dsp");
    if (!condition.is_null()) {
        // Loads the whole nested model during parsing, so its errors surface here, before the
        // layers are read.
        result.condition_dsp = load_nested_model(condition, "condition_dsp");
        const double condition_rate = result.condition_dsp->expected_sample_rate();
        if (!(condition_rate == expected_sample_rate)) { // NaN on either side counts as different
            std::ostringstream message;
            // Keeps the global locale out of the message; one with digit grouping could print
            // 48000 as "48,000".
            message.imbue(std::locale::classic());
            message << "Condition DSP expected sample rate (" << condition_rate
                    << ") doesn't match WaveNet expected sample rate (" << expected_sample_rate << "!\n";
            throw std::runtime_error(message.str());
        }
    }

    const json& layers = config.at("layers");
    // A null "layers" passes as an empty list and is refused below; an absent one already throws
    // in at().
    if (!layers.is_null()) {
        int index = 0;
        // get() returns a copy of the list, so its elements can be moved out without touching
        // `config`. `index` serves only the error messages.
        for (json& layer : layers.get<std::vector<json>>())
            result.layer_array_params.push_back(parse_layer_array(std::move(layer), index++));
    }

    const json& head = member_or_null(config, "head");
    result.with_head = !head.is_null();
    // Required whether or not there is a head.
    result.head_scale = config.at("head_scale").get<float>();
    result.in_channels = read_int_or(config, "in_channels", 1);

    // Must stay ahead of the head parsing: back() on an empty vector is undefined.
    if (result.layer_array_params.empty())
        throw std::runtime_error("WaveNet config requires at least one layer array");
    if (result.with_head)
        result.head_params = parse_post_stack_head(head, result.layer_array_params.back().head_size);
    return result;
}

// The match is exact and case-sensitive: "Gated" throws.
GatingMode parse_gating_mode(const std::string& text)
{
    if (text == "gated")
        return GatingMode::GATED;
    if (text == "blended")
        return GatingMode::BLENDED;
    if (text == "none")
        return GatingMode::NONE;
    throw std::runtime_error("Invalid gating_mode: " + text);
}

// A compact description for the allocation error in create(), such as
// "la0{in=1,cond=1,head=8,head_k=1,ch=16,bn=16,layers=10,k0=3,d0=1}". Of the kernel sizes and
// dilations only the first is shown, and arrays are joined with "; ".
std::string summarize_layer_array_params(const std::vector<LayerArrayParams>& params)
{
    std::string summary;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const LayerArrayParams& p = params[i];
        if (i > 0)
            summary += "; ";
        summary += "la" + std::to_string(i) + "{in=" + std::to_string(p.input_size) +
                   ",cond=" + std::to_string(p.condition_size) + ",head=" + std::to_string(p.head_size) +
                   ",head_k=" + std::to_string(p.head_kernel_size) + ",ch=" + std::to_string(p.channels) +
                   ",bn=" + std::to_string(p.bottleneck) + ",layers=" + std::to_string(p.dilations.size());
        // Both lists may be empty, where front() would be undefined; the field is then left out.
        if (!p.kernel_sizes.empty())
            summary += ",k0=" + std::to_string(p.kernel_sizes.front());
        if (!p.dilations.empty())
            summary += ",d0=" + std::to_string(p.dilations.front());
        summary += "}";
    }
    return summary;
}

std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate)
{
    // Taken before the move below, after which `weights` may be empty and the error message would
    // report the wrong count.
    const std::size_t weight_count = weights.size();
    try {
        // The conditioning model moves into the model, so a second create() builds one without it.
        return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, head_params,
                                         std::move(weights), std::move(condition_dsp), expected_sample_rate);
    } catch (const std::bad_alloc&) {
        // Replaces a bare bad_alloc with the sizes that led to it; other exceptions from the
        // constructor pass through unchanged. The layer parameters were handed over without a
        // move, so they can still be summarized here.
        throw std::runtime_error("WaveNetConfig::create allocation failed (in=" + std::to_string(in_channels) +
                                 ", arrays=" + std::to_string(layer_array_params.size()) + ", with_head=" +
                                 (with_head ? "1" : "0") + ", weights=" + std::to_string(weight_count) + ", params=[" +
                                 summarize_layer_array_params(layer_array_params) + "])");
    }
}

} // namespace ryk::wavenet
