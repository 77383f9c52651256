// The version policy for model files: which format versions load, which load with a warning,
// and which are refused.
#pragma once

#include <string>

#include <ryk/log.h>

namespace ryk {

struct ModelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

inline constexpr const char* earliest_supported_version = "0.5.0";
inline constexpr const char* latest_fully_supported_version = "0.7.0";

// Throws std::invalid_argument / std::out_of_range with the version string in the message.
ModelVersion parse_model_version(const std::string& version);
// Throws when the version is not supported; when it is partly supported, writes a warning to `log`
// (an empty sink: the default one).
void check_model_version(const std::string& version, const LogSink& log = {});

} // namespace ryk
