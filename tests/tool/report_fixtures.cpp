/*
 * Builds small model documents as JSON, saves them to disk and starts the tool on them. The
 * builders only return values; model_file turns one into a path that can be passed among the
 * arguments of run_ryk. They also nest: the gain model conditions the WaveNet and, beside the
 * LSTM, fills the container.
 */
#include "report_fixtures.h"

#include "architectures/lstm.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/wavenet.h"

namespace ryk::test {

using nlohmann::json;

ProgramResult run_ryk(const std::vector<std::string>& args)
{
    return run_program({RYK_TOOL_PROGRAM, args, "", {}});
}

std::string example_model()
{
    return std::string(RYK_SOURCE_DIR) + "/examples/example.ryk";
}

std::string model_file(const std::string& name, const json& document)
{
    const std::string path = temp_path(name + ".ryk");
    write_text_file(path, document.dump());
    return path;
}

json gain_model(float gain)
{
    return model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {gain});
}

json lstm_model()
{
    // The length comes from the LSTM class itself, so it follows the layout; its arguments must
    // agree with the configuration above. The fixed seed, 5, repeats the same weights on each run.
    return model_document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}},
                          random_weights(static_cast<std::size_t>(lstm::LSTM::weight_count(1, 1, 2, 1)), 5));
}

json slimmable_wavenet_model()
{
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", 4},
                  {"kernel_size", 3},
                  {"dilations", {1, 4}},
                  {"activation", "Tanh"},
                  {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", false}}},
                  {"slimmable", {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1, 2, 4}}}}}}};
    const json config = {{"layers", {layer}}, {"head_scale", 0.5}, {"condition_dsp", gain_model(2.0f)}};
    // The weight count depends on the whole configuration, conditioning model included, so the
    // same JSON is parsed first and then goes unchanged into the document.
    const wavenet::WaveNetConfig parsed = wavenet::parse_wavenet_config(config, 48000.0);
    const long long count = wavenet::WaveNet::planned_weight_count(parsed.layer_array_params, parsed.with_head,
                                                                   parsed.head_params, parsed.condition_dsp.get());
    return model_document("WaveNet", config, random_weights(static_cast<std::size_t>(count), 6, 0.4f));
}

json container_model()
{
    // Submodels stand in ascending max_value: the gain of 0.5 up to 0.5, the LSTM up to 1.0.
    json document = model_document(
        "SlimmableContainer",
        {{"submodels",
          {{{"max_value", 0.5}, {"model", gain_model(0.5f)}}, {{"max_value", 1.0}, {"model", lstm_model()}}}}},
        {});
    document["metadata"] = {{"loudness", -20.5}, {"input_level_dbu", 12.5}, {"output_level_dbu", -3.0}};
    return document;
}

} // namespace ryk::test
