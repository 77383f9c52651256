#include "loading/model_loader.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loading/model_config.h"
#include "loading/version.h"
#include "runtime/limits.h"

namespace ryk {
namespace {

const nlohmann::json& required_key(const nlohmann::json& document, const char* key)
{
    if (!document.is_object())
        return document.at(key); // the library's type error for a non-object
    auto it = document.find(key);
    if (it == document.end())
        throw std::runtime_error(std::string("Model file is missing the required key '") + key + "'");
    return *it;
}

std::optional<double> metadata_number(const nlohmann::json& metadata, const char* key)
{
    auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    return it->get<double>();
}

// Copying a JSON value recurses once per level of nesting, so a description nested deeply enough
// would overflow the stack; it is measured here without recursion before anything copies it.
void check_nesting(const nlohmann::json& document)
{
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&document, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        if (depth > limits::max_nesting_depth)
            throw std::runtime_error("Model description nests deeper than " +
                                     std::to_string(limits::max_nesting_depth) + " levels");
        for (const nlohmann::json& element : *value)
            if (element.is_structured())
                pending.emplace_back(&element, depth + 1);
    }
}

} // namespace

std::unique_ptr<DSP> load_model(const std::string& path)
{
    const std::filesystem::path file(path);
    if (!std::filesystem::exists(file)) // throws filesystem_error for "exists" when the query itself fails
        throw std::runtime_error("Config file doesn't exist!\n");
    std::ifstream stream(file);
    nlohmann::json document;
    stream >> document; // text after the first complete value is not examined
    return load_model_from_json(document);
}

std::unique_ptr<DSP> load_model_from_json(const nlohmann::json& document)
{
    check_nesting(document);
    const std::string version = required_key(document, "version").get<std::string>();
    check_model_version(version);

    nlohmann::json architecture = required_key(document, "architecture");
    nlohmann::json config = required_key(document, "config");

    auto weights_it = document.find("weights");
    if (weights_it == document.end())
        throw std::runtime_error("Corrupted model file is missing weights.");
    ModelData data;
    data.weights = weights_it->get<std::vector<float>>(); // library type errors for a non-array or a non-number

    data.version = version;
    data.architecture = architecture.get<std::string>();
    data.config = std::move(config);
    auto metadata_it = document.find("metadata");
    data.metadata = metadata_it == document.end() ? nlohmann::json() : *metadata_it;
    auto rate_it = document.find("sample_rate");
    data.expected_sample_rate = rate_it == document.end() ? -1.0 : rate_it->get<double>();
    return build_model(std::move(data));
}

std::unique_ptr<DSP> build_model(ModelData data)
{
    check_model_version(data.version);

    std::optional<double> loudness, input_level, output_level;
    if (data.metadata.is_object()) {
        loudness = metadata_number(data.metadata, "loudness");
        input_level = metadata_number(data.metadata, "input_level_dbu");
        output_level = metadata_number(data.metadata, "output_level_dbu");
    }

    std::unique_ptr<ModelConfig> config =
        ConfigParserRegistry::instance().parse_config(data.architecture, data.config, data.expected_sample_rate);
    std::unique_ptr<DSP> model = config->create(std::move(data.weights), data.expected_sample_rate);

    if (loudness) {
        model->loudness = *loudness;
        model->has_loudness = true;
    }
    if (input_level) {
        model->has_input_level = true;
        model->input_level = static_cast<float>(*input_level);
    }
    if (output_level) {
        model->has_output_level = true;
        model->output_level = static_cast<float>(*output_level);
    }
    model->warm_up();
    return model;
}

} // namespace ryk
