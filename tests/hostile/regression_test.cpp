// Inputs that once crashed, hung or flooded memory, each kept with the clear refusal (or the sound
// result) it gives now. Before their fixes these needed up to 9 GiB, ran for minutes, overflowed the
// stack or overflowed signed integers.
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ryk/load.h>
#include "loading/model_loader.h"
#include "renderer/render.h"
#include "renderer/render_slim.h"
#include <ryk/dsp.h>
#include "test_support.h"

namespace {

using nlohmann::json;

// One layer array of one layer with every size 1; `changes` replace its keys.
json layer_array(const json& changes = json::object())
{
    // With these defaults a WaveNet needs 9 weights: 1 to bring the input to one channel, 2 for
    // the kernel and 1 bias, 1 for the condition, 1 and a bias for the 1x1 convolution, 1 for the
    // head and 1 for the head scale. A caller that changes a size has to work out the count again.
    json a = {{"input_size", 1},
              {"condition_size", 1},
              {"channels", 1},
              {"kernel_size", 2},
              {"dilations", {1}},
              {"activation", "Tanh"},
              {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}}};
    // Keys are replaced at the top level only, so a change to head has to bring its whole object
    // along, not just the member that differs.
    a.update(changes);
    return a;
}

// Gives a description with the requested number of zero weights. Nothing here derives that number
// from config, so each caller has to state the count its case needs.
json document(const std::string& architecture, const json& config, std::size_t weights, const json& extra = {})
{
    json doc = {{"version", "0.5.0"},
                {"architecture", architecture},
                {"config", config},
                {"weights", std::vector<float>(weights, 0.0f)}};
    // The default extra is JSON null, and update throws on anything but an object, so it is called
    // only when there is something to add.
    if (extra.is_object())
        doc.update(extra);
    return doc;
}

