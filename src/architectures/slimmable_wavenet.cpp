// Narrowing a full-width WaveNet: the narrowed parameter records, the slicing that keeps each
// block's leading rows and columns (the narrowed shape's, block by block beside the full shape's),
// and the rebuild that swaps in a new inner model only once it is completely built, so a failed
// size change leaves the previous width running.
#include "architectures/slimmable_wavenet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "loading/json_read.h"
#include "loading/model_loader.h"
#include "runtime/limits.h"
#include "runtime/weight_cursor.h"
#include "wavenet/config.h"
#include "wavenet/wavenet.h"

namespace ryk::slimmable_wavenet {
namespace {

const char* const slice_method = "slice_channels_uniform";
const char* const weights_too_short = "SlimmableWavenet: the weight list is shorter than the full network needs";

std::runtime_error unsupported_method(const std::string& method)
{
    return std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
}

// The DSP base needs the output count before any check can run; an empty list is refused later.
int last_head_size(const std::vector<LayerArrayParams>& params)
{
    return params.empty() ? 1 : params.back().head_size;
}

// Guards the indexing of targets by array number, so it has to run before any narrowed size is
// worked out.
void check_one_target_per_array(const std::vector<LayerArrayParams>& full, const std::vector<int>& targets)
{
    if (targets.size() != full.size())
        throw std::runtime_error("SlimmableWavenet: expected " + std::to_string(full.size()) +
                                 " channel counts (one per layer array), got " + std::to_string(targets.size()));
}

// Scales the bottleneck by target / channels, rounding down but never below 1. With 16 channels
// and a bottleneck of 8, a target of 5 gives 40 / 16 = 2, and a target of 1 gives 0, raised to 1.
// The product is taken in 64 bits so that it cannot overflow before the division.
int narrowed_bottleneck(const LayerArrayParams& p, int target)
{
    if (!p.layer1x1_params.active)
        return target; // the layer then requires bottleneck == channels
    const long long quotient = p.channels > 0 ? static_cast<long long>(target) * p.bottleneck / p.channels : 0;
    return static_cast<int>(std::clamp<long long>(quotient, 1, INT_MAX));
}

// An array is fed by the one before it, so its input narrows with that array's target; the first
// array keeps the model's own input size.
int narrowed_input_size(const std::vector<LayerArrayParams>& full, const std::vector<int>& targets, std::size_t i)
{
    return i == 0 ? full[0].input_size : targets[i - 1];
}

// An array's head output has to match the next array's channels, while the last keeps its full
// head size, so the model's output count is the same at every width. With targets {4, 2}, array 0
// gets a head size of 2, and array 1 gets an input size of 4 and its original head size.
int narrowed_head_size(const std::vector<LayerArrayParams>& full, const std::vector<int>& targets, std::size_t i)
{
    return i + 1 < full.size() ? targets[i + 1] : full[i].head_size;
}

void check_sliceable(const LayerArrayParams& p)
{
    const std::string refusal = slicing_refusal(p);
    if (!refusal.empty())
        throw std::runtime_error(refusal);
}

// Copies the kept part of each block from the full list to the narrowed one.
class Slicer {
  public:
    explicit Slicer(const std::vector<float>& full_weights) : cursor(full_weights, weights_too_short)
    {
        // Slicing only drops values, so the full list's size is enough for the kept one.
        kept.reserve(full_weights.size());
    }

