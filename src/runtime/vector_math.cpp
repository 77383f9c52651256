// Vector tanhf and expf that repeat glibc 2.36's x86_64 code operation for operation (s_tanhf.c with
// the expm1f it calls, e_expf.c in its plain and its FMA build), each branch turned into a blend, so
// every lane gets the bits the scalar call returns. This file is built without floating-point
// contraction: the only fused multiply-adds are the explicit ones that mirror glibc's FMA build.
// Results assume the default floating-point environment (round to nearest, no flush to zero).
#include "runtime/vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
#define RYK_VECTOR_MATH 1
#include <gnu/libc-version.h>
#include <immintrin.h>
#else
#define RYK_VECTOR_MATH 0
#endif

namespace ryk {
namespace {

float scalar_sigmoid(float x)
{
    return 1.0f / (expf(-x) + 1.0f);
}

void scalar_tanh(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = tanhf(in[i]);
}

void scalar_sigmoid(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = scalar_sigmoid(in[i]);
}

void scalar_silu(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = scalar_sigmoid(x) * x;
    }
}

void scalar_lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    for (int k = 0; k < units; ++k) {
        const float i = scalar_sigmoid(gates[k]);
        const float f = scalar_sigmoid(gates[units + k]);
        const float g = tanhf(gates[2 * units + k]);
        const float o = scalar_sigmoid(gates[3 * units + k]);
        cell[k] = i * g + f * cell[k];
        hidden[k] = o * tanhf(cell[k]);
    }
}

struct Kernels {
    void (*tanh)(const float*, float*, int);
    void (*sigmoid)(const float*, float*, int);
    void (*silu)(const float*, float*, int);
    void (*lstm_cell)(const float*, float*, float*, int);
    void (*tanh_general)(const float*, float*, int); // without the common-range shortcut
};

constexpr Kernels scalar_kernels = {scalar_tanh, scalar_sigmoid, scalar_silu, scalar_lstm_cell, scalar_tanh};

#if RYK_VECTOR_MATH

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
alignas(64) constexpr std::uint64_t table[32] = {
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

// The common-range tanh below works on N vectors at once, one statement for all of them.
#define RYK_EACH for (int j = 0; j < N; ++j)

// Where the lanes of a group of vectors lie, for tanh (the AVX-512 tanhf16_common_range says more):
// BELOW_ONE and MODERATE are 2^-26 <= |x| < 1 and < 7.5, DRIVEN is every |x| >= 2^-26 but NaN.
enum class TanhRange { GENERAL, BELOW_ONE, MODERATE, DRIVEN };

// ---------------------------------------------------------------------------------------------
// AVX2: 8 floats, and the double-precision part of expf as two halves of 4.

#define RYK_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

namespace avx2 {

RYK_AVX2 __m256 f32(float v)
{
    return _mm256_set1_ps(v);
}
RYK_AVX2 __m256i i32(int v)
{
    return _mm256_set1_epi32(v);
}
RYK_AVX2 __m256 as_float(__m256i v)
{
    return _mm256_castsi256_ps(v);
}
RYK_AVX2 __m256i as_int(__m256 v)
{
    return _mm256_castps_si256(v);
}
// mask ? yes : no, per lane; mask lanes are all ones or all zeros.
RYK_AVX2 __m256 select(__m256i mask, __m256 yes, __m256 no)
{
    return _mm256_blendv_ps(no, yes, as_float(mask));
}
RYK_AVX2 __m256i select(__m256i mask, __m256i yes, __m256i no)
{
    return _mm256_blendv_epi8(no, yes, mask);
}
RYK_AVX2 __m256i less(__m256i a, int bound)
{
    return _mm256_cmpgt_epi32(i32(bound), a);
}
RYK_AVX2 __m256i greater(__m256i a, int bound)
{
    return _mm256_cmpgt_epi32(a, i32(bound));
}
RYK_AVX2 __m256i equal(__m256i a, int value)
{
    return _mm256_cmpeq_epi32(a, i32(value));
}
RYK_AVX2 __m256 add_exponent(__m256 y, __m256i exponent_bits)
{
    return as_float(_mm256_add_epi32(as_int(y), exponent_bits));
}

// expf-1 as s_expm1f.c computes it, for the arguments tanhf passes: (-2, -2^-54] and [2, 44).
// Paths glibc takes only outside that range (|x| >= 27 ln2 with x < 0, overflow, k = 1) are left out.
RYK_AVX2 __m256 expm1f_for_tanh(__m256 x)
{
    using namespace expm1f_const;
    const __m256 one = f32(1.0f);
    const __m256i hx = _mm256_and_si256(as_int(x), i32(0x7fffffff));
    const __m256i negative = _mm256_srai_epi32(as_int(x), 31);

    // Argument reduction x = k ln2 + hi - lo; k = 0 up to 0.5 ln2, +-1 below 1.5 ln2, else rounded.
    __m256i k =
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(f32(invln2), x), select(negative, f32(-0.5f), f32(0.5f))));
    k = select(less(hx, 0x3f851592), select(negative, i32(-1), i32(1)), k);
    k = select(less(hx, 0x3eb17219), i32(0), k);
    const __m256 t = _mm256_cvtepi32_ps(k); // k = 0 gives hi = x, lo = 0, as glibc's k = 0 path
    const __m256 hi = _mm256_sub_ps(x, _mm256_mul_ps(t, f32(ln2_hi)));
    const __m256 lo = _mm256_mul_ps(t, f32(ln2_lo));
    const __m256 xr = _mm256_sub_ps(hi, lo);
    const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, xr), lo);

    const __m256 hfx = _mm256_mul_ps(f32(0.5f), xr);
    const __m256 hxs = _mm256_mul_ps(xr, hfx);
    __m256 r1 = _mm256_add_ps(f32(Q4), _mm256_mul_ps(hxs, f32(Q5)));
    r1 = _mm256_add_ps(f32(Q3), _mm256_mul_ps(hxs, r1));
    r1 = _mm256_add_ps(f32(Q2), _mm256_mul_ps(hxs, r1));
    r1 = _mm256_add_ps(f32(Q1), _mm256_mul_ps(hxs, r1));
    r1 = _mm256_add_ps(one, _mm256_mul_ps(hxs, r1));
    const __m256 tt = _mm256_sub_ps(f32(3.0f), _mm256_mul_ps(r1, hfx));
    const __m256 e =
        _mm256_mul_ps(hxs, _mm256_div_ps(_mm256_sub_ps(r1, tt), _mm256_sub_ps(f32(6.0f), _mm256_mul_ps(xr, tt))));

    const __m256 if_k0 = _mm256_sub_ps(xr, _mm256_sub_ps(_mm256_mul_ps(xr, e), hxs));
    const __m256 ek = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(xr, _mm256_sub_ps(e, c)), c), hxs);
    const __m256 if_k_minus_1 = _mm256_sub_ps(_mm256_mul_ps(f32(0.5f), _mm256_sub_ps(xr, ek)), f32(0.5f));
    const __m256i k_exponent = _mm256_slli_epi32(k, 23);
    const __m256 ek_minus_x = _mm256_sub_ps(ek, xr);
    const __m256 if_k_far = _mm256_sub_ps(add_exponent(_mm256_sub_ps(one, ek_minus_x), k_exponent), one);
    const __m256 one_minus_2_to_minus_k =
        as_float(_mm256_sub_epi32(i32(0x3f800000), _mm256_srlv_epi32(i32(0x1000000), k)));
    const __m256 if_k_below_23 = add_exponent(_mm256_sub_ps(one_minus_2_to_minus_k, ek_minus_x), k_exponent);
    const __m256 two_to_minus_k = as_float(_mm256_slli_epi32(_mm256_sub_epi32(i32(0x7f), k), 23));
    const __m256 if_k_from_23 =
        add_exponent(_mm256_add_ps(_mm256_sub_ps(xr, _mm256_add_ps(ek, two_to_minus_k)), one), k_exponent);

    __m256 y = select(less(k, 23), if_k_below_23, if_k_from_23);
    y = select(_mm256_or_si256(less(k, -1), greater(k, 56)), if_k_far, y);
    y = select(equal(k, -1), if_k_minus_1, y);
    y = select(equal(k, 0), if_k0, y);
    return select(less(hx, 0x33000000), x, y);
}

