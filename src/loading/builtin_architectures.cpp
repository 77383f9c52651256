#include "loading/builtin_architectures.h"

#include "architectures/convnet.h"
#include "architectures/lstm.h"
#include "loading/model_config.h"
#include "runtime/linear.h"

namespace ryk {

void register_builtin_architectures(ConfigParserRegistry& registry)
{
    convnet::register_architecture(registry);
    linear::register_architecture(registry);
    lstm::register_architecture(registry);
}

} // namespace ryk