    // A rows x cols matrix of `taps` values per entry, stored row by row, then `rows` bias values
    // when it has a bias. Keeps the leading kept_rows x kept_cols entries and kept_rows biases.
    void block(int rows, int cols, int taps, bool bias, int kept_rows, int kept_cols)
    {
        const std::size_t r = count(rows), c = count(cols), k = count(taps);
        // Capped at the full block's own counts, so a kept count that is too large cannot read
        // into the next block.
        const std::size_t kr = std::min(count(kept_rows), r), kc = std::min(count(kept_cols), c);
        // Keeps the product below from overflowing; the cursor refuses what is not there.
        if (static_cast<double>(r) * static_cast<double>(c) * static_cast<double>(k) >
            static_cast<double>(cursor.remaining()))
            throw std::runtime_error(weights_too_short);
        // The whole block is taken, dropped rows included, so that the cursor ends up at the start
        // of the next one.
        const float* values = cursor.take(r * c * k);
        for (std::size_t row = 0; row < kr; ++row) {
            // The stride is the full row, the copy only its kept part. For a 4 x 3 matrix of 2
            // taps kept as 2 x 2, rows start 6 values apart and the first 4 of rows 0 and 1 are
            // copied, 8 in all.
            const float* first = values + row * c * k;
            kept.insert(kept.end(), first, first + kc * k);
        }
        if (bias) {
            // As with the matrix, all r biases are consumed even though only kr are kept.
            const float* biases = cursor.take(r);
            kept.insert(kept.end(), biases, biases + kr);
        }
    }

    void copy_one() { kept.push_back(cursor.next()); }

    std::vector<float> kept;

  private:
    // Negative counts become 0; converted directly they would wrap to huge sizes.
    static std::size_t count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