RYK_AVX2 __m256 tanhf8(__m256 x)
{
    const __m256 one = f32(1.0f);
    const __m256i ix = _mm256_and_si256(as_int(x), i32(0x7fffffff));
    const __m256i negative = _mm256_srai_epi32(as_int(x), 31);
    const __m256 ax = as_float(ix);
    const __m256i below_one = less(ix, 0x3f800000);

    const __m256i inf_nan = greater(ix, 0x7f7fffff);

    const __m256 t = expm1f_for_tanh(select(below_one, _mm256_mul_ps(ax, f32(-2.0f)), _mm256_add_ps(ax, ax)));
    // Each lane needs one of three divisions: -t / (t + 2) below 1, 2 / (t + 2) up to 22, 1 / x for
    // inf and NaN; one division serves them all.
    const __m256 minus_t = as_float(_mm256_xor_si256(as_int(t), i32(INT32_MIN)));
    const __m256 numerator = select(inf_nan, one, select(below_one, minus_t, f32(2.0f)));
    const __m256 q = _mm256_div_ps(numerator, select(inf_nan, x, _mm256_add_ps(t, f32(2.0f))));
    __m256 z = select(below_one, q, _mm256_sub_ps(one, q));
    z = select(less(ix, 0x41b00000), z, one); // |x| >= 22: 1 - 1e-30 rounds to 1
    z = as_float(_mm256_xor_si256(as_int(z), _mm256_and_si256(as_int(x), i32(INT32_MIN))));

    z = select(less(ix, 0x24000000), _mm256_mul_ps(_mm256_add_ps(one, x), x), z); // also +-0
    return select(inf_nan, select(negative, _mm256_sub_ps(q, one), _mm256_add_ps(q, one)), z);
}

// tanhf8 over the common ranges, N vectors side by side: see the AVX-512 tanhf16_common_range,
// whose operations these are.
template <int N> RYK_AVX2 TanhRange tanh_range(const __m256* x)
{
    __m256i below_one = i32(-1), moderate = i32(-1), driven = i32(-1);
    RYK_EACH
    {
        const __m256i ix = _mm256_and_si256(as_int(x[j]), i32(0x7fffffff));
        const __m256i above_tiny = greater(ix, 0x32800000 - 1);
        below_one = _mm256_and_si256(below_one, _mm256_and_si256(above_tiny, less(ix, 0x3f800000)));
        moderate = _mm256_and_si256(moderate, _mm256_and_si256(above_tiny, less(ix, 0x40f00000)));
        driven = _mm256_and_si256(driven, _mm256_and_si256(above_tiny, less(ix, 0x7f800001)));
    }
    return _mm256_movemask_epi8(below_one) == -1  ? TanhRange::BELOW_ONE
           : _mm256_movemask_epi8(moderate) == -1 ? TanhRange::MODERATE
           : _mm256_movemask_epi8(driven) == -1   ? TanhRange::DRIVEN
                                                  : TanhRange::GENERAL;
}

template <int N, TanhRange R> RYK_AVX2 void tanhf8_common_range(const __m256* x, __m256* out)
{
    constexpr bool Driven = R == TanhRange::DRIVEN;
    using namespace expm1f_const;
    const __m256 one = f32(1.0f);
    const __m256i sign_bit = i32(INT32_MIN);
    __m256i ix[N], sign[N], below[N], ha[N], k[N];
    __m256 a[N];
    RYK_EACH ix[j] = _mm256_and_si256(as_int(x[j]), i32(0x7fffffff));
    RYK_EACH sign[j] = _mm256_xor_si256(as_int(x[j]), ix[j]);
    RYK_EACH below[j] = R == TanhRange::BELOW_ONE ? i32(-1) : less(ix[j], 0x3f800000);
    RYK_EACH ha[j] = as_int(_mm256_add_ps(as_float(ix[j]), as_float(ix[j])));
    RYK_EACH a[j] = as_float(_mm256_xor_si256(ha[j], _mm256_and_si256(below[j], sign_bit)));
    RYK_EACH
    {
        const __m256 half = as_float(_mm256_xor_si256(as_int(f32(0.5f)), _mm256_and_si256(below[j], sign_bit)));
        k[j] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(f32(invln2), a[j]), half));
    }
    RYK_EACH k[j] = select(less(ha[j], 0x3f851592), i32(-1), k[j]);
    RYK_EACH k[j] = _mm256_andnot_si256(less(ha[j], 0x3eb17219), k[j]);

    __m256 xr[N], c[N], hxs[N], e[N];
    RYK_EACH
    {
        const __m256 t = _mm256_cvtepi32_ps(k[j]);
        const __m256 hi = _mm256_sub_ps(a[j], _mm256_mul_ps(t, f32(ln2_hi)));
        const __m256 lo = _mm256_mul_ps(t, f32(ln2_lo));
        xr[j] = _mm256_sub_ps(hi, lo);
        c[j] = _mm256_sub_ps(_mm256_sub_ps(hi, xr[j]), lo);
    }
    __m256 hfx[N], r1[N];
    RYK_EACH hfx[j] = _mm256_mul_ps(f32(0.5f), xr[j]);
    RYK_EACH hxs[j] = _mm256_mul_ps(xr[j], hfx[j]);
    RYK_EACH r1[j] = _mm256_add_ps(f32(Q4), _mm256_mul_ps(hxs[j], f32(Q5)));
    RYK_EACH r1[j] = _mm256_add_ps(f32(Q3), _mm256_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm256_add_ps(f32(Q2), _mm256_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm256_add_ps(f32(Q1), _mm256_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm256_add_ps(one, _mm256_mul_ps(hxs[j], r1[j]));
    RYK_EACH
    {
        const __m256 tt = _mm256_sub_ps(f32(3.0f), _mm256_mul_ps(r1[j], hfx[j]));
        e[j] = _mm256_mul_ps(hxs[j], _mm256_div_ps(_mm256_sub_ps(r1[j], tt),
                                                   _mm256_sub_ps(f32(6.0f), _mm256_mul_ps(xr[j], tt))));
    }

    __m256 y[N];
    RYK_EACH
    {
        const __m256 ek = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(xr[j], _mm256_sub_ps(e[j], c[j])), c[j]), hxs[j]);
        const __m256 ek_minus_x = _mm256_sub_ps(ek, xr[j]);
        const __m256i t =
            select(below[j], i32(0x3f800000), _mm256_sub_epi32(i32(0x3f800000), _mm256_srlv_epi32(i32(0x1000000), k[j])));
        const __m256i k_exponent = _mm256_slli_epi32(k[j], 23);
        y[j] = add_exponent(_mm256_sub_ps(as_float(t), ek_minus_x), k_exponent);
        y[j] = _mm256_sub_ps(y[j], as_float(_mm256_and_si256(below[j], as_int(one)))); // y - 0 is y
        if constexpr (Driven) {
            const __m256 two_to_minus_k = as_float(_mm256_slli_epi32(_mm256_sub_epi32(i32(0x7f), k[j]), 23));
            const __m256 if_k_from_23 = add_exponent(
                _mm256_add_ps(_mm256_sub_ps(xr[j], _mm256_add_ps(ek, two_to_minus_k)), one), k_exponent);
            y[j] = select(greater(k[j], 22), if_k_from_23, y[j]);
        }
        const __m256 if_k_minus_1 = _mm256_sub_ps(_mm256_mul_ps(f32(0.5f), _mm256_sub_ps(xr[j], ek)), f32(0.5f));
        y[j] = select(equal(k[j], -1), if_k_minus_1, y[j]);
        const __m256 if_k0 = _mm256_sub_ps(xr[j], _mm256_sub_ps(_mm256_mul_ps(xr[j], e[j]), hxs[j]));
        y[j] = select(equal(k[j], 0), if_k0, y[j]);
    }
    RYK_EACH
    {
        const __m256 numerator = select(below[j], as_float(_mm256_xor_si256(as_int(y[j]), sign_bit)), f32(2.0f));
        const __m256 q = _mm256_div_ps(numerator, _mm256_add_ps(y[j], f32(2.0f)));
        __m256 z = select(below[j], q, _mm256_sub_ps(one, q));
        if constexpr (Driven)
            z = select(greater(ix[j], 0x4117ffff), one, z); // |x| >= 9.5
        out[j] = as_float(_mm256_xor_si256(as_int(z), sign[j]));
    }
}

