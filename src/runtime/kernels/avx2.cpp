// AVX2 and FMA: tanhf and expf on 8 floats, the double-precision part of expf as two halves of 4,
// repeating glibc 2.36's x86_64 code operation for operation (each branch turned into a blend), so
// every lane gets the bits the scalar call returns. Built with -mavx2 -mfma and without contraction:
// the only fused multiply-adds are the explicit ones that mirror glibc's FMA build of expf (and
// those of the products' row kernels, over 8- and 4-float packets).

#include <immintrin.h>

#include <cstring>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::avx2 {
namespace {

ALWAYS_INLINE __m256 f32(float v)
{
    return _mm256_set1_ps(v);
}
ALWAYS_INLINE __m256i i32(int v)
{
    return _mm256_set1_epi32(v);
}
ALWAYS_INLINE __m256 as_float(__m256i v)
{
    return _mm256_castsi256_ps(v);
}
ALWAYS_INLINE __m256i as_int(__m256 v)
{
    return _mm256_castps_si256(v);
}
// mask ? yes : no, per lane; mask lanes are all ones or all zeros.
ALWAYS_INLINE __m256 select(__m256i mask, __m256 yes, __m256 no)
{
    return _mm256_blendv_ps(no, yes, as_float(mask));
}
ALWAYS_INLINE __m256i select(__m256i mask, __m256i yes, __m256i no)
{
    return _mm256_blendv_epi8(no, yes, mask);
}
ALWAYS_INLINE __m256i less(__m256i a, int bound)
{
    return _mm256_cmpgt_epi32(i32(bound), a);
}
ALWAYS_INLINE __m256i greater(__m256i a, int bound)
{
    return _mm256_cmpgt_epi32(a, i32(bound));
}
ALWAYS_INLINE __m256i equal(__m256i a, int value)
{
    return _mm256_cmpeq_epi32(a, i32(value));
}
ALWAYS_INLINE __m256 add_exponent(__m256 y, __m256i exponent_bits)
{
    return as_float(_mm256_add_epi32(as_int(y), exponent_bits));
}

using Floats = __m256;
using Ints = __m256i;
using Lanes = __m256i; // all ones or all zeros per lane

ALWAYS_INLINE __m256i either(__m256i a, __m256i b)
{
    return _mm256_or_si256(a, b);
}
ALWAYS_INLINE __m256i below(__m256 a, float bound)
{
    return _mm256_castps_si256(_mm256_cmp_ps(a, f32(bound), _CMP_LT_OQ));
}
ALWAYS_INLINE __m256i above(__m256 a, float bound)
{
    return _mm256_castps_si256(_mm256_cmp_ps(a, f32(bound), _CMP_GT_OQ));
}
ALWAYS_INLINE __m256 add(__m256 a, __m256 b)
{
    return _mm256_add_ps(a, b);
}
ALWAYS_INLINE __m256 sub(__m256 a, __m256 b)
{
    return _mm256_sub_ps(a, b);
}
ALWAYS_INLINE __m256 mul(__m256 a, __m256 b)
{
    return _mm256_mul_ps(a, b);
}
ALWAYS_INLINE __m256 div(__m256 a, __m256 b)
{
    return _mm256_div_ps(a, b);
}
ALWAYS_INLINE __m256i cvtt(__m256 a)
{
    return _mm256_cvttps_epi32(a);
}
ALWAYS_INLINE __m256 cvt(__m256i a)
{
    return _mm256_cvtepi32_ps(a);
}
ALWAYS_INLINE __m256i and_i(__m256i a, __m256i b)
{
    return _mm256_and_si256(a, b);
}
ALWAYS_INLINE __m256i xor_i(__m256i a, __m256i b)
{
    return _mm256_xor_si256(a, b);
}
ALWAYS_INLINE __m256i sub_i(__m256i a, __m256i b)
{
    return _mm256_sub_epi32(a, b);
}
ALWAYS_INLINE __m256i shift_left(__m256i a, int bits)
{
    return _mm256_slli_epi32(a, bits);
}
ALWAYS_INLINE __m256i shift_right(__m256i a, int bits)
{
    return _mm256_srli_epi32(a, bits);
}
ALWAYS_INLINE __m256i shift_right_lanes(__m256i a, __m256i bits)
{
    return _mm256_srlv_epi32(a, bits);
}

// The double-precision core of e_expf.c for 4 lanes; Fused mirrors the -mfma -mavx2 build, in which
// the compiler fused exactly these multiply-adds.
template <bool Fused> ALWAYS_INLINE __m128 expf4_core(__m128 x)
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
    const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(tab), index, 8);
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

template <bool Fused> ALWAYS_INLINE __m256 expf_cores(__m256 x)
{
    return _mm256_set_m128(expf4_core<Fused>(_mm256_extractf128_ps(x, 1)),
                           expf4_core<Fused>(_mm256_castps256_ps128(x)));
}

#include "runtime/kernels/tanh_exp.h"

// tanhf over the common ranges, N vectors side by side: see the AVX-512 tanhf16_common_range,
// whose operations these are.
template <int N> ALWAYS_INLINE TanhRange tanh_range(const __m256* x)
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