    WeightCursor cursor;
};

// The blocks of a shape, in weight order.
std::vector<ConvShape> blocks_of(const wavenet::LayerArrayShape& shape)
{
    std::vector<ConvShape> blocks;
    shape.for_each_block([&](const ConvShape& block) { blocks.push_back(block); });
    return blocks;
}

// The full array's blocks beside the narrowed array's, which has the same blocks in the same order:
// each keeps the leading rows and columns of the narrowed one.
void slice_array(Slicer& slicer, const LayerArrayParams& full, const LayerArrayParams& narrowed)
{
    // Indexing both lists with one i relies on narrowing leaving the layers, kernel sizes and bias
    // flags alone: only widths may differ between the two. A new kind of block must therefore
    // appear in both shapes, at the same place, or every later block is cut from the wrong
    // weights.
    const std::vector<ConvShape> full_blocks = blocks_of(wavenet::LayerArrayShape(full));
    const std::vector<ConvShape> kept_blocks = blocks_of(wavenet::LayerArrayShape(narrowed));
    for (std::size_t i = 0; i < full_blocks.size(); ++i) {
        const ConvShape& block = full_blocks[i];
        slicer.block(block.out_channels, block.in_channels, block.kernel_size, block.has_bias,
                     kept_blocks[i].out_channels, kept_blocks[i].in_channels);
    }
}

} // namespace

// Groupings the walk cannot slice: it treats every block as one dense matrix.
std::string slicing_refusal(const LayerArrayParams& p)
{
    // The first unsupported setting found is reported; an empty string means that the array can be
    // sliced. check_sliceable() turns any other answer into an exception.
    if (p.head_kernel_size != 1)
        return "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
               "implemented)";
    if (p.groups_input != 1)
        return "SlimmableWavenet: groups_input > 1 not supported";
    if (p.groups_input_mixin != 1)
        return "SlimmableWavenet: groups_input_mixin > 1 not supported";
    // The groups of an inactive 1x1 are ignored, since they describe a block that is not there.
    if (p.layer1x1_params.active && p.layer1x1_params.groups != 1)
        return "SlimmableWavenet: layer1x1 groups > 1 not supported";
    if (p.head1x1_params.active && p.head1x1_params.groups != 1)
        return "SlimmableWavenet: head1x1 groups > 1 not supported";
    // A grouped FiLM holds fewer weights than the dense walk would read.
    const std::pair<const char*, bool> films[] = {
        {"conv_pre_film", p.conv_pre_film_params.active && p.conv_pre_film_params.groups != 1},
        {"conv_post_film", p.conv_post_film_params.active && p.conv_post_film_params.groups != 1},
        {"input_mixin_pre_film", p.input_mixin_pre_film_params.active && p.input_mixin_pre_film_params.groups != 1},
        {"input_mixin_post_film", p.input_mixin_post_film_params.active && p.input_mixin_post_film_params.groups != 1},
        {"activation_pre_film", p.activation_pre_film_params.active && p.activation_pre_film_params.groups != 1},
        {"activation_post_film", p.activation_post_film_params.active && p.activation_post_film_params.groups != 1},
        {"layer1x1_post_film",
         p.layer1x1_params.active && p.layer1x1_post_film_params.active && p.layer1x1_post_film_params.groups != 1},
        {"head1x1_post_film",
         p.head1x1_params.active && p.head1x1_post_film_params.active && p.head1x1_post_film_params.groups != 1},
    };
    // Each flag above is already false for an inactive FiLM, and for a post-FiLM whose own 1x1 is
    // inactive, so a leftover groups value there refuses nothing.
    for (const auto& [name, grouped] : films)
        if (grouped)
            return std::string("SlimmableWavenet: ") + name + " groups > 1 not supported";
    return "";
}

std::vector<LayerArrayParams> narrow_layer_array_params(const std::vector<LayerArrayParams>& full,
                                                        const std::vector<int>& targets)
{
    check_one_target_per_array(full, targets);
    std::vector<LayerArrayParams> narrowed;
    narrowed.reserve(full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
        const LayerArrayParams& p = full[i];
        // Only the input size, head size, channels and bottleneck change; everything else is
        // copied from the full record. The arguments are positional and many share a type, so two
        // swapped ones could still compile.
        narrowed.emplace_back(
            narrowed_input_size(full, targets, i), p.condition_size, narrowed_head_size(full, targets, i),
            p.head_kernel_size, targets[i], narrowed_bottleneck(p, targets[i]), p.kernel_sizes, p.dilations,
            p.activation_configs, p.gating_modes, p.head_bias, p.groups_input, p.groups_input_mixin, p.layer1x1_params,
            p.head1x1_params, p.secondary_activation_configs, p.conv_pre_film_params, p.conv_post_film_params,
            p.input_mixin_pre_film_params, p.input_mixin_post_film_params, p.activation_pre_film_params,
            p.activation_post_film_params, p.layer1x1_post_film_params, p.head1x1_post_film_params);
    }
    return narrowed;
}

std::vector<float> slice_weights(const std::vector<LayerArrayParams>& full, const std::vector<float>& full_weights,
                                 const std::vector<int>& targets)
{
    // Also checks that there is one target per array, before the loop below indexes by array.
    const std::vector<LayerArrayParams> narrowed = narrow_layer_array_params(full, targets);
    Slicer slicer(full_weights);
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Has to come before the array is sliced: a grouped block read as a dense one would move
        // the cursor too far and shift all that follows.
        check_sliceable(full[i]);
        slice_array(slicer, full[i], narrowed[i]);
    }
    // It comes after the last array's blocks and does not depend on the width, so it is carried
    // over unchanged.
    slicer.copy_one(); // the WaveNet's head scale
    // kept is a member of a local, not a local itself, so without the explicit move the return
    // would copy the list.
    return std::move(slicer.kept);
}