template <int N> RYK_AVX2 void tanhf8_group(const __m256* x, __m256* out)
{
    switch (tanh_range<N>(x)) {
    case TanhRange::BELOW_ONE:
        tanhf8_common_range<N, TanhRange::BELOW_ONE>(x, out);
        break;
    case TanhRange::MODERATE:
        tanhf8_common_range<N, TanhRange::MODERATE>(x, out);
        break;
    case TanhRange::DRIVEN:
        tanhf8_common_range<N, TanhRange::DRIVEN>(x, out);
        break;
    case TanhRange::GENERAL:
        RYK_EACH out[j] = tanhf8(x[j]);
        break;
    }
}

// Groups of four vectors, then single vectors, then the rest through a vector padded with a value
// of the common range: every lane is independent.
__attribute__((target("avx2,fma"))) void map_tanh(const float* in, float* out, int count)
{
    constexpr int group = 4;
    int i = 0;
    for (; i + 8 * group <= count; i += 8 * group) {
        __m256 x[group], y[group];
        for (int j = 0; j < group; ++j)
            x[j] = _mm256_loadu_ps(in + i + 8 * j);
        tanhf8_group<group>(x, y);
        for (int j = 0; j < group; ++j)
            _mm256_storeu_ps(out + i + 8 * j, y[j]);
    }
    for (; i + 8 <= count; i += 8) {
        __m256 x = _mm256_loadu_ps(in + i), y;
        tanhf8_group<1>(&x, &y);
        _mm256_storeu_ps(out + i, y);
    }
    if (i < count) {
        alignas(32) float lanes[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        const auto bytes = static_cast<std::size_t>(count - i) * sizeof(float);
        std::memcpy(lanes, in + i, bytes);
        __m256 x = _mm256_load_ps(lanes), y;
        tanhf8_group<1>(&x, &y);
        _mm256_store_ps(lanes, y);
        std::memcpy(out + i, lanes, bytes);
    }
}

// The double-precision core of e_expf.c for 4 lanes; Fused mirrors the -mfma -mavx2 build, in which
// the compiler fused exactly these multiply-adds.
template <bool Fused> RYK_AVX2 __m128 expf4_core(__m128 x)
{
    using namespace expf_const;
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d inv = _mm256_set1_pd(invln2_scaled);
    const __m256d shift_v = _mm256_set1_pd(shift);
    __m256d z = _mm256_setzero_pd();
    __m256d kd;
    if constexpr (Fused) {
        kd = _mm256_fmadd_pd(inv, xd, shift_v);
    } else {
        z = _mm256_mul_pd(inv, xd);
        kd = _mm256_add_pd(z, shift_v);
    }
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift_v);
    const __m256d r = Fused ? _mm256_fmsub_pd(inv, xd, kd) : _mm256_sub_pd(z, kd);

    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(ki, 47)));

    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y;
    if constexpr (Fused) {
        const __m256d p = _mm256_fmadd_pd(_mm256_set1_pd(c0), r, _mm256_set1_pd(c1));
        y = _mm256_fmadd_pd(_mm256_set1_pd(c2), r, one);
        y = _mm256_fmadd_pd(p, r2, y);
    } else {
        const __m256d p = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(c0), r), _mm256_set1_pd(c1));
        y = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(c2), r), one);
        y = _mm256_add_pd(_mm256_mul_pd(p, r2), y);
    }
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

template <bool Fused> RYK_AVX2 __m256 expf8(__m256 x)
{
    using namespace expf_const;
    __m256 y =
        _mm256_set_m128(expf4_core<Fused>(_mm256_extractf128_ps(x, 1)), expf4_core<Fused>(_mm256_castps256_ps128(x)));
    // |x| >= 88 and NaN, tested in the reverse of glibc's order so that its first match wins.
    y = _mm256_blendv_ps(y, f32(smallest), _mm256_cmp_ps(x, f32(smallest_below), _CMP_LT_OQ));
    y = _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(x, f32(zero_below), _CMP_LT_OQ));
    y = _mm256_blendv_ps(y, f32(INFINITY), _mm256_cmp_ps(x, f32(overflow_above), _CMP_GT_OQ));
    const __m256i abstop = _mm256_and_si256(_mm256_srli_epi32(as_int(x), 20), i32(0x7ff));
    y = select(greater(abstop, 0x7f7), _mm256_add_ps(x, x), y); // inf and NaN
    return select(equal(as_int(x), static_cast<int>(0xff800000u)), _mm256_setzero_ps(), y);
}

