// The instruction-set level the library's kernels run at: chosen once, before main(), from what the
// CPU offers and what the start-up self-check accepts, unless RYK_ISA names another level.
#pragma once

#include <string>

namespace ryk {

// Ordered from the narrowest to the widest.
enum class IsaLevel { BASELINE, AVX2, AVX512 };
constexpr int isa_level_count = 3;

// The level every kernel call takes.
IsaLevel isa_level();
// "baseline", "avx2" or "avx512".
const char* isa_level_name(IsaLevel level);
// True when this CPU runs the level and its self-check agreed bit for bit with the scalar
// functions. BASELINE is always usable.
bool isa_level_usable(IsaLevel level);

// The level taken for a RYK_ISA value (null or empty: none given) among the usable levels; a name
// that is unknown or unusable here is refused with one line in `message` (else it is left empty), and the
// widest usable level taken. Exposed for tests.
IsaLevel choose_isa_level(const char* requested, const bool (&usable)[isa_level_count], std::string& message);

} // namespace ryk
