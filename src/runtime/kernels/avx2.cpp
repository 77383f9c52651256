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
// (as floats: the compiler otherwise tests each byte's sign of the mask first)
ALWAYS_INLINE __m256i select(__m256i mask, __m256i yes, __m256i no)
{
    return as_int(_mm256_blendv_ps(as_float(no), as_float(yes), as_float(mask)));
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
constexpr int tanh_group = 8; // vectors of tanh side by side (vector_maps.h)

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
constexpr bool few_registers = true; // 16 vector registers
// Lanes are masks of all ones here, so conditional values are plain ands: they run on any vector
// pipe, where a blend takes one of the two that also multiply.
ALWAYS_INLINE __m256i keep(__m256i mask, __m256i v)
{
    return _mm256_and_si256(mask, v);
}
ALWAYS_INLINE __m256i keep_unless(__m256i mask, __m256i v)
{
    return _mm256_andnot_si256(mask, v);
}
ALWAYS_INLINE __m256 sub_unless(__m256i mask, __m256 a, __m256 b)
{
    return _mm256_sub_ps(a, _mm256_andnot_ps(as_float(mask), b)); // a - 0 is a, -0 included
}
ALWAYS_INLINE __m256i max_i(__m256i a, __m256i b)
{
    return _mm256_max_epi32(a, b);
}
ALWAYS_INLINE __m256i min_i(__m256i a, __m256i b)
{
    return _mm256_min_epi32(a, b);
}
ALWAYS_INLINE __m256 trunc(__m256 a)
{
    return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// expf's table split into the low and high 32 bits of each entry, so that 8 lanes look an entry up
// with 32-bit permutes of registers: the 64-bit gathers cost far more on the cores that run this.
struct SplitTable {
    alignas(32) std::uint32_t low[32];
    alignas(32) std::uint32_t high[32];
};
constexpr SplitTable split_table()
{
    SplitTable t{};
    for (int i = 0; i < 32; ++i) {
        t.low[i] = static_cast<std::uint32_t>(expf_const::tab[i]);
        t.high[i] = static_cast<std::uint32_t>(expf_const::tab[i] >> 32);
    }
    return t;
}
constexpr SplitTable tab_halves = split_table();

// half[index % 32] per lane: a permute of each 8-entry row, then bits 3 and 4 of the index (moved to
// the sign, which blendv reads) pick the row.
ALWAYS_INLINE __m256i lookup32(const std::uint32_t* half, __m256i index, __m256 bit3, __m256 bit4)
{
    const __m256i* rows = reinterpret_cast<const __m256i*>(half);
    const auto row = [&](int r) {
        return _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(rows + r), index));
    };
    const __m256 first = _mm256_blendv_ps(row(0), row(1), bit3);
    const __m256 second = _mm256_blendv_ps(row(2), row(3), bit3);
    return _mm256_castps_si256(_mm256_blendv_ps(first, second, bit4));
}

// The double-precision part of e_expf.c up to the scale s, for 4 lanes; Fused mirrors the -mfma
// -mavx2 build, in which the compiler fused exactly these multiply-adds.
template <bool Fused> ALWAYS_INLINE void expf4_reduce(__m128 x, __m256i& ki, __m256d& r)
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
    ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift_v);
    r = Fused ? _mm256_fmsub_pd(inv, xd, kd) : _mm256_sub_pd(z, kd);
}

template <bool Fused> ALWAYS_INLINE __m128 expf4_finish(__m256d r, __m256i s_bits)
{
    using namespace expf_const;
    const __m256d s = _mm256_castsi256_pd(s_bits);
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

// The core over 8 lanes as two halves of 4 doubles, a and b. The table lookup and the exponent
// (ki << 47, which only touches an entry's high half) work on the 8 low words of ki at once, in the
// order a0 a1 b0 b1 | a2 a3 b2 b3 that one shuffle gives and two unpacks take apart again.
template <bool Fused> ALWAYS_INLINE __m256 expf_cores(__m256 x)
{
    __m256i ki_a, ki_b;
    __m256d r_a, r_b;
    expf4_reduce<Fused>(_mm256_castps256_ps128(x), ki_a, r_a);
    expf4_reduce<Fused>(_mm256_extractf128_ps(x, 1), ki_b, r_b);
    const __m256i ki = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(ki_a), _mm256_castsi256_ps(ki_b), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(ki, 28));
    const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(ki, 27));
    const __m256i low = lookup32(tab_halves.low, ki, bit3, bit4);
    const __m256i high = _mm256_add_epi32(lookup32(tab_halves.high, ki, bit3, bit4), _mm256_slli_epi32(ki, 15));
    return _mm256_set_m128(expf4_finish<Fused>(r_b, _mm256_unpackhi_epi32(low, high)),
                           expf4_finish<Fused>(r_a, _mm256_unpacklo_epi32(low, high)));
}

#include "runtime/kernels/tanh_exp.h"

#include "runtime/kernels/vector_maps.h"

// ---------------------------------------------------------------------------------------------
// Channel-mixing products.

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/packed_rows.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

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
                     columns<F8, F4>(),
                     spectra<F8>()};

} // namespace ryk::kernels::avx2