template <bool Fused> RYK_AVX2 __m256 sigmoid8(__m256 x)
{
    const __m256 minus_x = as_float(_mm256_xor_si256(as_int(x), i32(INT32_MIN)));
    return _mm256_div_ps(f32(1.0f), _mm256_add_ps(expf8<Fused>(minus_x), f32(1.0f)));
}

template <bool Fused> RYK_AVX2 __m256 silu8(__m256 x)
{
    return _mm256_mul_ps(sigmoid8<Fused>(x), x);
}

// Whole vectors (two at a time, for more independent work in flight), then the rest through a
// zero-padded vector: every lane is independent.
template <__m256 (*F)(__m256)> __attribute__((target("avx2,fma"))) void map(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256 a = F(_mm256_loadu_ps(in + i));
        const __m256 b = F(_mm256_loadu_ps(in + i + 8));
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
    if (i < count) {
        alignas(32) float lanes[8] = {};
        const auto bytes = static_cast<std::size_t>(count - i) * sizeof(float);
        std::memcpy(lanes, in + i, bytes);
        _mm256_store_ps(lanes, F(_mm256_load_ps(lanes)));
        std::memcpy(out + i, lanes, bytes);
    }
}

// Whole vectors, then the rest through zero-padded vectors.
template <bool Fused> __attribute__((target("avx2,fma"))) void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    for (int k = 0; k < units; k += 8) {
        const int n = units - k < 8 ? units - k : 8;
        alignas(32) float lanes[6][8];
        std::fill(&lanes[0][0], &lanes[0][0] + 6 * 8, 0.5f); // a value of tanhf's common range
        for (int gate = 0; gate < 4; ++gate)
            std::memcpy(lanes[gate], gates + gate * units + k, static_cast<std::size_t>(n) * sizeof(float));
        std::memcpy(lanes[4], cell + k, static_cast<std::size_t>(n) * sizeof(float));
        const __m256 i = sigmoid8<Fused>(_mm256_load_ps(lanes[0]));
        const __m256 f = sigmoid8<Fused>(_mm256_load_ps(lanes[1]));
        __m256 g = _mm256_load_ps(lanes[2]);
        tanhf8_group<1>(&g, &g);
        const __m256 o = sigmoid8<Fused>(_mm256_load_ps(lanes[3]));
        const __m256 c = _mm256_add_ps(_mm256_mul_ps(i, g), _mm256_mul_ps(f, _mm256_load_ps(lanes[4])));
        _mm256_store_ps(lanes[4], c);
        __m256 tanh_c;
        tanhf8_group<1>(&c, &tanh_c);
        _mm256_store_ps(lanes[5], _mm256_mul_ps(o, tanh_c));
        std::memcpy(cell + k, lanes[4], static_cast<std::size_t>(n) * sizeof(float));
        std::memcpy(hidden + k, lanes[5], static_cast<std::size_t>(n) * sizeof(float));
    }
}

template <bool Fused>
constexpr Kernels kernels = {map_tanh, map<sigmoid8<Fused>>, map<silu8<Fused>>, lstm_cell<Fused>, map<tanhf8>};

} // namespace avx2

// ---------------------------------------------------------------------------------------------
// AVX-512: the same operations on 16 floats, the double part of expf as two halves of 8.

#define RYK_AVX512 __attribute__((target("avx512f,avx2,fma"), always_inline)) inline

namespace avx512 {

RYK_AVX512 __m512 f32(float v)
{
    return _mm512_set1_ps(v);
}
RYK_AVX512 __m512i i32(int v)
{
    return _mm512_set1_epi32(v);
}
RYK_AVX512 __m512 as_float(__m512i v)
{
    return _mm512_castsi512_ps(v);
}
RYK_AVX512 __m512i as_int(__m512 v)
{
    return _mm512_castps_si512(v);
}
RYK_AVX512 __m512 select(__mmask16 mask, __m512 yes, __m512 no)
{
    return _mm512_mask_blend_ps(mask, no, yes);
}
RYK_AVX512 __m512i select(__mmask16 mask, __m512i yes, __m512i no)
{
    return _mm512_mask_blend_epi32(mask, no, yes);
}
RYK_AVX512 __mmask16 less(__m512i a, int bound)
{
    return _mm512_cmplt_epi32_mask(a, i32(bound));
}
RYK_AVX512 __mmask16 greater(__m512i a, int bound)
{
    return _mm512_cmpgt_epi32_mask(a, i32(bound));
}
RYK_AVX512 __mmask16 equal(__m512i a, int value)
{
    return _mm512_cmpeq_epi32_mask(a, i32(value));
}
RYK_AVX512 __m512 add_exponent(__m512 y, __m512i exponent_bits)
{
    return as_float(_mm512_add_epi32(as_int(y), exponent_bits));
}
RYK_AVX512 __m512 negate(__m512 v)
{
    return as_float(_mm512_xor_si512(as_int(v), i32(INT32_MIN)));
}

// The operations of avx2::expm1f_for_tanh, on 16 lanes.
RYK_AVX512 __m512 expm1f_for_tanh(__m512 x)
{
    using namespace expm1f_const;
    const __m512 one = f32(1.0f);
    const __m512i hx = _mm512_and_si512(as_int(x), i32(0x7fffffff));
    const __mmask16 negative = less(as_int(x), 0);

    __m512i k =
        _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(f32(invln2), x), select(negative, f32(-0.5f), f32(0.5f))));
    k = select(less(hx, 0x3f851592), select(negative, i32(-1), i32(1)), k);
    k = select(less(hx, 0x3eb17219), i32(0), k);
    const __m512 t = _mm512_cvtepi32_ps(k);
    const __m512 hi = _mm512_sub_ps(x, _mm512_mul_ps(t, f32(ln2_hi)));
    const __m512 lo = _mm512_mul_ps(t, f32(ln2_lo));
    const __m512 xr = _mm512_sub_ps(hi, lo);
    const __m512 c = _mm512_sub_ps(_mm512_sub_ps(hi, xr), lo);

    const __m512 hfx = _mm512_mul_ps(f32(0.5f), xr);
    const __m512 hxs = _mm512_mul_ps(xr, hfx);
    __m512 r1 = _mm512_add_ps(f32(Q4), _mm512_mul_ps(hxs, f32(Q5)));
    r1 = _mm512_add_ps(f32(Q3), _mm512_mul_ps(hxs, r1));
    r1 = _mm512_add_ps(f32(Q2), _mm512_mul_ps(hxs, r1));
    r1 = _mm512_add_ps(f32(Q1), _mm512_mul_ps(hxs, r1));
    r1 = _mm512_add_ps(one, _mm512_mul_ps(hxs, r1));
    const __m512 tt = _mm512_sub_ps(f32(3.0f), _mm512_mul_ps(r1, hfx));
    const __m512 e =
        _mm512_mul_ps(hxs, _mm512_div_ps(_mm512_sub_ps(r1, tt), _mm512_sub_ps(f32(6.0f), _mm512_mul_ps(xr, tt))));

    const __m512 if_k0 = _mm512_sub_ps(xr, _mm512_sub_ps(_mm512_mul_ps(xr, e), hxs));
    const __m512 ek = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(xr, _mm512_sub_ps(e, c)), c), hxs);
    const __m512 if_k_minus_1 = _mm512_sub_ps(_mm512_mul_ps(f32(0.5f), _mm512_sub_ps(xr, ek)), f32(0.5f));
    const __m512i k_exponent = _mm512_slli_epi32(k, 23);
    const __m512 ek_minus_x = _mm512_sub_ps(ek, xr);
    const __m512 if_k_far = _mm512_sub_ps(add_exponent(_mm512_sub_ps(one, ek_minus_x), k_exponent), one);
    const __m512 one_minus_2_to_minus_k =
        as_float(_mm512_sub_epi32(i32(0x3f800000), _mm512_srlv_epi32(i32(0x1000000), k)));
    const __m512 if_k_below_23 = add_exponent(_mm512_sub_ps(one_minus_2_to_minus_k, ek_minus_x), k_exponent);
    const __m512 two_to_minus_k = as_float(_mm512_slli_epi32(_mm512_sub_epi32(i32(0x7f), k), 23));
    const __m512 if_k_from_23 =
        add_exponent(_mm512_add_ps(_mm512_sub_ps(xr, _mm512_add_ps(ek, two_to_minus_k)), one), k_exponent);

    __m512 y = select(less(k, 23), if_k_below_23, if_k_from_23);
    y = select(less(k, -1) | greater(k, 56), if_k_far, y);
    y = select(equal(k, -1), if_k_minus_1, y);
    y = select(equal(k, 0), if_k0, y);
    return select(less(hx, 0x33000000), x, y);
}

