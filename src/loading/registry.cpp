#include <stdexcept>

#include <nlohmann/json.hpp>

#include "loading/builtin_architectures.h"
#include "loading/model_config.h"

namespace ryk {

ConfigParserRegistry& ConfigParserRegistry::instance()
{
    static ConfigParserRegistry registry; // made on first use; thread-safe
    return registry;
}

void ConfigParserRegistry::register_parser(const std::string& name, ConfigParser parser)
{
    if (parsers.count(name) != 0)
        throw std::runtime_error("Config parser already registered for: " + name);
    parsers.emplace(name, std::move(parser));
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse_config(const std::string& name, const nlohmann::json& config,
                                                                double expected_sample_rate) const
{
    auto it = parsers.find(name);
    if (it == parsers.end())
        throw std::runtime_error("No config parser registered for architecture: " + name);
    return it->second(config, expected_sample_rate);
}

std::vector<std::string> ConfigParserRegistry::names() const
{
    std::vector<std::string> out;
    for (const auto& entry : parsers)
        out.push_back(entry.first);
    return out;
}

namespace {
// Fills the table before main(). It lives in this file because every load needs this file, so the
// linker keeps it and, through the list, every architecture.
[[maybe_unused]] const bool builtins_registered =
    (register_builtin_architectures(ConfigParserRegistry::instance()), true);
} // namespace

} // namespace ryk