// The base is initialized before the members, so last_head_size() still sees full_params before it
// is moved from. The log sink current at this point is stored because later rebuilds load the
// conditioning model again and pass it on.
SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> full_params,
                                   std::vector<std::vector<int>> allowed_channels, int input_channels, float scale,
                                   bool post_stack_head, nlohmann::json condition_description,
                                   std::vector<float> weights, double sample_rate)
    : DSP(input_channels, last_head_size(full_params), sample_rate), layer_array_params(std::move(full_params)),
      per_array_allowed_channels(std::move(allowed_channels)), in_channels(input_channels), head_scale(scale),
      with_head(post_stack_head), condition_dsp_config(std::move(condition_description)), log_sink(current_log_sink()),
      full_weights(std::move(weights))
{
    if (per_array_allowed_channels.size() != layer_array_params.size())
        throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    bool any_allowed = false;
    for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
        const std::vector<int>& allowed = per_array_allowed_channels[i];
        // An empty list marks an array that stays at its full width whatever size is asked for.
        if (allowed.empty())
            continue;
        any_allowed = true;
        // Strictly ascending, so a duplicate such as {4, 4} is refused too. channels_for_size()
        // picks by position and relies on this for a larger size never to give a narrower array.
        for (std::size_t k = 1; k < allowed.size(); ++k)
            if (allowed[k] <= allowed[k - 1])
                throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
        // This makes a size of 1.0, which picks the last entry, mean the full width.
        if (allowed.back() != layer_array_params[i].channels)
            throw std::runtime_error(
                "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
        // Narrowing to fewer than one channel would size negative blocks and overflow their counts.
        if (allowed.front() < 1)
            throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be at least 1");
    }
    if (!any_allowed)
        throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
    // slice_weights() walks the layer arrays and then a single head scale, so it has no step for
    // the weights of such a head.
    if (with_head)
        throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");

    // The model starts at full width; another width comes only from set_slimmable_size().
    std::vector<int> full_channels;
    full_channels.reserve(layer_array_params.size());
    for (const auto& p : layer_array_params)
        full_channels.push_back(p.channels);
    rebuild_at_channels(full_channels);
    check_footprint(*this, footprint());
}

SlimmableWavenet::~SlimmableWavenet() = default;

void SlimmableWavenet::warm_up()
{
    active_model->warm_up();
}

long long SlimmableWavenet::weight_count() const
{
    // The cast holds because rebuild_at_channels() is what sets active_model, and it always builds
    // a WaveNet. The count uses the full list, so it does not change with the width; the
    // conditioning model's weights are added because they are not in that list.
    const DSP* condition = static_cast<const wavenet::WaveNet&>(*active_model).condition_dsp.get();
    return limits::count_add(static_cast<long long>(full_weights.size()), condition ? condition->weight_count() : 0);
}

void SlimmableWavenet::process(const double* const* inputs, double* const* outputs, int frames)
{
    active_model->process(inputs, outputs, frames);
}

void SlimmableWavenet::reset(double sample_rate, int largest_block)
{
    check_block_size(largest_block); // before it is remembered for later rebuilds
    // From here on, rebuild_at_channels() resets each new inner model with the rate and block size
    // stored below instead of only warming it up.
    was_reset_ = true;
    last_reset_sample_rate = sample_rate;
    last_reset_max_block_size = largest_block;
    active_model->reset(sample_rate, largest_block);
}

void SlimmableWavenet::set_max_block_size(int n)
{
    DSP::set_max_block_size(n);
    active_model->set_max_block_size(n);
}

void SlimmableWavenet::set_slimmable_size(double size)
{
    // Unless the chosen channels are already running, this allocates and prepares a whole new
    // model, which is too much work for an audio callback. The swap takes no lock, so the caller
    // must keep this from overlapping process().
    rebuild_at_channels(channels_for_size(size));
}

std::vector<int> SlimmableWavenet::channels_for_size(double size) const
{
    // Clamping first keeps n * s within n, so the conversion below cannot overflow.
    const double s = std::isnan(size) ? 1.0 : std::clamp(size, 0.0, 1.0);
    std::vector<int> targets;
    targets.reserve(layer_array_params.size());
    for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
        const std::vector<int>& allowed = per_array_allowed_channels[i];
        if (allowed.empty()) {
            targets.push_back(layer_array_params[i].channels);
            continue;
        }
        const std::size_t n = allowed.size();
        // With allowed {4, 8, 12, 16}, a size of 0 picks 4, 0.5 gives k = 2 and picks 12, and 0.75
        // already picks 16. A size of 1.0 gives k = 4, one past the end, which the min brings back
        // to 3. NaN was turned into 1.0 above and so selects the full width.
        const auto k = static_cast<std::size_t>(std::floor(static_cast<double>(n) * s));
        targets.push_back(allowed[std::min(n - 1, k)]);
    }
    return targets;
}