// The operations of avx2::tanhf8, on 16 lanes.
RYK_AVX512 __m512 tanhf16(__m512 x)
{
    const __m512 one = f32(1.0f);
    const __m512i ix = _mm512_and_si512(as_int(x), i32(0x7fffffff));
    const __mmask16 negative = less(as_int(x), 0);
    const __m512 ax = as_float(ix);
    const __mmask16 below_one = less(ix, 0x3f800000);
    const __mmask16 inf_nan = greater(ix, 0x7f7fffff);

    const __m512 t = expm1f_for_tanh(select(below_one, _mm512_mul_ps(ax, f32(-2.0f)), _mm512_add_ps(ax, ax)));
    const __m512 numerator = select(inf_nan, one, select(below_one, negate(t), f32(2.0f)));
    const __m512 q = _mm512_div_ps(numerator, select(inf_nan, x, _mm512_add_ps(t, f32(2.0f))));
    __m512 z = select(below_one, q, _mm512_sub_ps(one, q));
    z = select(less(ix, 0x41b00000), z, one);
    z = select(negative, negate(z), z);

    z = select(less(ix, 0x24000000), _mm512_mul_ps(_mm512_add_ps(one, x), x), z);
    return select(inf_nan, select(negative, _mm512_sub_ps(q, one), _mm512_add_ps(q, one)), z);
}

// The operations of avx2::expf4_core, on 8 lanes; the table lookup is two two-register permutes.
template <bool Fused> RYK_AVX512 __m256 expf8_core(__m256 x)
{
    using namespace expf_const;
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d inv = _mm512_set1_pd(invln2_scaled);
    const __m512d shift_v = _mm512_set1_pd(shift);
    __m512d z = _mm512_setzero_pd();
    __m512d kd;
    if constexpr (Fused) {
        kd = _mm512_fmadd_pd(inv, xd, shift_v);
    } else {
        z = _mm512_mul_pd(inv, xd);
        kd = _mm512_add_pd(z, shift_v);
    }
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift_v);
    const __m512d r = Fused ? _mm512_fmsub_pd(inv, xd, kd) : _mm512_sub_pd(z, kd);

    const __m512i* rows = reinterpret_cast<const __m512i*>(table);
    const __m512i low_half = _mm512_permutex2var_epi64(_mm512_load_si512(rows), ki, _mm512_load_si512(rows + 1));
    const __m512i high_half = _mm512_permutex2var_epi64(_mm512_load_si512(rows + 2), ki, _mm512_load_si512(rows + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i entry = _mm512_mask_blend_epi64(upper, low_half, high_half);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(entry, _mm512_slli_epi64(ki, 47)));

    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y;
    if constexpr (Fused) {
        const __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(c0), r, _mm512_set1_pd(c1));
        y = _mm512_fmadd_pd(_mm512_set1_pd(c2), r, one);
        y = _mm512_fmadd_pd(p, r2, y);
    } else {
        const __m512d p = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(c0), r), _mm512_set1_pd(c1));
        y = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(c2), r), one);
        y = _mm512_add_pd(_mm512_mul_pd(p, r2), y);
    }
    return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

