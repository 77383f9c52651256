// Model construction: an architecture's parsed configuration and the process-wide table of
// configuration parsers keyed by architecture name. The table is filled before main() and only
// read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <ryk/dsp.h>

namespace ryk {

// Lives from its parse to its one create().
class ModelConfig {
  public:
    virtual ~ModelConfig() = default;
    // Takes the flat weight list over; the model's constructor consumes it front to back.
    virtual std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) = 0;
};

using ConfigParser =
    std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double expected_sample_rate)>;

struct Fnv1aHash {
    std::size_t operator()(std::string_view s) const noexcept
    {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char ch : s) {
            h ^= ch;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

class ConfigParserRegistry {
  public:
    static ConfigParserRegistry& instance();

    // Throws "Config parser already registered for: <name>" and keeps the existing entry.
    void register_parser(const std::string& name, ConfigParser parser);
    // Throws "No config parser registered for architecture: <name>".
    std::unique_ptr<ModelConfig> parse_config(const std::string& name, const nlohmann::json& config,
                                              double expected_sample_rate) const;
    bool has(const std::string& name) const { return parsers.count(name) != 0; }
    std::vector<std::string> names() const;

  private:
    std::unordered_map<std::string, ConfigParser, Fnv1aHash> parsers;
};

} // namespace ryk
