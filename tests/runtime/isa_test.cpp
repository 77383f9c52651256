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
    bool avx2, avx512; // what the machine can run (the baseline always)
    IsaLevel chosen;
    const char* message; // "" for none
};
const IsaCase isa_cases[] = {
    {nullptr, true, true, IsaLevel::AVX512, ""},
    {"", true, false, IsaLevel::AVX2, ""},
    {nullptr, false, false, IsaLevel::BASELINE, ""},
    {"baseline", true, true, IsaLevel::BASELINE, ""},
    {"avx2", true, true, IsaLevel::AVX2, ""},
    {"avx512", true, false, IsaLevel::AVX2, "RYK_ISA=avx512: this CPU cannot run that level; using avx2"},
    {"avx2", false, false, IsaLevel::BASELINE, "RYK_ISA=avx2: this CPU cannot run that level; using baseline"},
    {"AVX2", true, true, IsaLevel::AVX512, "RYK_ISA=AVX2: unknown level (baseline, avx2 or avx512); using avx512"},
};

TEST(IsaSelection, TakesTheRequestedLevelOnlyWhereItRuns)
{
    for (const IsaCase& c : isa_cases) {
        SCOPED_TRACE(c.requested ? c.requested : "(none)");
        const bool usable[isa_level_count] = {true, c.avx2, c.avx512};
        std::string message = "stale";
        EXPECT_EQ(choose_isa_level(c.requested, usable, message), c.chosen);
        EXPECT_EQ(message, c.message);
    }
}

// The level in use is one this machine runs, and the one RYK_ISA names when it can.
TEST(IsaSelection, ReportsAUsableLevel)
{
    const bool usable[isa_level_count] = {isa_level_usable(IsaLevel::BASELINE), isa_level_usable(IsaLevel::AVX2),
                                          isa_level_usable(IsaLevel::AVX512)};
    std::string message;
    EXPECT_EQ(isa_level(), choose_isa_level(std::getenv("RYK_ISA"), usable, message));
    EXPECT_TRUE(isa_level_usable(isa_level()));
}

} // namespace
} // namespace ryk