template <bool Fused> RYK_AVX512 __m512 expf16(__m512 x)
{
    using namespace expf_const;
    const __m256 low = expf8_core<Fused>(_mm512_castps512_ps256(x));
    const __m256 high = expf8_core<Fused>(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    __m512 y =
        _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
    y = select(_mm512_cmp_ps_mask(x, f32(smallest_below), _CMP_LT_OQ), f32(smallest), y);
    y = select(_mm512_cmp_ps_mask(x, f32(zero_below), _CMP_LT_OQ), _mm512_setzero_ps(), y);
    y = select(_mm512_cmp_ps_mask(x, f32(overflow_above), _CMP_GT_OQ), f32(INFINITY), y);
    const __m512i abstop = _mm512_and_si512(_mm512_srli_epi32(as_int(x), 20), i32(0x7ff));
    y = select(greater(abstop, 0x7f7), _mm512_add_ps(x, x), y);
    return select(equal(as_int(x), static_cast<int>(0xff800000u)), _mm512_setzero_ps(), y);
}

template <bool Fused> RYK_AVX512 __m512 sigmoid16(__m512 x)
{
    return _mm512_div_ps(f32(1.0f), _mm512_add_ps(expf16<Fused>(negate(x)), f32(1.0f)));
}

template <bool Fused> RYK_AVX512 __m512 silu16(__m512 x)
{
    return _mm512_mul_ps(sigmoid16<Fused>(x), x);
}

// tanhf over the ranges that audio takes, for N vectors side by side; tanhf16 with every branch
// that no lane of the range takes left out. Moderate: 2^-26 <= |x| < 7.5, where of expm1f's
// reduction integer k only 0, -1 and -2..-3 remain below |x| = 1 and 3..22 above it; below one,
// as quiet signals and small layers give, only the first kind. Driven: any |x| >= 2^-26 but NaN,
// which adds k = 23..27 up to |x| = 9.5 and, from there to infinity, tanhf's exact +-1 (a
// saturator driven hard). One vector is a chain of about forty dependent operations and two
// divisions, so the N independent chains are written interleaved, for the core to run them at once.
template <int N> RYK_AVX512 TanhRange tanh_range(const __m512* x)
{
    __mmask16 below_one = 0xffff, moderate = 0xffff, driven = 0xffff;
    RYK_EACH
    {
        const __m512i beyond_tiny = _mm512_sub_epi32(_mm512_and_si512(as_int(x[j]), i32(0x7fffffff)), i32(0x32800000));
        below_one &= _mm512_cmplt_epu32_mask(beyond_tiny, i32(0x3f800000 - 0x32800000));
        moderate &= _mm512_cmplt_epu32_mask(beyond_tiny, i32(0x40f00000 - 0x32800000));
        driven &= _mm512_cmplt_epu32_mask(beyond_tiny, i32(0x7f800001 - 0x32800000));
    }
    return below_one == 0xffff  ? TanhRange::BELOW_ONE
           : moderate == 0xffff ? TanhRange::MODERATE
           : driven == 0xffff   ? TanhRange::DRIVEN
                                : TanhRange::GENERAL;
}

template <int N, TanhRange R> RYK_AVX512 void tanhf16_common_range(const __m512* x, __m512* out)
{
    constexpr bool Driven = R == TanhRange::DRIVEN;
    using namespace expm1f_const;
    const __m512 one = f32(1.0f);
    const __m512i sign_bit = i32(INT32_MIN);
    __m512i ix[N], sign[N], ha[N], k[N];
    __mmask16 below[N];
    __m512 a[N];
    RYK_EACH ix[j] = _mm512_and_si512(as_int(x[j]), i32(0x7fffffff));
    RYK_EACH sign[j] = _mm512_xor_si512(as_int(x[j]), ix[j]);
    RYK_EACH below[j] = R == TanhRange::BELOW_ONE ? __mmask16(0xffff) : less(ix[j], 0x3f800000);
    // expm1f's argument: -2|x| below 1, 2|x| above; ha holds its magnitude's bits.
    RYK_EACH ha[j] = as_int(_mm512_add_ps(as_float(ix[j]), as_float(ix[j])));
    RYK_EACH a[j] = as_float(_mm512_mask_xor_epi32(ha[j], below[j], ha[j], sign_bit));
    RYK_EACH
    {
        const __m512 half = as_float(_mm512_mask_xor_epi32(as_int(f32(0.5f)), below[j], as_int(f32(0.5f)), sign_bit));
        k[j] = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(f32(invln2), a[j]), half));
    }
    RYK_EACH k[j] = _mm512_mask_mov_epi32(k[j], less(ha[j], 0x3f851592), i32(-1));
    RYK_EACH k[j] = _mm512_mask_mov_epi32(k[j], less(ha[j], 0x3eb17219), _mm512_setzero_si512());

    __m512 xr[N], c[N], hxs[N], e[N];
    RYK_EACH
    {
        const __m512 t = _mm512_cvtepi32_ps(k[j]);
        const __m512 hi = _mm512_sub_ps(a[j], _mm512_mul_ps(t, f32(ln2_hi)));
        const __m512 lo = _mm512_mul_ps(t, f32(ln2_lo));
        xr[j] = _mm512_sub_ps(hi, lo);
        c[j] = _mm512_sub_ps(_mm512_sub_ps(hi, xr[j]), lo);
    }
    __m512 hfx[N], r1[N];
    RYK_EACH hfx[j] = _mm512_mul_ps(f32(0.5f), xr[j]);
    RYK_EACH hxs[j] = _mm512_mul_ps(xr[j], hfx[j]);
    RYK_EACH r1[j] = _mm512_add_ps(f32(Q4), _mm512_mul_ps(hxs[j], f32(Q5)));
    RYK_EACH r1[j] = _mm512_add_ps(f32(Q3), _mm512_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm512_add_ps(f32(Q2), _mm512_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm512_add_ps(f32(Q1), _mm512_mul_ps(hxs[j], r1[j]));
    RYK_EACH r1[j] = _mm512_add_ps(one, _mm512_mul_ps(hxs[j], r1[j]));
    RYK_EACH
    {
        const __m512 tt = _mm512_sub_ps(f32(3.0f), _mm512_mul_ps(r1[j], hfx[j]));
        e[j] = _mm512_mul_ps(hxs[j], _mm512_div_ps(_mm512_sub_ps(r1[j], tt),
                                                   _mm512_sub_ps(f32(6.0f), _mm512_mul_ps(xr[j], tt))));
    }

    __m512 y[N];
    RYK_EACH
    {
        const __m512 ek = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(xr[j], _mm512_sub_ps(e[j], c[j])), c[j]), hxs[j]);
        const __m512 ek_minus_x = _mm512_sub_ps(ek, xr[j]);
        // k <= -2 (below 1): (1 - (e - x)) scaled by 2^k, minus 1; k in 3..22: (1 - 2^-k - (e - x)) scaled.
        const __m512i t = _mm512_mask_mov_epi32(
            _mm512_sub_epi32(i32(0x3f800000), _mm512_srlv_epi32(i32(0x1000000), k[j])), below[j], i32(0x3f800000));
        const __m512i k_exponent = _mm512_slli_epi32(k[j], 23);
        y[j] = add_exponent(_mm512_sub_ps(as_float(t), ek_minus_x), k_exponent);
        y[j] = _mm512_mask_sub_ps(y[j], below[j], y[j], one);
        if constexpr (Driven) {
            const __m512 two_to_minus_k = as_float(_mm512_slli_epi32(_mm512_sub_epi32(i32(0x7f), k[j]), 23));
            const __m512 if_k_from_23 = add_exponent(
                _mm512_add_ps(_mm512_sub_ps(xr[j], _mm512_add_ps(ek, two_to_minus_k)), one), k_exponent);
            y[j] = _mm512_mask_mov_ps(y[j], greater(k[j], 22), if_k_from_23);
        }
        const __m512 if_k_minus_1 = _mm512_sub_ps(_mm512_mul_ps(f32(0.5f), _mm512_sub_ps(xr[j], ek)), f32(0.5f));
        y[j] = _mm512_mask_mov_ps(y[j], equal(k[j], -1), if_k_minus_1);
        const __m512 if_k0 = _mm512_sub_ps(xr[j], _mm512_sub_ps(_mm512_mul_ps(xr[j], e[j]), hxs[j]));
        y[j] = _mm512_mask_mov_ps(y[j], _mm512_testn_epi32_mask(k[j], k[j]), if_k0);
    }
    // tanhf: -t / (t + 2) below 1, 1 - 2 / (t + 2) above, then x's sign.
    RYK_EACH
    {
        const __m512 numerator = as_float(_mm512_mask_xor_epi32(as_int(f32(2.0f)), below[j], as_int(y[j]), sign_bit));
        const __m512 q = _mm512_div_ps(numerator, _mm512_add_ps(y[j], f32(2.0f)));
        __m512 z = _mm512_mask_sub_ps(q, _knot_mask16(below[j]), one, q);
        if constexpr (Driven)
            z = _mm512_mask_mov_ps(z, greater(ix[j], 0x4117ffff), one); // |x| >= 9.5
        out[j] = as_float(_mm512_xor_si512(as_int(z), sign[j]));
    }
}

