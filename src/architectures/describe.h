// The description document as the library builds it: ryk::describe()'s JSON value, for the library's
// own tests, which compare it key by key.
#pragma once

#include <nlohmann/json.hpp>

#include <ryk/describe.h>

namespace ryk {

nlohmann::json describe_json(const DSP& model);

} // namespace ryk
