// The kernels of the instruction-set level in use (see isa.h), for the library's baseline code.
#pragma once

#include <ryk/isa.h>
#include "runtime/kernels/kernels.h"

namespace ryk::kernels {

const Table& active();
const VectorMath& active_math();
// The table or vector math of any usable level; throws std::invalid_argument for another.
const Table& table_of(IsaLevel level);
const VectorMath& math_of(IsaLevel level);

} // namespace ryk::kernels
