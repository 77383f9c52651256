// Every architecture, built from a model file as the renderer builds it: after reset, process()
// allocates nothing for blocks of 64, of 1 and of uneven sizes (through a history's rewind, and after a
// size set once reset() has run), and neither the way a signal is cut into blocks nor the largest
// block given to reset() changes a single bit of any output channel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/convnet.h"
#include "architectures/lstm.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/head.h"
#include "wavenet/layer_array.h"

namespace ryk {
namespace {

using nlohmann::json;
using test::model_document;
using test::NoAllocationScope;
using test::random_weights;

// Weights are the taps in order plus one for the bias, so the default field of 5 asks for 6. The
// fixed seed makes every build of the document identical, which the bit comparisons between
// separately loaded models depend on.
json linear_model(int field = 5)
{
    return model_document("Linear", {{"receptive_field", field}, {"bias", true}},
                          random_weights(static_cast<std::size_t>(field) + 1, 1));
}

// Two layers in every case. The weight total comes from the LSTM class's own formula, so the
// document follows the layout when sizes change; input_size and in_channels must carry the same
// value, and both are written from one parameter.
json lstm_model(int hidden, int out_channels = 1, int in_channels = 1)
{
    const long long count = lstm::LSTM::weight_count(2, in_channels, hidden, out_channels);
    return model_document("LSTM",
                          {{"num_layers", 2},
                           {"input_size", in_channels},
                           {"hidden_size", hidden},
                           {"in_channels", in_channels},
                           {"out_channels", out_channels}},
                          random_weights(static_cast<std::size_t>(count), 2));
}

// The same dilations and group count go into the weight total and into the document, so the two
// cannot drift apart. Channel counts must divide by `groups`, as the offsets below use integer
// division.
json convnet_model(int channels, bool batchnorm, int out_channels = 1, int in_channels = 1, int groups = 1,
                   const std::vector<int>& dilations = {1, 2, 4, 1})
{
    const long long count =
        convnet::ConvNet::weight_count(in_channels, out_channels, channels, dilations, batchnorm, groups);
    std::vector<float> weights = random_weights(static_cast<std::size_t>(count), 3);
    if (batchnorm) { // keep the variances positive: after each stage's taps, mean, var, weight, bias, eps
        std::size_t pos = 0;
        // Walks the stages by offset. With 16 channels, one input and one group, stage 0 has 2 *
        // 16 * 1 = 32 taps and 16 means, so its variances sit at 48 to 63 and its eps at 96. Stage
        // 1 starts at 97, has 2 * 16 * 16 = 512 taps and 16 means, and its variances start at 625.
        for (std::size_t i = 0; i < dilations.size(); ++i) {
            // Skips the two taps per connection and then the means. The first stage is fed by the
            // model's inputs, later ones by the previous stage's channels.
            pos += 2 * static_cast<std::size_t>(channels) * (i == 0 ? in_channels : channels) / groups + channels;
            // Raises each variance to at least 1. Batch norm takes a square root of the variance,
            // so a negative random value could turn the output into NaN and fail the finiteness
            // check.
            for (int c = 0; c < channels; ++c)
                weights[pos + c] = 1.0f + std::fabs(weights[pos + c]);
            // Steps over the variances, weights and biases together, which leaves `pos` on the
            // stage's single eps value.
            pos += 3 * static_cast<std::size_t>(channels);
            // A random eps could be negative or large, so a small positive constant replaces it;
            // the increment moves on to the next stage's first tap.
            weights[pos++] = 1e-5f;
        }
    }
    return model_document("ConvNet",
                          {{"channels", channels},
                           {"dilations", dilations},
                           {"batchnorm", batchnorm},
                           {"activation", "Tanh"},
                           {"in_channels", in_channels},
                           {"out_channels", out_channels},
                           {"groups", groups}},
                          weights);
}

// Seeded weights of exactly the length the configuration reads (the head scale included).
json wavenet_model(const json& config, unsigned seed = 4)
{
    // Parsing the configuration first lets the shape classes do the counting, so a case may add
    // gating, FiLMs or groups without any weight arithmetic here.
    const wavenet::WaveNetConfig parsed = wavenet::parse_wavenet_config(config, 48000.0);
    // Starts at 1 for the head scale, which the model reads as its last weight. A conditioning
    // model adds nothing to the sum because its weights travel in its own nested document.
    long long count = 1;
    for (const wavenet::LayerArrayParams& p : parsed.layer_array_params)
        count += wavenet::LayerArrayShape(p).weights().values;
    if (parsed.head_params)
        count += wavenet::PostStackHeadShape(*parsed.head_params).weights().values;
    return model_document("WaveNet", config, random_weights(static_cast<std::size_t>(count), seed, 0.3f));
}

// Keys in `extra` replace defaults whole and are not merged: passing "head" would drop the default
// bias and kernel size, and {"condition_size", 2} simply overwrites the 1.
json layer_array(int input_size, int channels, int head_size, json extra = json::object())
{
    json layer = {{"input_size", input_size},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"dilations", {1, 2, 8, 1}},
                  {"kernel_size", 3},
                  {"activation", "Tanh"},
                  {"head", {{"out_channels", head_size}, {"kernel_size", 2}, {"bias", true}}}};
    for (auto& [key, value] : extra.items())
        layer[key] = value;
    return layer;
}

// The sizes have to chain: the second array's 12 inputs match the first array's 12 channels, and
// the first head's 6 outputs match the second array's 6 channels. `extra` goes to both arrays, so
// its values must suit 12 channels as well as 6.
json two_arrays(json extra = json::object())
{
    return {{"layers", {layer_array(1, 12, 6, extra), layer_array(12, 6, 1, extra)}}, {"head_scale", 0.5}};
}

// The braces become a JSON object, not an array, because their one element is a pair that starts
// with a string.
json film()
{
    return {{"shift", true}};
}

json slimmable_wavenet_model()
{
    json config = two_arrays();
    // Taken by reference so that the edits land in `config`; the weights are counted afterwards,
    // from the edited version.
    for (json& layer : config["layers"]) {
        const int channels = layer["channels"];
        layer["head"]["kernel_size"] = 1; // slicing takes one-tap heads only
        // Offers half and full width: 6 or 12 channels in the first array, 3 or 6 in the second.
        layer["slimmable"] = {{"method", "slice_channels_uniform"},
                              {"kwargs", {{"allowed_channels", {channels / 2, channels}}}}};
    }
    return wavenet_model(config);
}

// Gated and blended arrays, a bottleneck below the channels, a FiLM and a conditioning model, each
// array slimmable.
json rich_slimmable_wavenet_model()
{
    auto slimmable = [](const std::vector<int>& allowed) {
        return json{{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", allowed}}}};
    };
    // Describes the head with the flat head_size and head_bias keys instead of the nested "head"
    // object of layer_array(). update() lets `extra` override a default, as the second array does
    // when it turns kernel_size 2 into 3.
    auto layer = [](int input_size, int channels, int head_size, const json& extra) {
        json l = {{"input_size", input_size}, {"condition_size", 1}, {"channels", channels}, {"head_size", head_size},
                  {"head_bias", true},        {"kernel_size", 2},    {"dilations", {1, 2}},  {"activation", "Tanh"}};
        l.update(extra);
        return l;
    };
    json config = {
        {"layers",
         {layer(1, 8, 4,
                {{"bottleneck", 4},
                 {"gating_mode", "gated"},
                 {"activation_post_film", {{"shift", true}}},
                 {"slimmable", slimmable({4, 8})}}),
          layer(8, 4, 1, {{"kernel_size", 3}, {"gating_mode", "blended"}, {"slimmable", slimmable({2, 4})}})}},
        {"head_scale", 0.5}};
    // Two taps and a bias make the three weights. Its single output channel agrees with the
    // condition_size of 1 in both arrays.
    config["condition_dsp"] = model_document("Linear", {{"receptive_field", 2}, {"bias", true}}, {0.5f, -0.25f, 0.1f});
    return wavenet_model(config, 7);
}

// A gain, then a Linear with a bias.
json container_of_linears()
{
    const json gain = model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    // The row using this sets no size, so the submodel at max_value 1.0 runs: the four-tap Linear,
    // not the gain.
    return model_document(
        "SlimmableContainer",
        {{"submodels", {{{"max_value", 0.5}, {"model", gain}}, {{"max_value", 1.0}, {"model", linear_model(4)}}}}}, {});
}

// One row of the table. Rows are initialised by position, so a row that sets `frames` must also
// spell out the two members before it.
struct ArchitectureCase {
    const char* name;
    // Called anew for each load. Since every builder uses fixed seeds, repeated calls give the
    // same weights, and two renders can differ in nothing but their block plan.
    std::function<json()> document;
    std::optional<double> slimmable_size = std::nullopt; // set right after loading, or after reset()
    // Has an effect only when slimmable_size holds a value.
    bool size_after_reset = false;
    // 2500 frames rewind a Linear's history at blocks of 64 (it keeps 31 receptive fields past the
    // block); a ConvNet's holds at least 32 blocks, so its rows ask for more.
    std::size_t frames = 2500;
};

// Options passed through two_arrays() must divide evenly in both arrays: 6 input groups leave two
// channels per group in the first array and one in the second, and 3 layer1x1 groups divide 12 and
// 6. The conditioning row gives its ConvNet two outputs to match a condition_size of 2. The
// container row with size 0.0 picks the LSTM, because 0.0 lies below its max_value of 0.5.
const ArchitectureCase architecture_cases[] = {
    {"Linear", [] { return linear_model(); }},
    {"Linear with a long kernel", [] { return linear_model(83); }},
    {"Linear of 8 taps", [] { return linear_model(8); }},
    {"LSTM", [] { return lstm_model(5); }},
    {"LSTM of two inputs and two outputs", [] { return lstm_model(16, 2, 2); }},
    {"ConvNet", [] { return convnet_model(5, false); }},
    {"ConvNet with batch norm", [] { return convnet_model(16, true); }},
    // Its history, 4096 frames after a reset for blocks of 64, rewinds within 6000.
    {"ConvNet of two inputs and two outputs in two groups, dilations to 128, batch norm",
     [] {
         return convnet_model(16, true, 2, 2, 2, {1, 2, 4, 8, 16, 32, 64, 128});
     },
     std::nullopt, false, 6000},
    {"WaveNet", [] { return wavenet_model(two_arrays()); }},
    {"WaveNet gated, bottleneck, head 1x1",
     [] {
         return wavenet_model(two_arrays({{"gating_mode", "gated"},
                                          {"bottleneck", 4},
                                          {"head1x1", {{"active", true}, {"out_channels", 6}, {"groups", 2}}}}));
     }},
    {"WaveNet blended with ReLU gates",
     [] {
         return wavenet_model(two_arrays({{"gating_mode", "blended"}, {"secondary_activation", "ReLU"}}));
     }},
    {"WaveNet depthwise and grouped",
     [] {
         return wavenet_model(two_arrays({{"groups_input", 6}, {"layer1x1", {{"active", true}, {"groups", 3}}}}));
     }},
    {"WaveNet without layer 1x1",
     [] {
         json config = two_arrays({{"layer1x1", {{"active", false}, {"groups", 1}}}});
         config["layers"][1]["channels"] = 6;
         return wavenet_model(config);
     }},
    {"WaveNet with every FiLM",
     [] {
         return wavenet_model(two_arrays({{"head1x1", {{"active", true}, {"out_channels", 6}, {"groups", 1}}},
                                          {"conv_pre_film", film()},
                                          {"conv_post_film", film()},
                                          {"input_mixin_pre_film", film()},
                                          {"input_mixin_post_film", film()},
                                          {"activation_pre_film", {{"shift", false}}},
                                          {"activation_post_film", film()},
                                          {"layer1x1_post_film", film()},
                                          {"head1x1_post_film", film()}}));
     }},
    {"WaveNet with post-stack head",
     [] {
         json config = two_arrays();
         config["head"] = {{"channels", 4}, {"out_channels", 1}, {"kernel_sizes", {3, 1}}, {"activation", "ReLU"}};
         return wavenet_model(config);
     }},
    {"WaveNet with conditioning model",
     [] {
         json config = two_arrays({{"condition_size", 2}});
         config["condition_dsp"] = convnet_model(3, false, 2);
         return wavenet_model(config);
     }},
    {"SlimmableContainer",
     [] {
         return model_document("SlimmableContainer",
                               {{"submodels",
                                 {{{"max_value", 0.5}, {"model", lstm_model(3)}},
                                  {{"max_value", 1.0}, {"model", wavenet_model(two_arrays())}}}}},
                               {});
     }},
    {"SlimmableContainer at its LSTM",
     [] {
         return model_document(
             "SlimmableContainer",
             {{"submodels",
               {{{"max_value", 0.5}, {"model", lstm_model(3)}}, {{"max_value", 1.0}, {"model", linear_model()}}}}},
             {});
     },
     0.0},
    {"SlimmableContainer of two Linears", [] { return container_of_linears(); }},
    {"SlimmableWavenet", [] { return slimmable_wavenet_model(); }},
    {"SlimmableWavenet slimmed", [] { return slimmable_wavenet_model(); }, 0.0},
    {"SlimmableWavenet gated, blended, FiLM, conditioned, full size set after reset",
     [] { return rich_slimmable_wavenet_model(); }, 1.0, true},
    {"SlimmableWavenet gated, blended, FiLM, conditioned, narrowed after reset",
     [] { return rich_slimmable_wavenet_model(); }, 0.4, true},
};

using Signal = std::vector<std::vector<double>>; // channels x frames

// Channel 0 a mix of two sines, each further channel the same scaled down, so the channels differ.
Signal test_signal(int channels, std::size_t frames)
{
    Signal x(channels, std::vector<double>(frames));
    // Each sample depends on its absolute frame index alone, so every plan reads the same input.
    // Channel 0 stays within 0.7 + 0.2 = 0.9, and channel 1 is scaled by 0.7. The 0.4 phase makes
    // the very first frame nonzero.
    for (std::size_t t = 0; t < frames; ++t)
        for (int c = 0; c < channels; ++c)
            x[c][t] = (1.0 - 0.3 * c) * (0.7 * std::sin(0.03 * double(t)) + 0.2 * std::sin(0.7 * double(t) + 0.4));
    return x;
}

// No entry of `blocks` may exceed `largest`, because render() sizes its output buffers by it, and
// each must be positive or the stream would never advance.
struct BlockPlan {
    int largest;             // given to reset()
    std::vector<int> blocks; // cycled
};

std::unique_ptr<DSP> load(const ArchitectureCase& c)
{
    std::unique_ptr<DSP> model = load_model_from_json(c.document());
    // The cast to a reference throws std::bad_cast if a row gives a size to a model that isn't
    // slimmable, so a wrong row cannot pass unnoticed.
    if (c.slimmable_size && !c.size_after_reset)
        dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(*c.slimmable_size);
    return model;
}

// A freshly loaded model, reset for blocks of up to plan.largest, fed x in the plan's blocks; counts
// the allocations of those process() calls.
Signal render(const ArchitectureCase& c, const Signal& x, const BlockPlan& plan, std::size_t& allocations)
{
    const std::unique_ptr<DSP> model = load(c);
    model->reset(48000.0, plan.largest);
    // Set between reset() and the first block, outside the counted scope, so allocations made by
    // the size change itself are not counted.
    if (c.slimmable_size && c.size_after_reset)
        dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(*c.slimmable_size);
    Signal out(model->num_output_channels(), std::vector<double>(plan.largest));
    // The pointers stay valid for the whole render because the buffers in `out` are never resized
    // after this.
    std::vector<double*> out_ptrs;
    for (auto& channel : out)
        out_ptrs.push_back(channel.data());

    const std::size_t frames = x[0].size();
    Signal y(out.size());
    for (auto& channel : y)
        channel.reserve(frames);
    std::vector<const double*> in(x.size());
    // Cleared here, so the caller can pass the same variable to successive renders and read a
    // count for the latest one.
    allocations = 0;
    std::size_t done = 0;
    for (std::size_t b = 0; done < frames; ++b) {
        // The last block is cut to what is left: 2500 frames in blocks of 64 give 39 full blocks,
        // 2496 frames, and then one of 4.
        const int n = std::min<int>(plan.blocks[b % plan.blocks.size()], static_cast<int>(frames - done));
        for (std::size_t channel = 0; channel < x.size(); ++channel)
            in[channel] = x[channel].data() + done;
        {
            // Spans just the process() call, keeping the test's own vector work below out of the
            // count; the count has to be read before the scope closes.
            NoAllocationScope scope;
            model->process(in.data(), out_ptrs.data(), n);
            allocations += scope.count();
        }
        // Copies the first n frames only, since the rest of each buffer still holds output from an
        // earlier, longer block.
        for (std::size_t channel = 0; channel < out.size(); ++channel)
            y[channel].insert(y[channel].end(), out[channel].begin(), out[channel].begin() + n);
        done += n;
    }
    return y;
}

// Comparing doubles with == would accept 0.0 against -0.0 and reject a NaN against itself;
// comparing the representations does neither. memcpy reads the bytes without breaking the aliasing
// rules.
std::uint64_t bits(double v)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Against the run in blocks of 64 after a reset for 64; a mismatch ends this architecture's checks only.
void expect_same_bits_for_every_plan(const ArchitectureCase& c)
{
    // This extra load serves just to learn how many input channels the signal needs.
    const Signal x = test_signal(load(c)->num_input_channels(), c.frames);
    const std::vector<int> uneven = {1, 7, 64, 33, 50, 13, 2};
    // The last: blocks longer than a WaveNet's or ConvNet's 256-frame pass.
    const BlockPlan plans[] = {{64, {64}},  {64, {1}},      {64, uneven}, {1024, {64}},
                               {1024, {1}}, {1024, uneven}, {1, {1}},     {4096, {700, 4096}}};
    std::size_t allocations = 0;
    const Signal whole = render(c, x, plans[0], allocations);
    if (NoAllocationScope::available()) {
        EXPECT_EQ(allocations, 0u) << "blocks of 64";
    }
    // Guards against an empty success: outputs that were all silent or all the same NaN would also
    // match bit for bit. The peak is checked per channel, so one dead channel fails even beside a
    // live one.
    for (const std::vector<double>& channel : whole) {
        double peak = 0.0;
        for (double v : channel) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_GT(peak, 1e-4);
    }
    // Starts at 1, plan 0 being the reference. Each render loads a new model, so no history
    // carries over from the previous plan.
    for (std::size_t p = 1; p < std::size(plans); ++p) {
        SCOPED_TRACE("plan " + std::to_string(p) + ", largest block " + std::to_string(plans[p].largest));
        const Signal y = render(c, x, plans[p], allocations);
        if (NoAllocationScope::available()) {
            EXPECT_EQ(allocations, 0u);
        }
        // The assertion stops at the first mismatch, which is the earliest differing frame of the
        // lowest differing channel.
        for (std::size_t channel = 0; channel < whole.size(); ++channel)
            for (std::size_t t = 0; t < c.frames; ++t)
                ASSERT_EQ(bits(y[channel][t]), bits(whole[channel][t]))
                    << "channel " << channel << ", frame " << t << ": " << y[channel][t] << " against "
                    << whole[channel][t];
    }
}

TEST(EveryArchitecture, ProcessAllocatesNothingAndGivesTheSameBitsHoweverTheStreamIsCut)
{
    for (const ArchitectureCase& c : architecture_cases) {
        SCOPED_TRACE(c.name);
        expect_same_bits_for_every_plan(c);
    }
    // Comes after the loop so that the bits are compared even without a counter. A failure
    // recorded above still wins: GoogleTest reports a failed test as failed even if it later
    // skips.
    if (!NoAllocationScope::available())
        GTEST_SKIP() << "allocation counter unavailable; only the bits were compared";
}

} // namespace
} // namespace ryk
