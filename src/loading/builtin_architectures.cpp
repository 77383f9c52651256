#include "loading/builtin_architectures.h"

#include "architectures/container.h"
#include "architectures/convnet.h"
#include "architectures/lstm.h"
#include "loading/model_config.h"
#include "runtime/linear.h"
#include "wavenet/config.h"

namespace ryk {

// The fixed registration order.
void register_builtin_architectures(ConfigParserRegistry& registry)
{
    container::register_architecture(registry);
    convnet::register_architecture(registry);
    linear::register_architecture(registry);
    lstm::register_architecture(registry);
    wavenet::register_architecture(registry);
}

} // namespace ryk
