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
constexpr int width = 8;

ALWAYS_INLINE __m256 load_floats(const float* p)
{
    return _mm256_loadu_ps(p);
}
ALWAYS_INLINE void store_floats(float* p, __m256 v)
{
    _mm256_storeu_ps(p, v);
}

ALWAYS_INLINE __m256i either(__m256i a, __m256i b)
{
    return _mm256_or_si256(a, b);
}
ALWAYS_INLINE __m256i both(__m256i a, __m256i b)
{
    return _mm256_and_si256(a, b);
}
ALWAYS_INLINE bool all_lanes(__m256i a)
{
    return _mm256_movemask_epi8(a) == -1;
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

#include "runtime/kernels/vector_maps.h"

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
    nullptr, {},      {nullptr, nullptr, packed_rows<F8, 2, 2>, packed_rows<F8, 3, 4>, packed_rows<F8, 4, 4>},
    {}};

} // namespace

const Table table = {{map_tanh, map<sigmoid_vector<true>>, map<silu_vector<true>>, lstm_cell<true>, map<tanhf_vector>},
                     true,
                     row_products<F8, F4, F4, true>(packed_products),
                     lstm_gates<F8>,
                     lstm_head<F8>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<F8, F4>()};

} // namespace ryk::kernels::avx2