// The text is joined by hand, so no nested JSON value has to be built first: depth 2 gives [[]] as
// the config.
std::string deeply_nested(int depth)
{
    return R"({"version":"0.5.0","architecture":"Linear","weights":[],"config":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

// The finding labels a failure, the text goes to the loader or into a file, and the message is
// compared whole by the loading test but only searched for in what the renderer prints.
struct Regression {
    const char* finding;
    std::string text; // the model file
    const char* message;
};

std::vector<Regression> regressions()
{
    // Most messages carry numbers that follow from the config beside them. An LSTM of input and
    // hidden size 1 takes 14 values per layer and 2 more for its output, so one layer needs 16 and
    // 2147483647 layers need 14 * 2147483647 + 2 = 30064771060, a sum that only fits in 64 bits.
    // In the last case -2147483647 - 1 spells the smallest int, because the literal 2147483648
    // does not fit in one.
    return {
        {"nesting deep enough to overflow the stack while copying", deeply_nested(200000),
         "Model description nests deeper than 64 levels"},
        {"Linear history of 32 x 67108863 floats sized before the weights were counted",
         document("Linear", {{"receptive_field", 67108863}, {"bias", false}}, 0).dump(),
         "Receptive field (67108863) must be between 0 and 1048576"},
        {"Linear output channels that no weight backs",
         document("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2147483647}}, 1).dump(),
         "Linear: channel counts (1 in, 2147483647 out) must be at most 65536"},
        {"LSTM without layers sizing an input vector of 2^31 floats",
         document("LSTM", {{"num_layers", 0}, {"input_size", 2147483647}, {"hidden_size", 1}}, 2).dump(),
         "LSTM input_size (2147483647) without layers must be at most 65536"},
        {"LSTM layer count looped over one layer at a time",
         document("LSTM", {{"num_layers", 2147483647}, {"input_size", 1}, {"hidden_size", 1}}, 16).dump(),
         "LSTM weight list is too short: the configuration needs 30064771060 values, the list has 16"},
        {"ConvNet dilation of 2^25: 9 GiB of histories",
         document("ConvNet", {{"channels", 1}, {"dilations", {33554432}}, {"batchnorm", false}, {"activation", "Tanh"}},
                  5)
             .dump(),
         "Receptive field (33554432) must be between 0 and 1048576"},
        {"WaveNet dilation of 5e8: a 4 GiB ring and a warm-up of 5e8 samples",
         document("WaveNet", {{"layers", {layer_array({{"dilations", {500000000}}})}}, {"head_scale", 1}}, 9).dump(),
         "kernel_size (2) and dilation (500000000) reach too far back (more than 1048576 frames)"},
        {"WaveNet of 32768 channels sized 9 GiB of weight matrices before the shortage",
         document("WaveNet", {{"layers", {layer_array({{"channels", 32768}, {"kernel_size", 1}})}}, {"head_scale", 1}},
                  8)
             .dump(),
         "Weight mismatch: provided 8 weights, but the model expects more."},
        {"slimmable WaveNet listing 1 .. 2^31 - 1 (and overflowing the loop counter)",
         document("WaveNet",
                  {{"layers",
                    {layer_array({{"channels", 2147483647}, {"slimmable", {{"method", "slice_channels_uniform"}}}})}},
                   {"head_scale", 1}},
                  8)
             .dump(),
         "SlimmableWavenet: channels (2147483647) must be at most 65536 without an allowed_channels list"},
        {"slimmable WaveNet narrowing to -2^31 channels (signed overflow while slicing)",
         document("WaveNet",
                  {{"layers",
                    {layer_array({{"channels", 2},
                                  {"gating_mode", "gated"},
                                  {"layer1x1", {{"active", false}, {"groups", 1}}},
                                  {"slimmable",
                                   {{"method", "slice_channels_uniform"},
                                    {"kwargs", {{"allowed_channels", {-2147483647 - 1, 2}}}}}}})}},
                   {"head_scale", 1}},
                  29)
             .dump(),
         "SlimmableWavenet: allowed_channels entries must be at least 1"},
    };
}

// The exception types differ between cases, so any std::exception is caught and the exact message
// tells whether the intended check refused the file.
TEST(HostileRegressions, ModelFilesAreRefused)
{
    for (const auto& c : regressions()) {
        SCOPED_TRACE(c.finding);
        try {
            ryk::load_model_from_json(json::parse(c.text));
            // ADD_FAILURE records the failure and goes on, so one file that loads does not keep
            // the remaining cases from running.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            // One side has to be a std::string: two char pointers would be compared by address,
            // not by text.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The same files through the program: the message, status 1, and no output file.
TEST(HostileRegressions, RenderEndsWithStatusOneAndNoOutput)
{
    const std::string input = std::string(RYK_SOURCE_DIR) + "/examples/example_input.wav";
    for (const auto& c : regressions()) {
        SCOPED_TRACE(c.finding);
        const std::string model = ryk::test::temp_path("hostile.ryk");
        const std::string output = ryk::test::temp_path("hostile_out.wav");
        ryk::test::write_text_file(model, c.text);
        // Both paths are the same for each case, so an output left by an earlier case or run would
        // make the last check fail.
        std::filesystem::remove(output);
        // Starting from -1 means that the expected 1 can only come from run_render returning it.
        int status = -1;
        const std::string err = ryk::test::capture_stderr([&] {
            status = ryk::run_render({"render", model, input, output});
        });
        EXPECT_EQ(status, 1);
        // The message is searched for, not compared, since the program may print other text around
        // it.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// The narrowing that overflowed is now refused at load; a size change on an accepted list works.
TEST(HostileRegressions, RenderSlimNarrowsOnlyToPositiveWidths)
{
    // Gating doubles the convolution's outputs, so two channels need 29 weights: 2 for the input,
    // 2 * 4 * 2 + 4 = 20 for the convolution, 4 for the condition, none for the inactive 1x1, 2
    // for the head and 1 for the head scale.
    json slim = document(
        "WaveNet",
        {{"layers",
          {layer_array(
              {{"channels", 2},
               {"gating_mode", "gated"},
               {"layer1x1", {{"active", false}, {"groups", 1}}},
               {"slimmable", {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1, 2}}}}}}})}},
         {"head_scale", 1}},
        29);
    const std::string model = ryk::test::temp_path("slim.ryk");
    const std::string output = ryk::test::temp_path("slim_out.wav");
    ryk::test::write_text_file(model, slim.dump());
    const std::string input = std::string(RYK_SOURCE_DIR) + "/examples/example_input.wav";
    // Only a return from run_render_slim can turn this into the expected 0.
    int status = -1;
    ryk::test::capture_stderr([&] {
        status = ryk::run_render_slim({"render-slim", "--size", "0", model, input, output});
    });
    EXPECT_EQ(status, 0);
}

// An embedding caller's negative largest block size, which sized negative matrices.
TEST(HostileRegressions, NegativeLargestBlockIsRefused)
{
    // Each model must load before its reset can be tried, so the weight counts are exact. The sum
    // 2 + 10 + 2 + 6 + 2 + 1 is the two-channel layer: input, convolution with bias, condition,
    // 1x1 with bias, head and head scale. The container has no weights of its own; its submodel
    // carries one.
    const json models[] = {
        document("Linear", {{"receptive_field", 2}, {"bias", false}}, 2),
        document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, 16),
        document("ConvNet", {{"channels", 1}, {"dilations", {1}}, {"batchnorm", false}, {"activation", "Tanh"}}, 5),
        document("WaveNet", {{"layers", {layer_array()}}, {"head_scale", 1}}, 9),
        document("WaveNet",
                 {{"layers", {layer_array({{"channels", 2}, {"slimmable", {{"method", "slice_channels_uniform"}}}})}},
                  {"head_scale", 1}},
                 2 + 10 + 2 + 6 + 2 + 1),
        document(
            "SlimmableContainer",
            {{"submodels",
              {{{"max_value", 1.0}, {"model", document("Linear", {{"receptive_field", 1}, {"bias", false}}, 1)}}}}},
            0),
    };
    for (const json& doc : models) {
        SCOPED_TRACE(doc["architecture"].get<std::string>());
        auto model = ryk::load_model_from_json(doc);
        // The type is part of the contract here as well as the text: a caller's bad argument is
        // std::invalid_argument, whereas a bad model file gives other errors.
        ryk::test::expect_error<std::invalid_argument>([&] { model->reset(48000.0, -1); },
                                                       "max_block_size (-1) must not be negative");
        // A refused reset must leave the model able to take a proper one. The block processed
        // below is exactly the 8 frames announced here, and the round passes if nothing throws or
        // crashes.
        model->reset(48000.0, 8); // still usable
        std::vector<double> x(8, 0.25), y(8, 0.0);
        const double* in[1] = {x.data()};
        double* out[1] = {y.data()};
        model->process(in, out, 8);
    }
}

// A negative frame count moved Linear's history offset backwards, so the next block read before it.
TEST(HostileRegressions, LinearIgnoresANegativeFrameCount)
{
    // With weights 1 and 0.5 and no bias, each output is the current sample plus half the previous
    // one.
    auto model = ryk::load_model_from_json(
        ryk::test::model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {1.0f, 0.5f}));
    model->reset(48000.0, 4);
    std::vector<double> x = {1, 2, 3, 4}, y(4, 0.0);
    const double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    // This call must leave the history as reset made it, otherwise the first output of the next
    // block would change.
    model->process(in, out, -3);
    model->process(in, out, 4);
    // The history starts at zero, so the outputs are 1, 2 + 0.5 * 1 = 2.5, 3 + 0.5 * 2 = 4 and 4 +
    // 0.5 * 3 = 5.5.
    EXPECT_EQ(y, (std::vector<double>{1, 2.5, 4, 5.5}));
}

// A container or slimmable WaveNet as a WaveNet's conditioning model was sized only when it was
// loaded (blocks of 4096); a larger block from the outer model's reset then ran past the buffers
// of the model inside. Each must condition exactly as the plain WaveNet inside it does.
TEST(HostileRegressions, ConditioningWrappersFollowTheBlockSize)
{
    const json inner = document("WaveNet", {{"layers", {layer_array({{"channels", 2}})}}, {"head_scale", 1}}, 23);
    // The slimmable form keeps the same layer and the same 23 weights, so at full width it
    // computes what inner does.
    json slim_inner = inner;
    slim_inner["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
    // The order matters: entry 0 is the plain WaveNet, whose output is the reference for the other
    // two.
    const json wrappers[] = {
        inner,
        document("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", inner}}}}}, 0),
        slim_inner,
    };
    std::vector<std::vector<double>> outputs;
    // This exceeds the 4096 frames used at loading, so the outer reset has to reach the inner
    // model for the last 904 frames to fit.
    const int frames = 5000;
    for (const json& condition : wrappers) {
        SCOPED_TRACE(condition["architecture"].get<std::string>());
        json outer =
            document("WaveNet", {{"layers", {layer_array()}}, {"head_scale", 1}, {"condition_dsp", condition}}, 9);
        // The size is 23 for the two WaveNets and 0 for the container, whose own list stays empty;
        // its submodel is filled just below instead. Seed 5 is used in both places so that all
        // three conditioning models hold equal weights. Zero weights would make the outputs equal
        // whatever the wrappers did.
        outer["config"]["condition_dsp"]["weights"] = ryk::test::random_weights(condition["weights"].size(), 5);
        if (condition["architecture"] == "SlimmableContainer")
            outer["config"]["condition_dsp"]["config"]["submodels"][0]["model"]["weights"] =
                ryk::test::random_weights(23, 5);
        // A fixed seed gives the outer model the same weights in each round, leaving the wrapper
        // as the only difference.
        outer["weights"] = ryk::test::random_weights(9, 6);
        auto model = ryk::load_model_from_json(outer);
        model->reset(48000.0, frames);
        std::vector<double> x(frames), y(frames);
        for (int t = 0; t < frames; ++t)
            x[t] = 0.5 * std::sin(0.01 * t);
        const double* in[1] = {x.data()};
        double* out[1] = {y.data()};
        model->process(in, out, frames);
        outputs.push_back(y);
    }
    // The comparison has no tolerance: a wrapper must pass on the same samples bit for bit, not
    // merely close ones.
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

} // namespace
