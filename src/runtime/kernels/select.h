// The kernels of the instruction-set level in use (see isa.h), for the library's baseline code.
#pragma once

#include <string>

#include <ryk/isa.h>
#include "runtime/kernels/kernels.h"

namespace ryk::kernels {

const Table& active();
const VectorMath& active_math();
// The table or vector math of any usable level; throws std::invalid_argument for another.
const Table& table_of(IsaLevel level);
const VectorMath& math_of(IsaLevel level);

} // namespace ryk::kernels

namespace ryk {

// The level taken for a RYK_ISA value (null or empty: none given) among the usable levels; a name
// that is unknown or unusable here is refused with one line in `message` (else it is left empty), and the
// widest usable level taken.
IsaLevel choose_isa_level(const char* requested, const bool (&usable)[isa_level_count], std::string& message);

} // namespace ryk
