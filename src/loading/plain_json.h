// A fast reader for the JSON that model files are made of: ASCII strings without escapes, numbers,
// literals, arrays and objects. It gives exactly the document the JSON library's parser gives, or
// nothing, and then the library parses the text (and reports its errors) as before.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ryk {

// The first JSON value of `text` when it is an object or an array in that plain form; text after it
// is not examined. Nothing for anything else: other values, escapes, bytes outside printable ASCII in
// strings, a byte-order mark, numbers beyond a double's range, deep nesting, and every syntax error.
std::optional<nlohmann::json> parse_plain_json(std::string_view text);

} // namespace ryk
