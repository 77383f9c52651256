// AVX-512: the operations of the AVX2 file on 16 floats, the double part of expf as two halves of 8.
// Built with -mavx512f -mavx512vl -mavx2 -mfma and without contraction. Also the products: the row
// kernels over 16-, 8- and 4-float packets and the frame-packed kernels for 2 to 8 rows.

#include <immintrin.h>

#include <cstring>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::avx512 {
namespace {

ALWAYS_INLINE __m512 f32(float v)
{
    return _mm512_set1_ps(v);
}
ALWAYS_INLINE __m512i i32(int v)
{
    return _mm512_set1_epi32(v);
}
ALWAYS_INLINE __m512 as_float(__m512i v)
{
    return _mm512_castsi512_ps(v);
}
ALWAYS_INLINE __m512i as_int(__m512 v)
{
    return _mm512_castps_si512(v);
}
// A set bit takes yes; the intrinsic takes its second source for set bits, hence the swapped
// operands.
ALWAYS_INLINE __m512 select(__mmask16 mask, __m512 yes, __m512 no)
{
    return _mm512_mask_blend_ps(mask, no, yes);
}
ALWAYS_INLINE __m512i select(__mmask16 mask, __m512i yes, __m512i no)
{
    return _mm512_mask_blend_epi32(mask, no, yes);
}
ALWAYS_INLINE __mmask16 less(__m512i a, int bound)
{
    return _mm512_cmplt_epi32_mask(a, i32(bound));
}
ALWAYS_INLINE __mmask16 greater(__m512i a, int bound)
{
    return _mm512_cmpgt_epi32_mask(a, i32(bound));
}
ALWAYS_INLINE __mmask16 equal(__m512i a, int value)
{
    return _mm512_cmpeq_epi32_mask(a, i32(value));
}
// Integer addition on the float's bits: adding 1 << 23 to 1.0 (0x3f800000) gives 0x40000000, which
// is 2.0. This scales by a power of two only while the exponent field neither overflows nor runs
// out.
ALWAYS_INLINE __m512 add_exponent(__m512 y, __m512i exponent_bits)
{
    return as_float(_mm512_add_epi32(as_int(y), exponent_bits));
}
using Floats = __m512;
using Ints = __m512i;
using Lanes = __mmask16;

ALWAYS_INLINE __mmask16 either(__mmask16 a, __mmask16 b)
{
    return a | b;
}
ALWAYS_INLINE bool all_lanes(__mmask16 a)
{
    return a == 0xffff;
}
// The comparison is ordered, so a NaN lane is neither below nor above any bound.
ALWAYS_INLINE __mmask16 below(__m512 a, float bound)
{
    return _mm512_cmp_ps_mask(a, f32(bound), _CMP_LT_OQ);
}
ALWAYS_INLINE __mmask16 above(__m512 a, float bound)
{
    return _mm512_cmp_ps_mask(a, f32(bound), _CMP_GT_OQ);
}
ALWAYS_INLINE __m512 add(__m512 a, __m512 b)
{
    return _mm512_add_ps(a, b);
}
ALWAYS_INLINE __m512 sub(__m512 a, __m512 b)
{
    return _mm512_sub_ps(a, b);
}
ALWAYS_INLINE __m512 mul(__m512 a, __m512 b)
{
    return _mm512_mul_ps(a, b);
}
ALWAYS_INLINE __m512 div(__m512 a, __m512 b)
{
    return _mm512_div_ps(a, b);
}
// Truncates toward zero; NaN and values outside the int range become 0x80000000.
ALWAYS_INLINE __m512i cvtt(__m512 a)
{
    return _mm512_cvttps_epi32(a);
}
ALWAYS_INLINE __m512 cvt(__m512i a)
{
    return _mm512_cvtepi32_ps(a);
}
ALWAYS_INLINE __m512i and_i(__m512i a, __m512i b)
{
    return _mm512_and_si512(a, b);
}
ALWAYS_INLINE __m512i xor_i(__m512i a, __m512i b)
{
    return _mm512_xor_si512(a, b);
}
ALWAYS_INLINE __m512i sub_i(__m512i a, __m512i b)
{
    return _mm512_sub_epi32(a, b);
}
ALWAYS_INLINE __m512i shift_left(__m512i a, int bits)
{
    return _mm512_slli_epi32(a, bits);
}
ALWAYS_INLINE __m512i shift_right(__m512i a, int bits)
{
    return _mm512_srli_epi32(a, bits);
}
// Each lane has its own count, and a count of 32 or more gives 0.
ALWAYS_INLINE __m512i shift_right_lanes(__m512i a, __m512i bits)
{
    return _mm512_srlv_epi32(a, bits);
}
constexpr bool few_registers = false; // 32 vector registers
ALWAYS_INLINE __m512i keep(__mmask16 mask, __m512i v)
{
    return _mm512_maskz_mov_epi32(mask, v);
}
ALWAYS_INLINE __m512i keep_unless(__mmask16 mask, __m512i v)
{
    return _mm512_mask_mov_epi32(v, mask, _mm512_setzero_si512());
}
// Lanes set in mask return a unchanged. The complement is computed as an int, so it is cast back
// to 16 bits.
ALWAYS_INLINE __m512 sub_unless(__mmask16 mask, __m512 a, __m512 b)
{
    return _mm512_mask_sub_ps(a, static_cast<__mmask16>(~mask), a, b);
}
ALWAYS_INLINE __m512i max_i(__m512i a, __m512i b)
{
    return _mm512_max_epi32(a, b);
}
ALWAYS_INLINE __m512i min_i(__m512i a, __m512i b)
{
    return _mm512_min_epi32(a, b);
}
// The result stays a float, so unlike cvtt it has no int range limit.
ALWAYS_INLINE __m512 trunc(__m512 a)
{
    return _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// The double-precision core of e_expf.c for 8 lanes (see the AVX2 expf4_core); the table lookup is two two-register
// permutes.
template <bool Fused> ALWAYS_INLINE __m256 expf8_core(__m256 x)
{
    using namespace expf_const;
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d inv = _mm512_set1_pd(invln2_scaled);
    const __m512d shift_v = _mm512_set1_pd(shift);
    __m512d z = _mm512_setzero_pd();
    __m512d kd;
    // Adding shift and subtracting it again rounds inv * x to an integer k, which ki keeps in its
    // low bits. The fused form never computes the product on its own, so z serves only the other
    // branch.
    if constexpr (Fused) {
        kd = _mm512_fmadd_pd(inv, xd, shift_v);
    } else {
        z = _mm512_mul_pd(inv, xd);
        kd = _mm512_add_pd(z, shift_v);
    }
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift_v);
    // r is the part of inv * x left after rounding. The fused form subtracts kd from the unrounded
    // product, so the two forms can differ in their last bits.
    const __m512d r = Fused ? _mm512_fmsub_pd(inv, xd, kd) : _mm512_sub_pd(z, kd);

    // The 32 table entries fill four vectors of 8, read with aligned loads, so tab must be 64-byte
    // aligned.
    const __m512i* rows = reinterpret_cast<const __m512i*>(tab);
    // Each permute uses only the low four bits of ki, so it finds a candidate in entries 0 to 15
    // and another in 16 to 31; bit 4 then chooses. For ki = 21 the candidates are entries 5 and
    // 21, and since 21 & 16 is set, entry 21 wins.
    const __m512i low_half = _mm512_permutex2var_epi64(_mm512_load_si512(rows), ki, _mm512_load_si512(rows + 1));
    const __m512i high_half = _mm512_permutex2var_epi64(_mm512_load_si512(rows + 2), ki, _mm512_load_si512(rows + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i entry = _mm512_mask_blend_epi64(upper, low_half, high_half);
    // Bits 5 and up of ki land in the exponent field: 32 << 47 is 1 << 52, one exponent step, so
    // raising k by 32 doubles s.
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(entry, _mm512_slli_epi64(ki, 47)));

    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y;
    // Both forms evaluate (c0 * r + c1) * r2 + (c2 * r + 1). The grouping decides the rounding, so
    // rearranging it would change result bits.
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

template <bool Fused> ALWAYS_INLINE __m512 expf_cores(__m512 x)
{
    const __m256 low = expf8_core<Fused>(_mm512_castps512_ps256(x));
    // The upper half is moved as four doubles because the extract and insert of eight floats need
    // AVX512DQ, which the build flags do not enable. The cast that widens low leaves its upper
    // half undefined until the insert fills it.
    const __m256 high = expf8_core<Fused>(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

#include "runtime/kernels/tanh_exp.h"

// N vectors side by side, the last of which holds only the lanes of `last` (the others are loaded as a
// value of the common range and not stored): every lane is independent.
template <int N> ALWAYS_INLINE void tanhf16_vectors(const float* in, float* out, __mmask16 last)
{
    __m512 x[N], y[N];
    RYK_EACH x[j] = _mm512_mask_loadu_ps(f32(0.5f), j + 1 < N ? __mmask16(0xffff) : last, in + 16 * j);
    tanhf_group<N>(x, y);
    RYK_EACH _mm512_mask_storeu_ps(out + 16 * j, j + 1 < N ? __mmask16(0xffff) : last, y[j]);
}

// A group of `size` vectors (1 to N).
template <int N> ALWAYS_INLINE void tanhf16_group(const float* in, float* out, int size, __mmask16 last)
{
    if constexpr (N > 1)
        if (size < N)
            return tanhf16_group<N - 1>(in, out, size, last);
    tanhf16_vectors<N>(in, out, last);
}

// Groups of at most eight vectors, as even as their count allows (eight and one would leave the one a
// lone chain of dependent operations), the last vector masked when it is partial. Eight chains in flight
// run 2-5% faster than five on a Zen 5 core; twelve no faster than eight.
void map_tanh(const float* in, float* out, int count)
{
    constexpr int most = 8;
    int vectors = (count + 15) / 16;
    int groups = (vectors + most - 1) / most;
    for (; groups > 0; --groups) {
        const int size = (vectors + groups - 1) / groups;
        const int rest = count - 16 * (size - 1);
        tanhf16_group<most>(in, out, size, rest >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << rest) - 1));
        in += 16 * size;
        out += 16 * size;
        count -= 16 * size;
        vectors -= size;
    }
}

// Whole vectors, then the rest through masked loads and stores: every lane is independent.
template <__m512 (*F)(__m512)> void map(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(out + i, F(_mm512_loadu_ps(in + i)));
    if (i < count) {
        const auto rest = static_cast<__mmask16>((1u << (count - i)) - 1);
        // Unused lanes enter F as zero and their results are dropped, so out keeps its contents
        // past count.
        _mm512_mask_storeu_ps(out + i, rest, F(_mm512_maskz_loadu_ps(rest, in + i)));
    }
}

// Sixteen units at a time, the last ones through masked loads and stores. The four gate functions
// are independent chains in one stretch of code, so the core overlaps them. Whole chunks use plain
// loads and stores: the next step reads this step's state back at once, and a masked store would
// hold up that read.
template <bool Whole> ALWAYS_INLINE __m512 load_units(const float* p, __mmask16 lanes)
{
    // Whole is a template constant, so the choice costs nothing at run time; lanes is ignored when
    // it is true.
    return Whole ? _mm512_loadu_ps(p) : _mm512_mask_loadu_ps(f32(0.5f), lanes, p);
}

template <bool Whole> ALWAYS_INLINE void store_units(float* p, __mmask16 lanes, __m512 v)
{
    if (Whole)
        _mm512_storeu_ps(p, v);
    else
        _mm512_mask_storeu_ps(p, lanes, v);
}

template <bool Fused, bool Whole, int N>
ALWAYS_INLINE void lstm_cell_chunks(const float* gates, float* cell, float* hidden, int units, __mmask16 lanes)
{
    // The output gate's sigmoid with the others for two chunks, after tanh(c) for one (as in
    // vector_maps.h: whichever is faster, measured on a Zen 5 core); for one, tanh(g), the longest
    // chain before the cell update, is also issued first.
    constexpr bool late_output = N != 2;
    __m512 i[N], f[N], g[N], o[N], c[N];
    RYK_EACH g[j] = load_units<Whole>(gates + 2 * units + 16 * j, lanes);
    if constexpr (late_output)
        tanhf_group<N>(g, g);
    RYK_EACH i[j] = sigmoid_vector<Fused>(load_units<Whole>(gates + 16 * j, lanes));
    RYK_EACH f[j] = sigmoid_vector<Fused>(load_units<Whole>(gates + units + 16 * j, lanes));
    if constexpr (!late_output) {
        RYK_EACH o[j] = sigmoid_vector<Fused>(load_units<Whole>(gates + 3 * units + 16 * j, lanes));
        tanhf_group<N>(g, g);
    }
    RYK_EACH c[j] =
        _mm512_add_ps(_mm512_mul_ps(i[j], g[j]), _mm512_mul_ps(f[j], load_units<Whole>(cell + 16 * j, lanes)));
    RYK_EACH store_units<Whole>(cell + 16 * j, lanes, c[j]);
    tanhf_group<N>(c, c);
    if constexpr (late_output)
        RYK_EACH o[j] = sigmoid_vector<Fused>(load_units<Whole>(gates + 3 * units + 16 * j, lanes));
    RYK_EACH store_units<Whole>(hidden + 16 * j, lanes, _mm512_mul_ps(o[j], c[j]));
}

template <bool Fused> void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    int k = 0;
    for (; k + 32 <= units; k += 32)
        lstm_cell_chunks<Fused, true, 2>(gates + k, cell + k, hidden + k, units, 0xffff);
    for (; k + 16 <= units; k += 16)
        lstm_cell_chunks<Fused, true, 1>(gates + k, cell + k, hidden + k, units, 0xffff);
    if (k < units)
        lstm_cell_chunks<Fused, false, 1>(gates + k, cell + k, hidden + k, units,
                                          static_cast<__mmask16>((1u << (units - k)) - 1));
}

// ---------------------------------------------------------------------------------------------
// Channel-mixing products.

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

#include "runtime/kernels/packed_rows.h"

// The list of packed_rows is indexed by row count, with null for 0 and 1. The last template
// argument is the row count rounded up to 2, 4 or 8, so 3 rows take 4 lanes per frame and 5 to 7
// rows take 8; a 16-lane vector thus holds 8, 4 or 2 frames.
constexpr Products packed_products = {0,
                                      0,
                                      0,
                                      {},
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      {},
                                      {nullptr, nullptr, packed_rows<F16, 2, 2>, packed_rows<F16, 3, 4>,
                                       packed_rows<F16, 4, 4>, packed_rows<F16, 5, 8>, packed_rows<F16, 6, 8>,
                                       packed_rows<F16, 7, 8>, packed_rows<F16, 8, 8>},
                                      {}};

// The gating block's tanh and sigmoid, fused into the products of 2c rows: with two packets (c = 16)
// the first holds the signal and the second the gate; with one (c = 8) its halves do, and two
// frames' halves are paired in one vector for the functions.
struct GateActivation {
    static constexpr bool active = true;
    static constexpr bool gates = true;
    template <int N> static ALWAYS_INLINE void activate(__m512 (&signal)[N], __m512 (&gate)[N])
    {
        TanhActivation::apply<N>(signal);
        for (int j = 0; j < N; ++j)
            gate[j] = sigmoid_vector<true>(gate[j]);
    }
    template <int G, int R> static ALWAYS_INLINE void gate(__m512 (&values)[G * R], const MixCall& call, int t)
    {
        static_assert(R == 1 || R == 2, "one or two packets");
        if constexpr (R == 2) {
            __m512 signal[G], gate[G];
            for (int g = 0; g < G; ++g) {
                signal[g] = values[2 * g];
                gate[g] = values[2 * g + 1];
            }
            activate<G>(signal, gate);
            for (int g = 0; g < G; ++g)
                _mm512_storeu_ps(call.out + (t + g) * call.out_stride, _mm512_mul_ps(signal[g], gate[g]));
        } else {
            constexpr int pairs = (G + 1) / 2;
            __m512 signal[pairs], gate[pairs];
            for (int j = 0; j < pairs; ++j) {
                const __m512 a = values[2 * j];
                const __m512 b = 2 * j + 1 < G ? values[2 * j + 1] : a;
                signal[j] = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0));
                gate[j] = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2));
            }
            activate<pairs>(signal, gate);
            for (int j = 0; j < pairs; ++j) {
                const __m512 product = _mm512_mul_ps(signal[j], gate[j]);
                _mm256_storeu_ps(call.out + (t + 2 * j) * call.out_stride, _mm512_castps512_ps256(product));
                if (2 * j + 1 < G)
                    _mm256_storeu_ps(call.out + (t + 2 * j + 1) * call.out_stride,
                                     _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(product), 1)));
            }
        }
    }
};

// The frame-packed kernels whose every lane is a stored value, also with tanh fused; the gating
// kernels.
constexpr Products with_tanh_packed(Products p)
{
    p.gate_rows[0] = row_kernel<F16, 1, false, false, GateActivation>;
    p.gate_rows[1] = row_kernel<F16, 2, false, false, GateActivation>;
    p.tanh_packed[2] = packed_rows<F16, 2, 2, TanhActivation>;
    p.tanh_packed[4] = packed_rows<F16, 4, 4, TanhActivation>;
    p.tanh_packed[8] = packed_rows<F16, 8, 8, TanhActivation>;
    return p;
}

} // namespace

const Table table = {{map_tanh, map<sigmoid_vector<true>>, map<silu_vector<true>>, lstm_cell<true>, map<tanhf_vector>},
                     true,
                     with_tanh_packed(row_products<F16, F8, F4, false, TanhActivation>(packed_products)),
                     lstm_gates<F16>,
                     lstm_head<F16>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<F16, F4>(),
                     spectra<F16>()};

} // namespace ryk::kernels::avx512