template <int N, TanhRange R> ALWAYS_INLINE void tanhf8_common_range(const __m256* x, __m256* out)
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
        e[j] = _mm256_mul_ps(
            hxs[j], _mm256_div_ps(_mm256_sub_ps(r1[j], tt), _mm256_sub_ps(f32(6.0f), _mm256_mul_ps(xr[j], tt))));
    }

    __m256 y[N];
    RYK_EACH
    {
        const __m256 ek = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(xr[j], _mm256_sub_ps(e[j], c[j])), c[j]), hxs[j]);
        const __m256 ek_minus_x = _mm256_sub_ps(ek, xr[j]);
        const __m256i t = select(below[j], i32(0x3f800000),
                                 _mm256_sub_epi32(i32(0x3f800000), _mm256_srlv_epi32(i32(0x1000000), k[j])));
        const __m256i k_exponent = _mm256_slli_epi32(k[j], 23);
        y[j] = add_exponent(_mm256_sub_ps(as_float(t), ek_minus_x), k_exponent);
        y[j] = _mm256_sub_ps(y[j], as_float(_mm256_and_si256(below[j], as_int(one)))); // y - 0 is y
        if constexpr (Driven) {
            const __m256 two_to_minus_k = as_float(_mm256_slli_epi32(_mm256_sub_epi32(i32(0x7f), k[j]), 23));
            const __m256 if_k_from_23 =
                add_exponent(_mm256_add_ps(_mm256_sub_ps(xr[j], _mm256_add_ps(ek, two_to_minus_k)), one), k_exponent);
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

template <int N> ALWAYS_INLINE void tanhf8_group(const __m256* x, __m256* out)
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
        RYK_EACH out[j] = tanhf_vector(x[j]);
        break;
    }
}

// Groups of four vectors, then single vectors, then the rest through a vector padded with a value
// of the common range: every lane is independent.
void map_tanh(const float* in, float* out, int count)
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
        const auto bytes = static_cast<size_t>(count - i) * sizeof(float);
        memcpy(lanes, in + i, bytes);
        __m256 x = _mm256_load_ps(lanes), y;
        tanhf8_group<1>(&x, &y);
        _mm256_store_ps(lanes, y);
        memcpy(out + i, lanes, bytes);
    }
}

// Whole vectors (two at a time, for more independent work in flight), then the rest through a
// zero-padded vector: every lane is independent.
template <__m256 (*F)(__m256)> void map(const float* in, float* out, int count)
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
        const auto bytes = static_cast<size_t>(count - i) * sizeof(float);
        memcpy(lanes, in + i, bytes);
        _mm256_store_ps(lanes, F(_mm256_load_ps(lanes)));
        memcpy(out + i, lanes, bytes);
    }
}

// Eight units at a time: the four gate functions are independent chains in one stretch of code, so
// the core overlaps them. Whole chunks load and store in place (the next step reads this step's
// state back at once); the last units go through vectors padded with a value of tanhf's common range.
template <bool Fused> ALWAYS_INLINE void lstm_cell_chunk(const float* gates, int units, float* cell, float* hidden)
{
    const __m256 i = sigmoid_vector<Fused>(_mm256_loadu_ps(gates));
    const __m256 f = sigmoid_vector<Fused>(_mm256_loadu_ps(gates + units));
    __m256 g = _mm256_loadu_ps(gates + 2 * units);
    tanhf8_group<1>(&g, &g);
    const __m256 o = sigmoid_vector<Fused>(_mm256_loadu_ps(gates + 3 * units));
    const __m256 c = _mm256_add_ps(_mm256_mul_ps(i, g), _mm256_mul_ps(f, _mm256_loadu_ps(cell)));
    _mm256_storeu_ps(cell, c);
    __m256 tanh_c;
    tanhf8_group<1>(&c, &tanh_c);
    _mm256_storeu_ps(hidden, _mm256_mul_ps(o, tanh_c));
}

template <bool Fused> void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    int k = 0;
    for (; k + 8 <= units; k += 8)
        lstm_cell_chunk<Fused>(gates + k, units, cell + k, hidden + k);
    if (k == units)
        return;
    const auto bytes = static_cast<size_t>(units - k) * sizeof(float);
    alignas(32) float lanes[6][8];
    for (float* lane = &lanes[0][0]; lane != &lanes[0][0] + 6 * 8; ++lane)
        *lane = 0.5f;
    for (int gate = 0; gate < 4; ++gate)
        memcpy(lanes[gate], gates + gate * units + k, bytes);
    memcpy(lanes[4], cell + k, bytes);
    lstm_cell_chunk<Fused>(lanes[0], 8, lanes[4], lanes[5]);
    memcpy(cell + k, lanes[4], bytes);
    memcpy(hidden + k, lanes[5], bytes);
}

// ---------------------------------------------------------------------------------------------
// Channel-mixing products.

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/packed_rows.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"

// Frame-packed only up to four rows: five to eight fill one 8-lane vector per frame, as the row
// kernels do.
constexpr Products packed_products = {
    0,       0,       0,
    {},      nullptr, nullptr,
    nullptr, {},      {nullptr, nullptr, packed_rows<F8, 2, 2>, packed_rows<F8, 3, 4>, packed_rows<F8, 4, 4>}};

} // namespace

const Table table = {{map_tanh, map<sigmoid_vector<true>>, map<silu_vector<true>>, lstm_cell<true>, map<tanhf_vector>},
                     true,
                     row_products<F8, F4, F4>(packed_products),
                     lstm_gates<F8>,
                     lstm_head<F8>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<F8, F4>()};

} // namespace ryk::kernels::avx2
