// The constants of tanhf and the expm1f it calls (fdlibm's, as glibc 2.36's s_tanhf.c and s_expm1f.c
// carry them) and of expf (Arm's Optimized Routines, which glibc 2.36's e_expf.c carries), named as
// in those sources, for the scalar forms (exact_math.h) and the vector forms (tanh_exp.h). expf's
// table of 2^(i/32) is derived below at compile time, not copied; NOTICE gives the sources' terms.
#pragma once

#include <cstdint>

namespace ryk::kernels {

// fdlibm's, named as in its sources.
namespace expm1f_const {
constexpr float invln2 = 0x1.715476p+0f;
constexpr float ln2_hi = 0x1.62e300p-1f;
constexpr float ln2_lo = 0x1.2fefa2p-17f;
constexpr float Q1 = -0x1.111112p-5f;
constexpr float Q2 = 0x1.a01a02p-10f;
constexpr float Q3 = -0x1.4ce19ap-14f;
constexpr float Q4 = 0x1.0cfca8p-18f;
constexpr float Q5 = -0x1.afdb76p-23f;
} // namespace expm1f_const

// The table of 2^(i/32), i = 0..31, each the double nearest it, derived here rather than copied: the
// mantissa m (2^52 <= m < 2^53) of the double nearest 2^(i/32) is the one integer with
// (2m - 1)^32 < 2^(32 * 53 + i) < (2m + 1)^32 (no tie: 2^(i/32) is irrational for i > 0), a test
// done exactly in wide integers, from a series estimate within a few units of it.
namespace exp2_table_derivation {

// An unsigned integer in 32-bit limbs, least significant first; 54 limbs hold (2^54)^32.
struct Wide {
    std::uint32_t limb[54];
    int size; // limbs in use, the top one non-zero
};

constexpr Wide squared(const Wide& a)
{
    Wide r{};
    for (int i = 0; i < a.size; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < a.size; ++j) {
            const std::uint64_t t = std::uint64_t{a.limb[i]} * a.limb[j] + r.limb[i + j] + carry;
            r.limb[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        r.limb[i + a.size] = static_cast<std::uint32_t>(carry);
    }
    r.size = 2 * a.size;
    while (r.size > 1 && r.limb[r.size - 1] == 0)
        --r.size;
    return r;
}

// odd^32 < 2^exponent, for an odd number below 2^54 (equality cannot occur).
constexpr bool power_32_below(std::uint64_t odd, int exponent)
{
    Wide w{};
    w.limb[0] = static_cast<std::uint32_t>(odd);
    w.limb[1] = static_cast<std::uint32_t>(odd >> 32);
    w.size = w.limb[1] != 0 ? 2 : 1;
    for (int k = 0; k < 5; ++k)
        w = squared(w);
    int top = 32 * (w.size - 1);
    for (std::uint32_t v = w.limb[w.size - 1]; v > 1; v >>= 1)
        ++top;
    return top < exponent;
}

// The mantissa of the double nearest 2^(i/32), with its 2^52 bit.
constexpr std::uint64_t nearest_mantissa(int i)
{
    // exp(i ln 2 / 32) by its series, in long double where that is wider (within a unit then, a few
    // units with doubles alone), mended below.
    const long double x = i * 0x1.62e42fefa39ef358p-1L / 32;
    long double term = 1.0L, sum = 1.0L;
    for (int n = 1; n < 24; ++n) {
        term *= x / n;
        sum += term;
    }
    std::uint64_t m = static_cast<std::uint64_t>(sum * 0x1p52L + 0.5L);
    const int exponent = 32 * 53 + i;
    while (!power_32_below(2 * m - 1, exponent))
        --m;
    while (power_32_below(2 * m + 1, exponent))
        ++m;
    return m;
}

struct Table {
    std::uint64_t entries[32];
};

// Each entry is the bits of 2^(i/32) (exponent 0: 0x3ff << 52) less i << 47, so that adding ki << 47
// puts ki / 32 into the exponent.
constexpr Table derive()
{
    Table t{};
    for (int i = 0; i < 32; ++i) {
        const std::uint64_t bits = (std::uint64_t{0x3ff} << 52) | (nearest_mantissa(i) - (std::uint64_t{1} << 52));
        t.entries[i] = bits - (static_cast<std::uint64_t>(i) << 47);
    }
    return t;
}

} // namespace exp2_table_derivation

namespace expf_const {
alignas(64) constexpr exp2_table_derivation::Table exp2_table = exp2_table_derivation::derive();
// static: a reference is not const itself, and each file keeps its own copy of the table.
static constexpr const std::uint64_t (&tab)[32] = exp2_table.entries;
constexpr double invln2_scaled = 0x1.71547652b82fep+0 * 32;
constexpr double shift = 0x1.8p+52;
constexpr double c0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double c1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double c2 = 0x1.62e42ff0c52d6p-1 / 32;
constexpr float overflow_above = 0x1.62e42ep6f;  // log(0x1p128)
constexpr float zero_below = -0x1.9fe368p6f;     // log(0x1p-150)
constexpr float smallest_below = -0x1.9d1d9ep6f; // log(0x1p-149)
constexpr float smallest = 0x1p-149f;            // what glibc's may-underflow path returns
} // namespace expf_const

// Where the lanes of a group of vectors lie, for tanh (the AVX-512 tanhf16_common_range says more):
// BELOW_ONE and MODERATE are 2^-26 <= |x| < 1 and < 7.5, DRIVEN is every |x| >= 2^-26 but NaN.
enum class TanhRange { GENERAL, BELOW_ONE, MODERATE, DRIVEN };

} // namespace ryk::kernels

// The common-range tanh works on N vectors at once, one statement for all of them.
#define RYK_EACH for (int j = 0; j < N; ++j)
