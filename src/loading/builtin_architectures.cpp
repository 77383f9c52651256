/*
 * Passes one registry to the container, linear and wavenet modules in turn, leaving each to
 * register its own architecture there.
 */
#include "loading/builtin_architectures.h"

#include "architectures/container.h"
#include "loading/model_config.h"
#include "runtime/linear.h"
#include "wavenet/config.h"

namespace ryk {

void register_builtin_architectures(ConfigParserRegistry& registry)
{
    container::register_architecture(registry);
    linear::register_architecture(registry);
    wavenet::register_architecture(registry);
}

} // namespace ryk
