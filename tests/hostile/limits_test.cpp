// One test per resource limit: the largest accepted size passes, the next one is refused with its
// message, and nothing large is sized on the way to the refusal.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/container.h"
#include "audio_input/wav_reader.h"
#include "loading/model_config.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "runtime/conv.h"
#include <ryk/dsp.h>
#include "runtime/limits.h"
#include "test_support.h"
#include "wav_bytes.h"

namespace {

using nlohmann::json;
using ryk::test::expect_error;

json document(const std::string& architecture, const json& config, std::size_t weights, const json& extra = {})
{
    json doc = ryk::test::model_document(architecture, config, std::vector<float>(weights, 0.0f));
    if (extra.is_object())
        doc.update(extra);
    return doc;
}

// Parse and create only: no warm-up, so accepted sizes cost their allocations and no processing.
std::string create_error(const json& doc)
{
    try {
        ryk::ConfigParserRegistry::instance()
            .parse_config(doc["architecture"], doc["config"], 48000.0)
            ->create(doc["weights"].get<std::vector<float>>(), 48000.0);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "created";
}

std::string load_error(const json& doc)
{
    try {
        ryk::load_model_from_json(doc);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

TEST(Limits, ConvolutionLookBack)
{
    ryk::DilatedConv conv;
    conv.configure(1, 1, 2, true, 1 << 20, 1); // (2 - 1) x 2^20: the largest look-back
    conv.configure(1, 1, 3, true, 1 << 19, 1);
    expect_error<std::runtime_error>([&] { conv.configure(1, 1, 2, true, (1 << 20) + 1, 1); },
                                     "kernel_size (2) and dilation (1048577) reach too far back (more than 1048576 "
                                     "frames)");
    expect_error<std::runtime_error>([&] { conv.configure(1, 1, 1048578, false, 1, 1); },
                                     "kernel_size (1048578) and dilation (1) reach too far back (more than 1048576 "
                                     "frames)");
}

// 257 channels over a look-back of 2^19 frames: twice that on every row, past 2^28 floats.
TEST(Limits, WaveNetHistory)
{
    auto doc = [](int channels) {
        const json layer = {{"input_size", 1},
                            {"condition_size", 1},
                            {"channels", channels},
                            {"kernel_size", 2},
                            {"dilations", {1 << 19}},
                            {"activation", "Tanh"},
                            {"layer1x1", {{"active", false}, {"groups", 1}}},
                            {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
        const std::size_t c = channels;
        return document("WaveNet", {{"layers", {layer}}, {"head_scale", 1.0}}, c + 2 * c * c + c + c + c + 1);
    };
    EXPECT_EQ(create_error(doc(256)), "created");
    EXPECT_EQ(create_error(doc(257)), "WaveNet: the convolution histories would hold 269484032 floats beyond the "
                                      "block, more than the limit of 268435456");
}

// The file's limits are checked from a model's shape once every check of its construction has
// passed and before it builds anything: the checks that read the built model before (a longer weight
// list, the WaveNet's dimension chain) keep their place ahead of the limits.
TEST(Limits, ConstructionChecksComeBeforeTheFileLimits)
{
    auto layer = [](int channels, int input_size, int head, int dilation) {
        return json{{"input_size", input_size},
                    {"condition_size", 1},
                    {"channels", channels},
                    {"kernel_size", 2},
                    {"dilations", {dilation}},
                    {"activation", "Tanh"},
                    {"layer1x1", {{"active", false}, {"groups", 1}}},
                    {"head", {{"out_channels", head}, {"kernel_size", 1}, {"bias", false}}}};
    };
    // Rechannel, convolution and its bias, input mixin, head rechannel.
    auto count = [](std::size_t c, std::size_t input_size, std::size_t head) {
        return input_size * c + 2 * c * c + c + c + head * c;
    };
    // 256 channels over a look-back of 2^19: the histories pass, the file's floats do not.
    const json big = {{"layers", {layer(256, 1, 1, 1 << 19)}}, {"head_scale", 1.0}};
    const std::size_t big_count = count(256, 1, 1) + 1;
    const json chain = {{"layers", {layer(4, 1, 3, 1), layer(3, 5, 1, 1)}}, {"head_scale", 1.0}};
    const std::size_t chain_count = count(4, 1, 3) + count(3, 5, 1) + 1;
    const struct {
        const char* name;
        json doc;
        std::string error;
    } cases[] = {
        {"over the floats", document("WaveNet", big, big_count),
         "Model file asks for 277901312 floats of histories and buffers, more than the limit of 268435456"},
        {"over the floats, one weight too many", document("WaveNet", big, big_count + 1),
         "Weight mismatch: assigned 132097 weights, but 132098 were provided."},
        {"broken chain", document("WaveNet", chain, chain_count),
         "WaveNet: layer 1 input_size (5) doesn't match channels of preceding layer (4)"},
        {"broken chain, weights too many", document("WaveNet", chain, chain_count + 2),
         "Weight mismatch: assigned 99 weights, but 101 were provided."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.doc), c.error);
    }
}

TEST(Limits, LinearReceptiveFieldChannelsAndHistory)
{
    const int field = 1 << 20;
    EXPECT_EQ(load_error(document("Linear", {{"receptive_field", field}, {"bias", false}}, field)), "loaded");
    EXPECT_EQ(load_error(document("Linear", {{"receptive_field", field + 1}, {"bias", false}}, field + 1)),
              "Receptive field (1048577) must be between 0 and 1048576");
    // 9 histories of 32 x 2^20 floats are past 2^28.
    EXPECT_EQ(load_error(document("Linear", {{"receptive_field", field}, {"bias", false}, {"in_channels", 9}}, field)),
              "Linear: the input histories would hold 301989888 floats, more than the limit of 268435456");
    EXPECT_EQ(load_error(document("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 65536}}, 1)),
              "loaded");
    EXPECT_EQ(load_error(document("Linear", {{"receptive_field", 1}, {"bias", false}, {"in_channels", 65537}}, 1)),
              "Linear: channel counts (65537 in, 1 out) must be at most 65536");
}

TEST(Limits, ConvNetReceptiveFieldAndHistory)
{
    auto convnet = [](int channels, const std::vector<int>& dilations) {
        std::size_t weights = channels + 1; // head
        for (std::size_t i = 0; i < dilations.size(); ++i)
            weights += 2 * channels * (i == 0 ? 1 : channels) + channels;
        return document(
            "ConvNet", {{"channels", channels}, {"dilations", dilations}, {"batchnorm", false}, {"activation", "ReLU"}},
            weights);
    };
    EXPECT_EQ(create_error(convnet(1, {(1 << 20) - 1})), "created");
    EXPECT_EQ(create_error(convnet(1, {1 << 19, 1 << 19})),
              "ConvNet receptive field (1 + the sum of the dilations = 1048577) exceeds the limit of 1048576 samples");
    // The input history and the head's input, (1 + channels) x 32 x 2^19 floats, plus the stage's ring.
    EXPECT_EQ(create_error(convnet(14, {1 << 19})), "created");
    EXPECT_EQ(create_error(convnet(15, {1 << 19})),
              "ConvNet: the histories would hold 269484032 floats, more than the limit of 268435456");
}

// A ConvNet whose stages are depthwise (in_channels = channels = groups): three weights per channel
// and stage, while the input histories and the head's input each hold channels rows. The
// 2048-channel one is a model file of 33 KB.
json depthwise_convnet(int channels)
{
    return document("ConvNet",
                    {{"channels", channels},
                     {"dilations", {1}},
                     {"batchnorm", false},
                     {"activation", "ReLU"},
                     {"groups", channels},
                     {"in_channels", channels}},
                    3 * static_cast<std::size_t>(channels) + channels + 1);
}

// The loader's warm-up runs blocks of 4096 frames, which grow every input history (and the head's
// input beside it) to 2^18 floats, the power of two above 32 x 4096 + 1.
TEST(Limits, ConvNetHistoriesAsTheWarmUpGrowsThem)
{
    // (2048 + 2048) x 2^18 + the stage's ring, 2048 rows over twice its dilation.
    EXPECT_EQ(load_error(depthwise_convnet(2048)),
              "ConvNet: the histories would hold 1073745920 floats, more than the limit of 268435456");
    EXPECT_EQ(load_error(depthwise_convnet(512)),
              "ConvNet: the histories would hold 268436480 floats, more than the limit of 268435456");
    // 1000 x 2^18 floats of history pass, but not with the blocks beside them: the block input,
    // the ring, the stage's two outputs (500 x (3 x 4096 + 4098)), the head's output and the output
    // buffer (2 x 4096) and the warm-up's silent channels (2 x 501 x 4096 floats' worth of doubles).
    EXPECT_EQ(load_error(depthwise_convnet(500)),
              "Model file asks for 274449384 floats of histories and buffers, more than the limit of 268435456");
    EXPECT_EQ(load_error(depthwise_convnet(16)), "loaded");
}

// One WaveNet layer of 256 channels, kernel 2 and the given dilation, without a layer 1x1. At the
// loader's block of 4096 frames it holds 256 x (4096 + 2 x dilation) floats of ring and eight more
// rows of 256 x 4096 (rechannel, convolution, input mixin and hidden outputs, next input, head
// output, head rechannel ring, head sum); 3 x 4096 more for input, condition and head rechannel
// output, and the warm-up's two silent channels of doubles: 28672 + 256 x (36864 + 2 x dilation).
json wide_wavenet(int dilation)
{
    const json layer = {{"input_size", 1},
                        {"condition_size", 1},
                        {"channels", 256},
                        {"kernel_size", 2},
                        {"dilations", {dilation}},
                        {"activation", "Tanh"},
                        {"layer1x1", {{"active", false}, {"groups", 1}}},
                        {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
    return document("WaveNet", {{"layers", {layer}}, {"head_scale", 1.0}}, 256 + 2 * 256 * 256 + 256 + 256 + 256 + 1);
}

json container_of(const std::vector<json>& models)
{
    json submodels = json::array();
    for (std::size_t i = 0; i < models.size(); ++i)
        submodels.push_back({{"max_value", 1.0 + static_cast<double>(i)}, {"model", models[i]}});
    return document("SlimmableContainer", {{"submodels", submodels}}, 0);
}

// The bound holds for the whole file, counted before each model's warm-up sizes its blocks: with
// dilation 505800 the WaveNet alone comes to exactly 2^28 floats.
TEST(Limits, BuffersOfAWholeFile)
{
    EXPECT_EQ(load_error(wide_wavenet(505801)),
              "Model file asks for 268435968 floats of histories and buffers, more than the limit of 268435456");
    // A Linear model's 32 x 2^15 floats of history come first.
    const json linear = document("Linear", {{"receptive_field", 1 << 15}, {"bias", false}}, 1 << 15);
    EXPECT_EQ(load_error(container_of({linear, wide_wavenet(505800)})),
              "Model file asks for 269484032 floats of histories and buffers, more than the limit of 268435456");
    // 65537 input channels of silence for the warm-up, as doubles, are too many on their own.
    EXPECT_EQ(load_error(document(
                  "LSTM", {{"num_layers", 0}, {"input_size", 65536}, {"hidden_size", 1}, {"in_channels", 65536}}, 2)),
              "Model file asks for 536879104 floats of histories and buffers, more than the limit of 268435456");
}

// A WaveNet of one layer of `channels` channels with a one-tap convolution, no layer 1x1 and a
// one-channel head; `extra` joins the layer array's description.
json one_tap_wavenet(int channels, const json& extra, std::size_t weights)
{
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"kernel_size", 1},
                  {"dilations", {1}},
                  {"activation", "Tanh"},
                  {"layer1x1", {{"active", false}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
    layer.update(extra);
    return document("WaveNet", {{"layers", {layer}}, {"head_scale", 1.0}}, weights);
}

// A gated layer whose convolution maps its channels to twice as many rows in `channels` groups: it
// reads 2 x channels values into a whole 2 x channels x channels matrix. 8 x channels + 1 weights.
json grouped_wavenet(int channels)
{
    return one_tap_wavenet(channels, {{"gated", true}, {"groups_input", channels}},
                           8 * static_cast<std::size_t>(channels) + 1);
}

// The zeros around grouped weights count with the file's floats, and are refused before they are
// sized: 2 x 11586 x 11585 of them (1 GiB, from a file of 93K weights) are too many alone. With
// 11585 channels they fit alone, but not after a grouped ConvNet (2 to 4 channels in 2 groups) that
// holds 6 x 2^18 floats of histories, 57348 of blocks and the 8 zeros of its taps.
TEST(Limits, ZerosOfGroupedWeights)
{
    const json convnet = document("ConvNet",
                                  {{"channels", 4},
                                   {"dilations", {1}},
                                   {"batchnorm", false},
                                   {"activation", "ReLU"},
                                   {"groups", 2},
                                   {"in_channels", 2}},
                                  2 * 4 + 4 + 4 + 1);
    const struct {
        const char* name;
        json doc;
        std::string message;
    } cases[] = {
        {"alone", grouped_wavenet(11586), "268447620"},
        {"after another model", container_of({convnet, grouped_wavenet(11585)}), "270031500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.doc), "Model file asks for " + c.message +
                                         " floats of histories, buffers and zeros outside grouped weights, more "
                                         "than the limit of 268435456");
    }
    EXPECT_EQ(load_error(convnet), "loaded");
}

json lstm(int hidden, double rate)
{
    const std::size_t h = hidden;
    json doc = document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                        4 * h * (1 + h) + 4 * h + 2 * h + h + 1);
    doc["sample_rate"] = rate;
    return doc;
}

// Half a second at 2^21 Hz is 2^20 samples of warm-up, each 4 x 128 x 129 multiply-adds for the
// gates, 128 for the head and the layer's floor of 3072: 2^20 x 69248, refused before it runs. In a
// container, the first submodel's 24576 samples x (8 + 1 + 3072) count too.
TEST(Limits, WarmUpWorkOfAWholeFile)
{
    EXPECT_EQ(load_error(lstm(128, 1 << 21)),
              "Model file asks for 72611790848 multiply-adds to warm up, more than the limit of 68719476736");
    EXPECT_EQ(load_error(container_of({lstm(1, 48000), lstm(128, 1 << 21)})),
              "Model file asks for 72687509504 multiply-adds to warm up, more than the limit of 68719476736");
}

json standard_wavenet()
{
    const std::vector<int> dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    auto array = [&](int input, int channels, int head) {
        return json{{"input_size", input}, {"condition_size", 1}, {"channels", channels},   {"head_size", head},
                    {"head_bias", false},  {"kernel_size", 3},    {"dilations", dilations}, {"activation", "Tanh"}};
    };
    // Per array: rechannel, then per layer convolution, bias, input mixin, layer 1x1 and its bias,
    // then the head rechannel; the head scale last.
    auto weights = [](std::size_t in, std::size_t c, std::size_t head) {
        return c * in + 10 * (3 * c * c + c + c + c * c + c) + head * c;
    };
    return document("WaveNet", {{"layers", {array(1, 16, 8), array(16, 8, 1)}}, {"head_scale", 0.02}},
                    weights(1, 16, 8) + weights(16, 8, 1) + 1);
}

// Costs counted by hand: the standard WaveNet's products (16 + 10 x (768 + 16 + 256) + 128, then
// 128 + 10 x (192 + 8 + 64) + 8) and a floor of 128 for each of its 20 layers and 2 arrays; the
// LSTM's gates and head and its layer's floor. A container warms every submodel again: the WaveNet
// for one block of 4096 (receptive field 4093), the LSTM for 24576 samples (24000 in whole
// blocks). Loading such a file runs twice that, far within the bound.
TEST(Limits, RealisticModelsLoadFarWithinTheBounds)
{
    const auto loaded = ryk::load_model_from_json(container_of({standard_wavenet(), lstm(64, 48000)}));
    const auto& container = dynamic_cast<const ryk::container::ContainerModel&>(*loaded);
    const long long wavenet = 13320 + 22 * 128, lstm = 4 * 64 * 65 + 64 + 3072;
    EXPECT_EQ(ryk::footprint_of(*container.submodels[0].model).multiply_adds, wavenet);
    EXPECT_EQ(container.footprint().multiply_adds, lstm); // the active, last submodel
    EXPECT_EQ(container.footprint().warm_up_multiply_adds, 4096 * wavenet + 24576 * lstm);
    EXPECT_LT(2 * container.footprint().warm_up_multiply_adds, ryk::limits::max_warm_up_multiply_adds / 32);
}

TEST(Limits, LSTMInputWithoutLayersAndWarmUp)
{
    EXPECT_EQ(load_error(document("LSTM", {{"num_layers", 0}, {"input_size", 65536}, {"hidden_size", 1}}, 2)),
              "loaded");
    EXPECT_EQ(load_error(document("LSTM", {{"num_layers", 0}, {"input_size", 65537}, {"hidden_size", 1}}, 2)),
              "LSTM input_size (65537) without layers must be at most 65536");
    // A declared rate far beyond audio rates warms up for 2^20 samples, not half of 10^12.
    auto config = ryk::ConfigParserRegistry::instance().parse_config(
        "LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, 1e12);
    EXPECT_EQ(config->create(std::vector<float>(16, 0.0f), 1e12)->warm_up_sample_count(), 1 << 20);
}

TEST(Limits, SlimmableImplicitChannelList)
{
    auto slimmable = [](int channels) {
        return one_tap_wavenet(channels, {{"slimmable", {{"method", "slice_channels_uniform"}}}}, 0);
    };
    // The list is made before the weights are counted, so 65536 channels reach the weight count.
    EXPECT_EQ(load_error(slimmable(65536)), "Weight mismatch: provided 0 weights, but the model expects more.");
    EXPECT_EQ(load_error(slimmable(65537)),
              "SlimmableWavenet: channels (65537) must be at most 65536 without an allowed_channels list");
}

TEST(Limits, ContainerSubmodels)
{
    auto container = [](std::size_t count) {
        json submodels = json::array();
        for (std::size_t i = 0; i < count; ++i)
            submodels.push_back({{"max_value", 1.0 + static_cast<double>(i)},
                                 {"model", document("Linear", {{"receptive_field", 1}, {"bias", false}}, 1)}});
        return document("SlimmableContainer", {{"submodels", submodels}}, 0);
    };
    EXPECT_EQ(load_error(container(256)), "loaded");
    EXPECT_EQ(load_error(container(257)), "SlimmableContainer: 257 submodels are more than the limit of 256");
}

// A document of exactly the limit's depth loads; one more level is refused before anything reads it.
TEST(Limits, NestingDepth)
{
    auto nested = [](int levels) { // the document is level 1, "config" level 2, so levels - 2 more
        json value = json::array();
        for (int i = 3; i < levels; ++i)
            value = json::array({value});
        return document("Linear", {{"receptive_field", 1}, {"bias", false}, {"ignored", value}}, 1);
    };
    EXPECT_EQ(load_error(nested(ryk::limits::max_nesting_depth)), "loaded");
    EXPECT_EQ(load_error(nested(ryk::limits::max_nesting_depth + 1)), "Model description nests deeper than 64 levels");
}

// About 2 GB declared, a sample or four held: memory follows what the file holds, not what it
// declares (this once made the program hold 8.4 GB and render a billion invented zeros).
TEST(Limits, WavDataDeclaredBeyondTheFile)
{
    const std::string pcm = ryk::test::temp_path("declared_pcm16.wav");
    const std::string ieee = ryk::test::temp_path("declared_float.wav");
    using ryk::test::mono_wav;
    ryk::test::write_binary_file(
        pcm, mono_wav(ryk::test::wav_pcm, 16, 48000, {0x00, 0x40, 0x00, 0x80, 0x00, 0x20, 0x01, 0x00}, 0x7FFFFFFE));
    ryk::test::write_binary_file(ieee,
                                 mono_wav(ryk::test::wav_ieee_float, 32, 48000, {0x00, 0x00, 0x00, 0x3f}, 0x7FFFFFFC));

    struct Case {
        const std::string& path;
        std::vector<float> held;
        std::uint64_t declared;
    };
    const Case cases[] = {
        {pcm, {0.5f, -1.0f, 0.25f, 1.0f / 32768.0f}, 0x3FFFFFFF},
        {ieee, {0.5f}, 0x1FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<float> samples;
        double rate = 0.0;
        ryk::WavDeclaredLength declared;
        ASSERT_EQ(ryk::load_wav_file(c.path, samples, rate, &declared), ryk::WavLoadResult::Success);
        EXPECT_EQ(samples, c.held);
        EXPECT_LT(samples.capacity(), std::size_t{1} << 16);
        EXPECT_EQ(declared.samples, c.declared);
    }
}

} // namespace
