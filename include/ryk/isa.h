// The instruction-set level the library's kernels run at: chosen once, before main(), from what the
// CPU offers and what the start-up self-check accepts, unless RYK_ISA names another level.
#pragma once

namespace ryk {

// x86-64's levels, then those of every other processor (aarch64's NEON, WebAssembly's SIMD128), each
// group from the narrowest to the widest. Only one group is ever usable.
enum class IsaLevel { BASELINE, AVX2, AVX512, PORTABLE, NEON, SIMD128 };
constexpr int isa_level_count = 6;

// The level every kernel call takes.
IsaLevel isa_level();
// "baseline", "avx2", "avx512", "portable", "neon" or "simd128".
const char* isa_level_name(IsaLevel level);
// True when this CPU runs the level and its self-check agreed bit for bit with the scalar
// functions. The narrowest level of this processor's group is always usable.
bool isa_level_usable(IsaLevel level);
// That level: BASELINE on x86-64, PORTABLE elsewhere.
IsaLevel lowest_isa_level();

} // namespace ryk
