// Typed reads from model-file JSON that a hostile file cannot turn into undefined behaviour.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ryk {

// A JSON number as a signed 32-bit integer, a fraction cut toward zero (the library's own rule).
// A non-number gives the library's type error; a value outside the 32-bit range is refused
// instead of being wrapped or cast with undefined behaviour.
int read_int(const nlohmann::json& value, const std::string& what);
// read_int of config[key], or `fallback` when the key is absent.
int read_int_or(const nlohmann::json& config, const char* key, int fallback);

} // namespace ryk
