// The instruction-set level the library's kernels run at: chosen once, before main(), from what the
// CPU offers and what the start-up self-check accepts, unless RYK_ISA names another level.
#pragma once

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

} // namespace ryk
