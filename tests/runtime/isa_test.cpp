// The choice of instruction-set level: the widest usable one, or the one RYK_ISA names when this
// machine can run it; any other request is refused with one line and the widest usable level taken.
#include <ryk/isa.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernels/select.h"

namespace ryk {
namespace {

struct IsaCase {
    const char* requested;
    bool wider, widest; // what the machine can run beside its narrowest level
    IsaLevel chosen;
    const char* message; // "" for none
};
#if defined(__x86_64__)
const IsaLevel narrowest = IsaLevel::BASELINE, wider = IsaLevel::AVX2, widest = IsaLevel::AVX512;
const IsaCase isa_cases[] = {
    {nullptr, true, true, IsaLevel::AVX512, ""},
    {"", true, false, IsaLevel::AVX2, ""},
    {nullptr, false, false, IsaLevel::BASELINE, ""},
    {"baseline", true, true, IsaLevel::BASELINE, ""},
    {"avx2", true, true, IsaLevel::AVX2, ""},
    {"avx512", true, false, IsaLevel::AVX2, "RYK_ISA=avx512: this CPU cannot run that level; using avx2"},
    {"avx2", false, false, IsaLevel::BASELINE, "RYK_ISA=avx2: this CPU cannot run that level; using baseline"},
    {"AVX2", true, true, IsaLevel::AVX512, "RYK_ISA=AVX2: unknown level (baseline, avx2 or avx512); using avx512"},
    {"neon", true, false, IsaLevel::AVX2, "RYK_ISA=neon: this CPU cannot run that level; using avx2"},
};
#elif defined(__wasm__)
// WebAssembly has one level beside its narrowest.
const IsaLevel narrowest = IsaLevel::PORTABLE, wider = IsaLevel::SIMD128, widest = IsaLevel::SIMD128;
const IsaCase isa_cases[] = {
    {nullptr, true, true, IsaLevel::SIMD128, ""},
    {nullptr, false, false, IsaLevel::PORTABLE, ""},
    {"portable", true, true, IsaLevel::PORTABLE, ""},
    {"simd128", false, false, IsaLevel::PORTABLE, "RYK_ISA=simd128: this CPU cannot run that level; using portable"},
    {"avx2", true, true, IsaLevel::SIMD128, "RYK_ISA=avx2: this CPU cannot run that level; using simd128"},
    {"SIMD128", true, true, IsaLevel::SIMD128, "RYK_ISA=SIMD128: unknown level (portable or simd128); using simd128"},
};
#else // aarch64 has one level beside its narrowest
const IsaLevel narrowest = IsaLevel::PORTABLE, wider = IsaLevel::NEON, widest = IsaLevel::NEON;
const IsaCase isa_cases[] = {
    {nullptr, true, true, IsaLevel::NEON, ""},
    {nullptr, false, false, IsaLevel::PORTABLE, ""},
    {"portable", true, true, IsaLevel::PORTABLE, ""},
    {"neon", false, false, IsaLevel::PORTABLE, "RYK_ISA=neon: this CPU cannot run that level; using portable"},
    {"avx2", true, true, IsaLevel::NEON, "RYK_ISA=avx2: this CPU cannot run that level; using neon"},
    {"NEON", true, true, IsaLevel::NEON, "RYK_ISA=NEON: unknown level (portable or neon); using neon"},
};
#endif

TEST(IsaSelection, TakesTheRequestedLevelOnlyWhereItRuns)
{
    for (const IsaCase& c : isa_cases) {
        SCOPED_TRACE(c.requested ? c.requested : "(none)");
        bool usable[isa_level_count] = {};
        usable[static_cast<int>(narrowest)] = true;
        usable[static_cast<int>(wider)] = c.wider;
        usable[static_cast<int>(widest)] = usable[static_cast<int>(widest)] || c.widest;
        std::string message = "stale";
        EXPECT_EQ(choose_isa_level(c.requested, usable, message), c.chosen);
        EXPECT_EQ(message, c.message);
    }
}

// The level in use is one this machine runs, and the one RYK_ISA names when it can.
TEST(IsaSelection, ReportsAUsableLevel)
{
    bool usable[isa_level_count];
    for (int i = 0; i < isa_level_count; ++i)
        usable[i] = isa_level_usable(static_cast<IsaLevel>(i));
    std::string message;
    EXPECT_EQ(isa_level(), choose_isa_level(std::getenv("RYK_ISA"), usable, message));
    EXPECT_TRUE(isa_level_usable(isa_level()));
}

} // namespace
} // namespace ryk
