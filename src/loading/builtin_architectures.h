// The one list of built-in architectures, registered in a fixed order.
#pragma once

namespace ryk {
class ConfigParserRegistry;

void register_builtin_architectures(ConfigParserRegistry& registry);
} // namespace ryk