template <int N> RYK_AVX512 void tanhf16_group(const __m512* x, __m512* out)
{
    switch (tanh_range<N>(x)) {
    case TanhRange::BELOW_ONE:
        tanhf16_common_range<N, TanhRange::BELOW_ONE>(x, out);
        break;
    case TanhRange::MODERATE:
        tanhf16_common_range<N, TanhRange::MODERATE>(x, out);
        break;
    case TanhRange::DRIVEN:
        tanhf16_common_range<N, TanhRange::DRIVEN>(x, out);
        break;
    case TanhRange::GENERAL:
        RYK_EACH out[j] = tanhf16(x[j]);
        break;
    }
}

// Groups of four vectors, then single vectors, then the rest through masked loads and stores
// (the unused lanes hold a value of the common range): every lane is independent.
template <int N> RYK_AVX512 void tanhf16_vectors(const float* in, float* out)
{
    __m512 x[N], y[N];
    RYK_EACH x[j] = _mm512_loadu_ps(in + 16 * j);
    tanhf16_group<N>(x, y);
    RYK_EACH _mm512_storeu_ps(out + 16 * j, y[j]);
}

__attribute__((target("avx512f,avx2,fma"))) void map_tanh(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 16 * 5 <= count; i += 16 * 5)
        tanhf16_vectors<5>(in + i, out + i);
    for (; i + 16 * 4 <= count; i += 16 * 4)
        tanhf16_vectors<4>(in + i, out + i);
    for (; i + 16 <= count; i += 16) {
        __m512 x = _mm512_loadu_ps(in + i), y;
        tanhf16_group<1>(&x, &y);
        _mm512_storeu_ps(out + i, y);
    }
    if (i < count) {
        const auto rest = static_cast<__mmask16>((1u << (count - i)) - 1);
        __m512 x = _mm512_mask_loadu_ps(f32(0.5f), rest, in + i), y;
        tanhf16_group<1>(&x, &y);
        _mm512_mask_storeu_ps(out + i, rest, y);
    }
}

// Whole vectors, then the rest through masked loads and stores: every lane is independent.
template <__m512 (*F)(__m512)>
__attribute__((target("avx512f,avx2,fma"))) void map(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(out + i, F(_mm512_loadu_ps(in + i)));
    if (i < count) {
        const auto rest = static_cast<__mmask16>((1u << (count - i)) - 1);
        _mm512_mask_storeu_ps(out + i, rest, F(_mm512_maskz_loadu_ps(rest, in + i)));
    }
}

// Sixteen units at a time, the last ones through masked loads and stores. The four gate functions
// are independent chains in one stretch of code, so the core overlaps them. Whole chunks use plain
// loads and stores: the next step reads this step's state back at once, and a masked store would
// hold up that read.
template <bool Whole> RYK_AVX512 __m512 load_units(const float* p, __mmask16 lanes)
{
    return Whole ? _mm512_loadu_ps(p) : _mm512_mask_loadu_ps(f32(0.5f), lanes, p);
}

template <bool Whole> RYK_AVX512 void store_units(float* p, __mmask16 lanes, __m512 v)
{
    if (Whole)
        _mm512_storeu_ps(p, v);
    else
        _mm512_mask_storeu_ps(p, lanes, v);
}

template <bool Fused, bool Whole>
RYK_AVX512 void lstm_cell_chunk(const float* gates, float* cell, float* hidden, int units, __mmask16 lanes)
{
    const __m512 i = sigmoid16<Fused>(load_units<Whole>(gates, lanes));
    const __m512 f = sigmoid16<Fused>(load_units<Whole>(gates + units, lanes));
    __m512 g = load_units<Whole>(gates + 2 * units, lanes);
    const __m512 o = sigmoid16<Fused>(load_units<Whole>(gates + 3 * units, lanes));
    tanhf16_group<1>(&g, &g);
    __m512 c = _mm512_add_ps(_mm512_mul_ps(i, g), _mm512_mul_ps(f, load_units<Whole>(cell, lanes)));
    store_units<Whole>(cell, lanes, c);
    tanhf16_group<1>(&c, &c);
    store_units<Whole>(hidden, lanes, _mm512_mul_ps(o, c));
}

template <bool Fused>
__attribute__((target("avx512f,avx2,fma"))) void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    int k = 0;
    for (; k + 16 <= units; k += 16)
        lstm_cell_chunk<Fused, true>(gates + k, cell + k, hidden + k, units, 0xffff);
    if (k < units)
        lstm_cell_chunk<Fused, false>(gates + k, cell + k, hidden + k, units,
                                      static_cast<__mmask16>((1u << (units - k)) - 1));
}

template <bool Fused>
constexpr Kernels kernels = {map_tanh, map<sigmoid16<Fused>>, map<silu16<Fused>>, lstm_cell<Fused>, map<tanhf16>};

} // namespace avx512

#undef RYK_EACH

float from_bits(std::uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::uint32_t to_bits(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Both signs of: the edges of every branch of tanhf, of the expm1f it calls and of expf, with their
// neighbours; zeros, subnormals, infinities and NaNs with payloads; the two inputs where the plain
// and the FMA build of expf differ; and pseudo-random values.
std::vector<float> self_check_inputs()
{
    std::vector<std::uint32_t> centres = {
        0x00000000,
        0x00000001,
        0x00400000,
        0x007fffff,
        0x00800000,
        0x7f7fffff,
        0x7f800000,
        0x7f800001,
        0x7fbfffff,
        0x7fc00000,
        0x7fc12345,
        0x7fffffff,
        0x24000000,
        0x3f800000,
        0x41b00000, // tanhf
        0x32800000,
        0x3e317218,
        0x3f051592,
        0x4115b844, // expm1f thresholds at tanhf's 2|x|
        0x42b00000,
        to_bits(0x1.62e42ep6f),
        to_bits(0x1.9fe368p6f),
        to_bits(0x1.9d1d9ep6f), // expf
        0x4202422f,
        0x427c65d9, // plain and FMA expf differ
    };
    // tanhf's expm1f(2|x|) changes its reduction integer k where 2|x| / ln2 + 0.5 crosses k.
    for (int k = 1; k <= 64; ++k)
        centres.push_back(to_bits(static_cast<float>((k - 0.5) * 0.6931471805599453 / 2)));

    std::vector<float> inputs;
    for (const std::uint32_t centre : centres)
        for (std::uint32_t offset = 0; offset < 17; ++offset)
            for (const std::uint32_t sign : {0u, 0x80000000u})
                inputs.push_back(from_bits(((centre + offset - 8) & 0x7fffffffu) | sign));
    // Stretches inside tanhf's common ranges, so that whole vectors take their shortcuts.
    for (int i = 0; i < 1024; ++i)
        inputs.push_back(static_cast<float>(i - 512) * (7.49f / 512.0f) + 0x1p-20f);
    for (int i = 0; i < 256; ++i)
        inputs.push_back(static_cast<float>(i - 128) * (0.999f / 128.0f) + 0x1p-20f);
    for (int i = 0; i < 256; ++i)
        inputs.push_back(static_cast<float>(i - 128) * 0.1f + (i % 2 == 0 ? 9.5f : -9.5f));
    std::uint32_t state = 0x2545f491u;
    for (int i = 0; i < 2048; ++i) {
        state ^= state << 13; // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        inputs.push_back(from_bits(state));
        inputs.push_back(static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-26f); // within +-32
    }
    return inputs;
}

// Equal bits; for SiLU two NaNs also count as equal: its NaN comes from multiplying two NaNs, and
// which payload survives depends on the operand order the compiler picked for the scalar formula.
bool same_results(const std::vector<float>& a, const std::vector<float>& b, bool any_nan)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_bits(a[i]) != to_bits(b[i]) && !(any_nan && std::isnan(a[i]) && std::isnan(b[i])))
            return false;
    return true;
}

