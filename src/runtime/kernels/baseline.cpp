// The baseline x86-64 level: SSE2 only. tanhf and expf on 4 floats, the operations of the AVX2 file
// without fused multiply-adds (expf's core as glibc's plain build computes it), and products over
// 4-float packets, each multiply-add rounded twice. Every result is within rounding of the FMA
// levels', never equal by design.
#include <emmintrin.h>

#include <cstdint>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::baseline {
namespace {

using Floats = __m128;
using Ints = __m128i;
using Lanes = __m128i; // all ones or all zeros per lane
constexpr int width = 4;
constexpr int tanh_group = 4; // vectors of tanh side by side (vector_maps.h)

ALWAYS_INLINE __m128 load_floats(const float* p)
{
    return _mm_loadu_ps(p);
}
ALWAYS_INLINE void store_floats(float* p, __m128 v)
{
    _mm_storeu_ps(p, v);
}

ALWAYS_INLINE __m128 f32(float v)
{
    return _mm_set1_ps(v);
}
ALWAYS_INLINE __m128i i32(int v)
{
    return _mm_set1_epi32(v);
}
ALWAYS_INLINE __m128 as_float(__m128i v)
{
    return _mm_castsi128_ps(v);
}
ALWAYS_INLINE __m128i as_int(__m128 v)
{
    return _mm_castps_si128(v);
}
ALWAYS_INLINE __m128i select(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
ALWAYS_INLINE __m128 select(__m128i mask, __m128 yes, __m128 no)
{
    return as_float(select(mask, as_int(yes), as_int(no)));
}
ALWAYS_INLINE __m128i less(__m128i a, int bound)
{
    return _mm_cmpgt_epi32(i32(bound), a);
}
ALWAYS_INLINE __m128i greater(__m128i a, int bound)
{
    return _mm_cmpgt_epi32(a, i32(bound));
}
ALWAYS_INLINE __m128i equal(__m128i a, int value)
{
    return _mm_cmpeq_epi32(a, i32(value));
}
ALWAYS_INLINE __m128i either(__m128i a, __m128i b)
{
    return _mm_or_si128(a, b);
}
ALWAYS_INLINE bool all_lanes(__m128i a)
{
    return _mm_movemask_epi8(a) == 0xffff;
}
ALWAYS_INLINE __m128i below(__m128 a, float bound)
{
    return as_int(_mm_cmplt_ps(a, f32(bound)));
}
ALWAYS_INLINE __m128i above(__m128 a, float bound)
{
    return as_int(_mm_cmpgt_ps(a, f32(bound)));
}
ALWAYS_INLINE __m128 add(__m128 a, __m128 b)
{
    return _mm_add_ps(a, b);
}
ALWAYS_INLINE __m128 sub(__m128 a, __m128 b)
{
    return _mm_sub_ps(a, b);
}
ALWAYS_INLINE __m128 mul(__m128 a, __m128 b)
{
    return _mm_mul_ps(a, b);
}
ALWAYS_INLINE __m128 div(__m128 a, __m128 b)
{
    return _mm_div_ps(a, b);
}
ALWAYS_INLINE __m128i cvtt(__m128 a)
{
    return _mm_cvttps_epi32(a);
}
ALWAYS_INLINE __m128 cvt(__m128i a)
{
    return _mm_cvtepi32_ps(a);
}
ALWAYS_INLINE __m128i and_i(__m128i a, __m128i b)
{
    return _mm_and_si128(a, b);
}
ALWAYS_INLINE __m128i xor_i(__m128i a, __m128i b)
{
    return _mm_xor_si128(a, b);
}
ALWAYS_INLINE __m128i sub_i(__m128i a, __m128i b)
{
    return _mm_sub_epi32(a, b);
}
ALWAYS_INLINE __m128i shift_left(__m128i a, int bits)
{
    return _mm_slli_epi32(a, bits);
}
ALWAYS_INLINE __m128i shift_right(__m128i a, int bits)
{
    return _mm_srli_epi32(a, bits);
}
// SSE2 shifts every lane by one count: four shifts, each lane taken from its own. A count read as
// unsigned above 31 gives 0, as AVX2's per-lane shift does.
ALWAYS_INLINE __m128i shift_right_lanes(__m128i a, __m128i bits)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi32(bits, zero);  // counts 0 and 1, each zero-extended to 64 bits
    const __m128i high = _mm_unpackhi_epi32(bits, zero); // counts 2 and 3
    const __m128i by0 = _mm_srl_epi32(a, low);
    const __m128i by1 = _mm_srl_epi32(a, _mm_unpackhi_epi64(low, low));
    const __m128i by2 = _mm_srl_epi32(a, high);
    const __m128i by3 = _mm_srl_epi32(a, _mm_unpackhi_epi64(high, high));
    const __m128i lane0 = _mm_setr_epi32(-1, 0, 0, 0), lane1 = _mm_setr_epi32(0, -1, 0, 0);
    const __m128i lane2 = _mm_setr_epi32(0, 0, -1, 0), lane3 = _mm_setr_epi32(0, 0, 0, -1);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(lane0, by0), _mm_and_si128(lane1, by1)),
                        _mm_or_si128(_mm_and_si128(lane2, by2), _mm_and_si128(lane3, by3)));
}
constexpr bool few_registers = true; // 16 vector registers
ALWAYS_INLINE __m128i keep(__m128i mask, __m128i v)
{
    return _mm_and_si128(mask, v);
}
ALWAYS_INLINE __m128i keep_unless(__m128i mask, __m128i v)
{
    return _mm_andnot_si128(mask, v);
}
ALWAYS_INLINE __m128 sub_unless(__m128i mask, __m128 a, __m128 b)
{
    return _mm_sub_ps(a, _mm_andnot_ps(as_float(mask), b)); // a - 0 is a, -0 included
}
// SSE2 has no pmaxsd and pminsd.
ALWAYS_INLINE __m128i max_i(__m128i a, __m128i b)
{
    return select(_mm_cmpgt_epi32(a, b), a, b);
}
ALWAYS_INLINE __m128i min_i(__m128i a, __m128i b)
{
    return select(_mm_cmpgt_epi32(a, b), b, a);
}
// Without SSE4.1's roundps: through the integers, which the common range of tanh never leaves.
ALWAYS_INLINE __m128 trunc(__m128 a)
{
    return _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
}
ALWAYS_INLINE __m128 add_exponent(__m128 y, __m128i exponent_bits)
{
    return as_float(_mm_add_epi32(as_int(y), exponent_bits));
}

