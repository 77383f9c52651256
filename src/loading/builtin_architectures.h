// The one list of built-in architectures, registered in a fixed order. The registry calls it; the
// list itself lives with the architectures (architectures/builtin_architectures.cpp), which it names.
#pragma once

namespace ryk {
class ConfigParserRegistry;

void register_builtin_architectures(ConfigParserRegistry& registry);
} // namespace ryk