bool agrees_with_scalar(const Kernels& kernels)
{
    const std::vector<float> inputs = self_check_inputs();
    const int count = static_cast<int>(inputs.size());
    std::vector<float> expected(inputs.size());
    std::vector<float> got(inputs.size());
    using Function = void (*Kernels::*)(const float*, float*, int);
    const struct {
        Function function;
        bool any_nan;
    } checks[] = {{&Kernels::tanh, false},
                  {&Kernels::sigmoid, false},
                  {&Kernels::silu, true},
                  {&Kernels::tanh_general, false}};
    for (const auto& check : checks) {
        (scalar_kernels.*check.function)(inputs.data(), expected.data(), count);
        (kernels.*check.function)(inputs.data(), got.data(), count);
        if (!same_results(expected, got, check.any_nan))
            return false;
    }
    // The LSTM cell: the inputs as gates, the cell state from their reversal. A NaN product's payload
    // depends on the operand order, so any NaN matches any NaN.
    const int units = count / 4;
    std::vector<float> expected_cell(inputs.rbegin(), inputs.rbegin() + units), got_cell(expected_cell);
    std::vector<float> expected_hidden(units), got_hidden(units);
    scalar_kernels.lstm_cell(inputs.data(), expected_cell.data(), expected_hidden.data(), units);
    kernels.lstm_cell(inputs.data(), got_cell.data(), got_hidden.data(), units);
    return same_results(expected_cell, got_cell, true) && same_results(expected_hidden, got_hidden, true);
}

#endif // RYK_VECTOR_MATH

constexpr int path_count = 3;

int index_of(VectorMathPath path)
{
    return static_cast<int>(path);
}

struct Selection {
    bool usable[path_count] = {true, false, false};
    bool fused[path_count] = {false, false, false};
    Kernels kernels[path_count] = {scalar_kernels, scalar_kernels, scalar_kernels};
    VectorMathPath active = VectorMathPath::SCALAR;
};

Selection select_paths()
{
    Selection selection;
#if RYK_VECTOR_MATH
    if (std::strcmp(gnu_get_libc_version(), "2.36") != 0)
        return selection;
    __builtin_cpu_init();
    const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // glibc's ifunc takes the FMA build of expf when FMA and AVX2 are usable, as they always are where
    // these paths run unless glibc's tunables hide them. For 1 / (expf(-x) + 1) the choice does not
    // show: the builds differ for two inputs only, and the division rounds the difference away.
    const bool fused = avx2_fma;
    const bool avx512 = avx2_fma && __builtin_cpu_supports("avx512f");
    const struct {
        VectorMathPath path;
        bool cpu_ok;
        Kernels kernels;
    } candidates[] = {
        // Narrower first, so that the widest usable path ends up active.
        {VectorMathPath::AVX2, avx2_fma, fused ? avx2::kernels<true> : avx2::kernels<false>},
        {VectorMathPath::AVX512, avx512, fused ? avx512::kernels<true> : avx512::kernels<false>},
    };
    for (const auto& candidate : candidates) {
        if (candidate.cpu_ok && agrees_with_scalar(candidate.kernels)) {
            const int i = index_of(candidate.path);
            selection.usable[i] = true;
            selection.fused[i] = fused;
            selection.kernels[i] = candidate.kernels;
            selection.active = candidate.path;
        }
    }
#endif
    return selection;
}

const Selection& selection()
{
    static const Selection chosen = select_paths();
    return chosen;
}

const Kernels& usable_kernels(VectorMathPath path)
{
    if (!vector_math_path_usable(path))
        throw std::invalid_argument(std::string("Vector math path is not usable here: ") + vector_math_path_name(path));
    return selection().kernels[index_of(path)];
}

// Decided before main(), so that no model's first block pays for (or allocates in) the self-check.
[[maybe_unused]] const bool selected_at_start = (selection(), true);

} // namespace

VectorMathPath vector_math_path()
{
    return selection().active;
}

const char* vector_math_path_name(VectorMathPath path)
{
    switch (path) {
    case VectorMathPath::SCALAR:
        return "scalar";
    case VectorMathPath::AVX2:
        return "avx2";
    case VectorMathPath::AVX512:
        return "avx512";
    }
    return "unknown";
}

bool vector_math_path_usable(VectorMathPath path)
{
    const int i = index_of(path);
    return i >= 0 && i < path_count && selection().usable[i];
}

bool vector_math_fused_expf()
{
    const Selection& chosen = selection();
    return chosen.fused[index_of(chosen.active)];
}

void vector_tanh(const float* in, float* out, int count)
{
    if (count > 0)
        selection().kernels[index_of(selection().active)].tanh(in, out, count);
}

void vector_sigmoid(const float* in, float* out, int count)
{
    if (count > 0)
        selection().kernels[index_of(selection().active)].sigmoid(in, out, count);
}

void vector_silu(const float* in, float* out, int count)
{
    if (count > 0)
        selection().kernels[index_of(selection().active)].silu(in, out, count);
}

void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    if (units > 0)
        selection().kernels[index_of(selection().active)].lstm_cell(gates, cell, hidden, units);
}

void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units, VectorMathPath path)
{
    const Kernels& kernels = usable_kernels(path);
    if (units > 0)
        kernels.lstm_cell(gates, cell, hidden, units);
}

void vector_tanh_general(const float* in, float* out, int count, VectorMathPath path)
{
    const Kernels& kernels = usable_kernels(path);
    if (count > 0)
        kernels.tanh_general(in, out, count);
}

void vector_tanh(const float* in, float* out, int count, VectorMathPath path)
{
    const Kernels& kernels = usable_kernels(path);
    if (count > 0)
        kernels.tanh(in, out, count);
}

void vector_sigmoid(const float* in, float* out, int count, VectorMathPath path)
{
    const Kernels& kernels = usable_kernels(path);
    if (count > 0)
        kernels.sigmoid(in, out, count);
}

void vector_silu(const float* in, float* out, int count, VectorMathPath path)
{
    const Kernels& kernels = usable_kernels(path);
    if (count > 0)
        kernels.silu(in, out, count);
}

} // namespace ryk
