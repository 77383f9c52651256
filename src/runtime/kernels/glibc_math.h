// glibc 2.36's constants for tanhf (s_tanhf.c with the expm1f it calls) and expf (e_expf.c), named
// as in its sources, for the scalar forms (exact_math.h) and the vector forms (tanh_exp.h); constants
// only, no code.
#pragma once

#include <cstdint>

namespace ryk::kernels {

// glibc's constants, named as in its sources.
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

namespace expf_const {
// 2^(i/32) with i << 47 subtracted, so that adding ki << 47 puts the exponent in place.
alignas(64) constexpr std::uint64_t tab[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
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