// The double-precision core of e_expf.c for 2 lanes, as glibc's plain build computes it; the
// table is read one lane at a time (SSE2 has no gather).
ALWAYS_INLINE __m128 expf2_core(__m128 x)
{
    using namespace expf_const;
    const __m128d xd = _mm_cvtps_pd(x);
    const __m128d shift_v = _mm_set1_pd(shift);
    const __m128d z = _mm_mul_pd(_mm_set1_pd(invln2_scaled), xd);
    __m128d kd = _mm_add_pd(z, shift_v);
    const __m128i ki = _mm_castpd_si128(kd);
    kd = _mm_sub_pd(kd, shift_v);
    const __m128d r = _mm_sub_pd(z, kd);

    const auto k0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(ki));
    const auto k1 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ki, ki)));
    const __m128i entry = _mm_set_epi64x(static_cast<long long>(tab[k1 % 32]), static_cast<long long>(tab[k0 % 32]));
    const __m128d s = _mm_castsi128_pd(_mm_add_epi64(entry, _mm_slli_epi64(ki, 47)));

    const __m128d p = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(c0), r), _mm_set1_pd(c1));
    __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(c2), r), _mm_set1_pd(1.0));
    y = _mm_add_pd(_mm_mul_pd(p, _mm_mul_pd(r, r)), y);
    return _mm_cvtpd_ps(_mm_mul_pd(y, s));
}

template <bool Fused> ALWAYS_INLINE __m128 expf_cores(__m128 x)
{
    static_assert(!Fused, "the baseline level has no fused multiply-add");
    return _mm_movelh_ps(expf2_core(x), expf2_core(_mm_movehl_ps(x, x)));
}

#include "runtime/kernels/tanh_exp.h"

#include "runtime/kernels/vector_maps.h"

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"

#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

} // namespace

const Table table = {
    {map_tanh, map<sigmoid_vector<false>>, map<silu_vector<false>>, lstm_cell<false>, map<tanhf_vector>},
    false,
    row_products<F4, F4, F4>(Products{}),
    lstm_gates<F4>,
    lstm_head<F4>,
    {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
    columns<F4, F4>(),
    spectra<F4>()};

} // namespace ryk::kernels::baseline