void SlimmableWavenet::rebuild_at_channels(const std::vector<int>& targets)
{
    // Asking for the width that is already running keeps the model and its state. The test for a
    // model lets the first build through, when there is nothing yet to keep.
    if (active_model && targets == active_channels)
        return;
    check_one_target_per_array(layer_array_params, targets);
    // Full width uses the original records and weights and skips slicing along with its grouping
    // checks. In this function a grouping that slicing refuses therefore stops only the narrower
    // widths.
    bool full_width = true;
    for (std::size_t i = 0; i < targets.size(); ++i)
        full_width = full_width && targets[i] == layer_array_params[i].channels;

    // Everything is built into locals first: any failure below leaves the active model in place.
    std::vector<LayerArrayParams> narrowed;
    std::vector<float> weights;
    if (full_width) {
        // A copy, because the list is moved into the new model below while full_weights must
        // remain for later rebuilds.
        weights = full_weights;
    } else {
        narrowed = narrow_layer_array_params(layer_array_params, targets);
        weights = slice_weights(layer_array_params, full_weights, targets);
    }
    // Loaded anew for each build, since the inner model takes ownership of it and the previous one
    // goes away with the previous model. It is not narrowed: condition_size is the same at every
    // width.
    std::unique_ptr<DSP> condition;
    if (!condition_dsp_config.is_null())
        condition = load_nested_model(condition_dsp_config, "condition_dsp", log_sink);
    // The rate of the last reset wins; the declared rate serves before any reset, or when the
    // reset gave no positive rate.
    const double rate = last_reset_sample_rate > 0.0 ? last_reset_sample_rate : expected_sample_rate();
    std::unique_ptr<DSP> model;
    {
        const FootprintOfOwner counted_here; // as this model's own, once it is built
        model =
            std::make_unique<wavenet::WaveNet>(in_channels, full_width ? layer_array_params : narrowed, head_scale,
                                               with_head, std::nullopt, std::move(weights), std::move(condition), rate);
    }
    // A replacement has to arrive in the state the caller already put the old model in. During
    // construction neither branch runs, and preparing the first model is left to whoever built
    // this one.
    if (was_reset_)
        model->reset(last_reset_sample_rate, last_reset_max_block_size);
    else if (active_model)
        model->warm_up(); // before any reset, prepared as the loader prepared the first one: never unsized
    // This copy can throw, so it is made before the swap. The two moves after it cannot, which
    // keeps active_model and active_channels in agreement.
    std::vector<int> channels = targets;

    active_model = std::move(model);
    active_channels = std::move(channels);
}

// A layer array description's "slimmable" object, or null when it has none.
const nlohmann::json* slimmable_entry(const nlohmann::json& element)
{
    if (!element.is_object())
        return nullptr;
    const auto slimmable = element.find("slimmable");
    // The pointer leads into element and is valid only as long as that JSON value is. A
    // "slimmable" entry that is not an object counts as absent.
    return slimmable == element.end() || !slimmable->is_object() ? nullptr : &*slimmable;
}

std::vector<std::vector<int>> parse_allowed_channels(const nlohmann::json& layers)
{
    std::vector<std::vector<int>> lists;
    for (const auto& element : layers) {
        // Added before any continue, so that list i always belongs to layer array i; an array
        // without a "slimmable" entry keeps an empty list. The reference is good for this pass
        // only, as the next emplace_back may move the lists.
        std::vector<int>& list = lists.emplace_back();
        const nlohmann::json* slimmable = slimmable_entry(element);
        if (!slimmable)
            continue;
        const std::string method = slimmable->value("method", std::string());
        // Stricter than detect_slimmable(), which passes over an entry with no method: here the
        // missing name reads as an empty string and is refused.
        if (method != slice_method)
            throw unsupported_method(method);
        const auto kwargs = slimmable->find("kwargs");
        if (kwargs != slimmable->end() && kwargs->contains("allowed_channels")) {
            const nlohmann::json& allowed = kwargs->at("allowed_channels");
            if (!allowed.is_array())
                throw std::runtime_error("SlimmableWavenet: allowed_channels must be an array of integers");
            // The values are taken as they stand; their order, lower bound and last entry are
            // checked by the SlimmableWavenet constructor.
            for (const auto& value : allowed)
                list.push_back(read_int(value, "allowed_channels entry"));
        } else {
            const int channels = read_int(element.at("channels"), "channels");
            // The list 1 .. channels is made here, before any weight could stand for the width.
            if (channels > limits::max_unbacked_channels)
                throw std::runtime_error("SlimmableWavenet: channels (" + std::to_string(channels) +
                                         ") must be at most " + std::to_string(limits::max_unbacked_channels) +
                                         " without an allowed_channels list");
            // Without a list every width is allowed: 4 channels give {1, 2, 3, 4}, which meets the
            // constructor's rules by itself. A count below 1 leaves the list empty.
            for (int c = 1; c <= channels; ++c)
                list.push_back(c);
        }
    }
    return lists;
}

