/*
 * Fills the caller's registry by handing it to each architecture module in turn. The modules
 * register their own parsers under their own names, as container does with "SlimmableContainer",
 * so no names are passed here.
 */
#include "loading/builtin_architectures.h"

#include "architectures/container.h"
#include "architectures/convnet.h"
#include "architectures/linear.h"
#include "architectures/lstm.h"
#include "architectures/slimmable_wavenet.h"
#include "loading/model_config.h"

namespace ryk {

// The fixed registration order.
void register_builtin_architectures(ConfigParserRegistry& registry)
{
    container::register_architecture(registry);
    convnet::register_architecture(registry);
    linear::register_architecture(registry);
    lstm::register_architecture(registry);
    slimmable_wavenet::register_architecture(registry); // "WaveNet", slimmable or not
}

} // namespace ryk