bool detect_slimmable(const nlohmann::json& config)
{
    if (!config.is_object())
        return false;
    const auto layers = config.find("layers");
    // A config without a usable layer list is not judged here: the answer is false, and the
    // ordinary WaveNet parser deals with it.
    if (layers == config.end() || !layers->is_array())
        return false;
    for (const auto& element : *layers) {
        const nlohmann::json* slimmable = slimmable_entry(element);
        if (!slimmable)
            continue;
        const std::string method = slimmable->value("method", std::string());
        // The first match settles it, and methods in later elements are left for
        // parse_allowed_channels() to check.
        if (method == slice_method)
            return true;
        // A named but unknown method is an error rather than a false, which would let the model
        // load as a plain WaveNet and silently ignore the request.
        if (!method.empty())
            throw unsupported_method(method);
    }
    return false;
}

std::unique_ptr<ModelConfig> make_slimmable_config(const nlohmann::json& config, double expected_sample_rate)
{
    auto result = std::make_unique<SlimmableWavenetConfig>();
    // Only the JSON and the rate are stored; the full parse waits for create(), so errors in the
    // rest of the config appear there. create() uses this stored rate and ignores the one passed
    // to it.
    result->config = config;
    result->expected_sample_rate = expected_sample_rate;
    return result;
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double /*sample_rate*/)
{
    // The network description may be the config itself or sit under its "model" key.
    const nlohmann::json& cfg = config.is_object() && config.contains("model") ? config.at("model") : config;
    // The full parse applies every WaveNet rule; its conditioning model only served the parse's tests.
    wavenet::WaveNetConfig parsed = wavenet::parse_wavenet_config(cfg, expected_sample_rate);
    // Released before the constructor loads its own copy from the description, so the two are
    // never held at once.
    parsed.condition_dsp.reset();
    std::vector<std::vector<int>> allowed = parse_allowed_channels(cfg.at("layers"));
    // A default-constructed value is JSON null, which rebuild_at_channels() reads as having no
    // conditioning model. A missing entry and an explicit null thus come to the same thing.
    nlohmann::json condition;
    const auto condition_entry = cfg.find("condition_dsp");
    if (condition_entry != cfg.end() && !condition_entry->is_null())
        condition = *condition_entry;
    return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                              parsed.in_channels, parsed.head_scale, parsed.with_head,
                                              std::move(condition), std::move(weights), expected_sample_rate);
}

void register_architecture(ConfigParserRegistry& registry)
{
    // Both kinds of model share the name "WaveNet", so the choice is made for each config as it is
    // parsed.
    registry.register_parser("WaveNet", [](const nlohmann::json& config, double expected_sample_rate) {
        if (detect_slimmable(config))
            return make_slimmable_config(config, expected_sample_rate);
        // Converted to the base pointer explicitly because both returns of the lambda must have
        // the same type for its return type to be deduced.
        return std::unique_ptr<ModelConfig>(
            std::make_unique<wavenet::WaveNetConfig>(wavenet::parse_wavenet_config(config, expected_sample_rate)));
    });
}

} // namespace ryk::slimmable_wavenet
