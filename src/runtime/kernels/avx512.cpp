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
ALWAYS_INLINE __mmask16 both(__mmask16 a, __mmask16 b)
{
    return static_cast<__mmask16>(a & b);
}
ALWAYS_INLINE bool all_lanes(__mmask16 a)
{
    return a == 0xffff;
}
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
ALWAYS_INLINE __m512i shift_right_lanes(__m512i a, __m512i bits)
{
    return _mm512_srlv_epi32(a, bits);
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
    if constexpr (Fused) {
        kd = _mm512_fmadd_pd(inv, xd, shift_v);
    } else {
        z = _mm512_mul_pd(inv, xd);
        kd = _mm512_add_pd(z, shift_v);
    }
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift_v);
    const __m512d r = Fused ? _mm512_fmsub_pd(inv, xd, kd) : _mm512_sub_pd(z, kd);

    const __m512i* rows = reinterpret_cast<const __m512i*>(tab);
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

template <bool Fused> ALWAYS_INLINE __m512 expf_cores(__m512 x)
{
    const __m256 low = expf8_core<Fused>(_mm512_castps512_ps256(x));
    const __m256 high = expf8_core<Fused>(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

#include "runtime/kernels/tanh_exp.h"

// Groups of four vectors, then single vectors, then the rest through masked loads and stores
// (the unused lanes hold a value of the common range): every lane is independent.
template <int N> ALWAYS_INLINE void tanhf16_vectors(const float* in, float* out)
{
    __m512 x[N], y[N];
    RYK_EACH x[j] = _mm512_loadu_ps(in + 16 * j);
    tanhf_group<N>(x, y);
    RYK_EACH _mm512_storeu_ps(out + 16 * j, y[j]);
}

void map_tanh(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 16 * 5 <= count; i += 16 * 5)
        tanhf16_vectors<5>(in + i, out + i);
    for (; i + 16 * 4 <= count; i += 16 * 4)
        tanhf16_vectors<4>(in + i, out + i);
    for (; i + 16 <= count; i += 16) {
        __m512 x = _mm512_loadu_ps(in + i), y;
        tanhf_group<1>(&x, &y);
        _mm512_storeu_ps(out + i, y);
    }
    if (i < count) {
        const auto rest = static_cast<__mmask16>((1u << (count - i)) - 1);
        __m512 x = _mm512_mask_loadu_ps(f32(0.5f), rest, in + i), y;
        tanhf_group<1>(&x, &y);
        _mm512_mask_storeu_ps(out + i, rest, y);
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
        _mm512_mask_storeu_ps(out + i, rest, F(_mm512_maskz_loadu_ps(rest, in + i)));
    }
}

// Sixteen units at a time, the last ones through masked loads and stores. The four gate functions
// are independent chains in one stretch of code, so the core overlaps them. Whole chunks use plain
// loads and stores: the next step reads this step's state back at once, and a masked store would
// hold up that read.
template <bool Whole> ALWAYS_INLINE __m512 load_units(const float* p, __mmask16 lanes)
{
    return Whole ? _mm512_loadu_ps(p) : _mm512_mask_loadu_ps(f32(0.5f), lanes, p);
}

template <bool Whole> ALWAYS_INLINE void store_units(float* p, __mmask16 lanes, __m512 v)
{
    if (Whole)
        _mm512_storeu_ps(p, v);
    else
        _mm512_mask_storeu_ps(p, lanes, v);
}

template <bool Fused, bool Whole>
ALWAYS_INLINE void lstm_cell_chunk(const float* gates, float* cell, float* hidden, int units, __mmask16 lanes)
{
    const __m512 i = sigmoid_vector<Fused>(load_units<Whole>(gates, lanes));
    const __m512 f = sigmoid_vector<Fused>(load_units<Whole>(gates + units, lanes));
    __m512 g = load_units<Whole>(gates + 2 * units, lanes);
    const __m512 o = sigmoid_vector<Fused>(load_units<Whole>(gates + 3 * units, lanes));
    tanhf_group<1>(&g, &g);
    __m512 c = _mm512_add_ps(_mm512_mul_ps(i, g), _mm512_mul_ps(f, load_units<Whole>(cell, lanes)));
    store_units<Whole>(cell, lanes, c);
    tanhf_group<1>(&c, &c);
    store_units<Whole>(hidden, lanes, _mm512_mul_ps(o, c));
}

template <bool Fused> void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    int k = 0;
    for (; k + 16 <= units; k += 16)
        lstm_cell_chunk<Fused, true>(gates + k, cell + k, hidden + k, units, 0xffff);
    if (k < units)
        lstm_cell_chunk<Fused, false>(gates + k, cell + k, hidden + k, units,
                                      static_cast<__mmask16>((1u << (units - k)) - 1));
}

// ---------------------------------------------------------------------------------------------
// Channel-mixing products.

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"

// A lane index as a type, for code unrolled over it.
template <int J> struct Lane {
    static constexpr int value = J;
};

// Frame-packed kernels for 2 to 8 output rows: one 16-lane vector holds 16 / S consecutive frames,
// frame f's M rows in lanes f * S .. f * S + M - 1 (S = M for 8, 4 and 2 rows; 8 for 5 to 7; 4 for
// 3; the lanes beyond M in a slot compute values that are never stored). Each multiply-add then does
// up to 16 useful products instead of M; each inner index needs one permute to spread the inputs of
// those frames over their slots (packed_term). Used when the output (and addend) columns are
// contiguous and, except for four rows, each term's frames span at most one vector:
// (16 / S - 1) * stride + inner <= 16 (measured: wider spans gain nothing over the row kernels
// there). The arithmetic per value is that of row_kernel.
template <int M, int S> __m512 replicate(const float* values) // the M values in every slot, zero beyond them
{
    if constexpr (S == 8) {
        const __m256 slot = M == 8 ? _mm256_loadu_ps(values) : _mm256_maskz_loadu_ps((1u << M) - 1u, values);
        return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(slot)));
    } else if constexpr (S == 4) {
        return _mm512_broadcast_f32x4(M == 4 ? _mm_loadu_ps(values) : _mm_maskz_loadu_ps((1u << M) - 1u, values));
    } else {
        double pair;
        memcpy(&pair, values, sizeof pair);
        return _mm512_castpd_ps(_mm512_set1_pd(pair));
    }
}

// Lane i of the slotted layout <-> lane i of M-row columns packed without gaps.
template <int M, int S> ALWAYS_INLINE __m512i compact_lanes() // slotted -> gapless: gapless lane j takes slotted lane
{
    alignas(64) static constexpr int index[16] = {
        (0 / M) * S + 0 % M,   (1 / M) * S + 1 % M,   (2 / M) * S + 2 % M,   (3 / M) * S + 3 % M,
        (4 / M) * S + 4 % M,   (5 / M) * S + 5 % M,   (6 / M) * S + 6 % M,   (7 / M) * S + 7 % M,
        (8 / M) * S + 8 % M,   (9 / M) * S + 9 % M,   (10 / M) * S + 10 % M, (11 / M) * S + 11 % M,
        (12 / M) * S + 12 % M, (13 / M) * S + 13 % M, (14 / M) * S + 14 % M, (15 / M) * S + 15 % M};
    return _mm512_and_si512(_mm512_load_si512(index), _mm512_set1_epi32(15));
}
template <int M, int S> ALWAYS_INLINE __m512i slotted_lanes() // gapless -> slotted: slotted lane i takes gapless lane
{
    alignas(64) static constexpr int index[16] = {
        (0 / S) * M + 0 % S,   (1 / S) * M + 1 % S,   (2 / S) * M + 2 % S,   (3 / S) * M + 3 % S,
        (4 / S) * M + 4 % S,   (5 / S) * M + 5 % S,   (6 / S) * M + 6 % S,   (7 / S) * M + 7 % S,
        (8 / S) * M + 8 % S,   (9 / S) * M + 9 % S,   (10 / S) * M + 10 % S, (11 / S) * M + 11 % S,
        (12 / S) * M + 12 % S, (13 / S) * M + 13 % S, (14 / S) * M + 14 % S, (15 / S) * M + 15 % S};
    return _mm512_and_si512(_mm512_load_si512(index), _mm512_set1_epi32(15));
}

// Two rows per slot: the frames of one vector come from one masked load, each inner index picks
// its values out of it with one permute. K > 0 fixes the inner length so the loop unrolls.
template <int M, int S, int G, int K>
ALWAYS_INLINE void packed_term_span(const ProductTerm& term, int t, __m512 (&acc)[G])
{
    constexpr int F = 16 / S;
    const __m512i frame_of_lane = S == 8   ? _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
                                  : S == 4 ? _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0)
                                           : _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const int inner = K > 0 ? K : term.inner;
    const int stride = static_cast<int>(term.stride);
    const auto span_mask = static_cast<__mmask16>((1u << ((F - 1) * stride + inner)) - 1u);
    __m512 x[G];
    for (int g = 0; g < G; ++g)
        x[g] = _mm512_maskz_loadu_ps(span_mask, term.input + static_cast<std::ptrdiff_t>(t + g * F) * stride);
    const __m512i lane_base = _mm512_mullo_epi32(frame_of_lane, _mm512_set1_epi32(stride));
    const float* w = term.weight;
    for (int c = 0; c < inner; ++c, w += M) {
        const __m512 wv = replicate<M, S>(w);
        const __m512i index = _mm512_add_epi32(lane_base, _mm512_set1_epi32(c));
        for (int g = 0; g < G; ++g)
            acc[g] = _mm512_fmadd_ps(wv, _mm512_permutexvar_ps(index, x[g]), acc[g]);
    }
}

// Wider slots: 128-bit chunk q of a vector holds four consecutive inputs of the frame that owns
// the chunk (chunks 0-1 and 2-3 with 8-row slots, chunk q with 4-row slots), loaded as broadcasts
// merged under masks; each inner index then picks its value within every chunk with an in-lane
// permute, which costs half a cross-lane one. Any stride. `valid` (< 4 only for the last group)
// is how many of the four inputs exist; the others are never read.
template <int S> ALWAYS_INLINE __m512 frame_chunks(const float* x, std::ptrdiff_t stride, int valid)
{
    const auto part = [valid](const float* from) {
        return valid == 4 ? _mm_loadu_ps(from) : _mm_maskz_loadu_ps(static_cast<__mmask8>((1u << valid) - 1u), from);
    };
    if constexpr (S == 8) {
        if (valid == 1)
            return _mm512_mask_broadcastss_ps(_mm512_set1_ps(x[0]), 0xFF00, _mm_load_ss(x + stride));
        return _mm512_mask_broadcast_f32x4(_mm512_broadcast_f32x4(part(x)), 0xFF00, part(x + stride));
    } else {
        if (valid == 1) {
            __m512 v = _mm512_set1_ps(x[0]);
            v = _mm512_mask_broadcastss_ps(v, 0x00F0, _mm_load_ss(x + stride));
            v = _mm512_mask_broadcastss_ps(v, 0x0F00, _mm_load_ss(x + 2 * stride));
            return _mm512_mask_broadcastss_ps(v, 0xF000, _mm_load_ss(x + 3 * stride));
        }
        if (valid == 4 && stride == 4) // the four frames' chunks lie side by side
            return _mm512_loadu_ps(x);
        __m512 v = _mm512_broadcast_f32x4(part(x));
        v = _mm512_mask_broadcast_f32x4(v, 0x00F0, part(x + stride));
        v = _mm512_mask_broadcast_f32x4(v, 0x0F00, part(x + 2 * stride));
        return _mm512_mask_broadcast_f32x4(v, 0xF000, part(x + 3 * stride));
    }
}

template <int J> ALWAYS_INLINE __m512 pick(__m512 chunks)
{
    return _mm512_permute_ps(chunks, J * 0x55);
}

template <int M, int S, int G>
ALWAYS_INLINE void packed_chunk_products(const __m512 (&x)[G], const float* w, int valid, __m512 (&acc)[G]);

// Inner indices c .. c + valid - 1 for G vectors of frames.
template <int M, int S, int G>
ALWAYS_INLINE void packed_inner_group(const ProductTerm& term, int t, int c, int valid, __m512 (&acc)[G])
{
    constexpr int F = 16 / S;
    __m512 x[G];
    for (int g = 0; g < G; ++g)
        x[g] =
            frame_chunks<S>(term.input + static_cast<std::ptrdiff_t>(t + g * F) * term.stride + c, term.stride, valid);
    packed_chunk_products<M, S, G>(x, term.weight + c * M, valid, acc);
}

// Eight inputs per frame, frames side by side (two frames are one vector): the chunks of inputs
// 0-3 and 4-7 come from one load and two lane shuffles instead of four broadcasts.
template <int M, int G> ALWAYS_INLINE void packed_eight_inputs(const ProductTerm& term, int t, __m512 (&acc)[G])
{
    __m512 low[G], high[G];
    for (int g = 0; g < G; ++g) {
        const __m512 v = _mm512_loadu_ps(term.input + static_cast<std::ptrdiff_t>(t + 2 * g) * 8);
        low[g] = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 2, 0, 0));
        high[g] = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 3, 1, 1));
    }
    packed_chunk_products<M, 8, G>(low, term.weight, 4, acc);
    packed_chunk_products<M, 8, G>(high, term.weight + 4 * M, 4, acc);
}

// acc[g] += the products of inputs c .. c + valid - 1 (weights from w) held as chunks in x[g].
template <int M, int S, int G>
ALWAYS_INLINE void packed_chunk_products(const __m512 (&x)[G], const float* w, int valid, __m512 (&acc)[G])
{
    if (valid == 1) {
        const __m512 wv = replicate<M, S>(w);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm512_fmadd_ps(wv, x[g], acc[g]);
        return;
    }
    const auto step = [&](auto j) {
        const __m512 wv = replicate<M, S>(w + decltype(j)::value * M);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm512_fmadd_ps(wv, pick<decltype(j)::value>(x[g]), acc[g]);
    };
    step(Lane<0>());
    step(Lane<1>());
    if (valid > 2)
        step(Lane<2>());
    if (valid > 3)
        step(Lane<3>());
}

// One term for G vectors of frames; K > 0 fixes the inner length so the loop unrolls.
template <int M, int S, int G, int K> ALWAYS_INLINE void packed_term(const ProductTerm& term, int t, __m512 (&acc)[G])
{
    if constexpr (S == 2) {
        packed_term_span<M, S, G, K>(term, t, acc);
    } else {
        if constexpr (S == 8 && K == 8)
            if (term.stride == 8) {
                packed_eight_inputs<M, G>(term, t, acc);
                return;
            }
        const int inner = K > 0 ? K : term.inner;
        int c = 0;
        for (; c + 4 <= inner; c += 4)
            packed_inner_group<M, S, G>(term, t, c, 4, acc);
        if (c < inner)
            packed_inner_group<M, S, G>(term, t, c, inner - c, acc);
    }
}

template <int M, int S, int G> ALWAYS_INLINE void packed_group(const MixCall& call, int t)
{
    constexpr int F = 16 / S;
    constexpr auto stored = static_cast<__mmask16>((1u << (F * M)) - 1u);
    __m512 acc[G];
    const __m512 b = call.bias ? replicate<M, S>(call.bias) : _mm512_setzero_ps();
    for (int g = 0; g < G; ++g)
        acc[g] = b;
    for (int k = 0; k < call.count; ++k) {
        const ProductTerm& term = call.terms[k];
        switch (term.inner) {
        case 1:
            packed_term<M, S, G, 1>(term, t, acc);
            break;
        case 2:
            packed_term<M, S, G, 2>(term, t, acc);
            break;
        case 4:
            packed_term<M, S, G, 4>(term, t, acc);
            break;
        case 6:
            packed_term<M, S, G, 6>(term, t, acc);
            break;
        case 8:
            packed_term<M, S, G, 8>(term, t, acc);
            break;
        default:
            packed_term<M, S, G, 0>(term, t, acc);
        }
    }
    for (int g = 0; g < G; ++g) {
        const std::ptrdiff_t frame = t + g * F;
        __m512 value = acc[g];
        if (call.scale)
            value = _mm512_add_ps(_mm512_mul_ps(value, replicate<M, S>(call.scale)), replicate<M, S>(call.offset));
        if constexpr (M == S) {
            if (call.addend)
                value = _mm512_add_ps(value, _mm512_loadu_ps(call.addend + frame * M));
            _mm512_storeu_ps(call.out + frame * M, value);
        } else {
            if (call.addend)
                value =
                    _mm512_add_ps(value, _mm512_permutexvar_ps(slotted_lanes<M, S>(),
                                                               _mm512_maskz_loadu_ps(stored, call.addend + frame * M)));
            _mm512_mask_storeu_ps(call.out + frame * M, stored, _mm512_permutexvar_ps(compact_lanes<M, S>(), value));
        }
    }
}

// Returns the first frame left for the row kernels (fewer than 16 / S remain).
template <int M, int S> int packed_rows(const MixCall& call)
{
    constexpr int F = 16 / S;
    if (call.out_stride != M || (call.addend && call.addend_stride != M))
        return 0;
    if constexpr (M != 4) // four rows: measured faster than the row kernels whatever the span
        for (int k = 0; k < call.count; ++k)
            if ((F - 1) * call.terms[k].stride + call.terms[k].inner > 16)
                return 0;
    int t = 0;
    for (; t + 8 * F <= call.n; t += 8 * F)
        packed_group<M, S, 8>(call, t);
    for (; t + 4 * F <= call.n; t += 4 * F)
        packed_group<M, S, 4>(call, t);
    for (; t + F <= call.n; t += F)
        packed_group<M, S, 1>(call, t);
    return t;
}

constexpr Products packed_products = {0,
                                      0,
                                      0,
                                      {},
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      {},
                                      {nullptr, nullptr, packed_rows<2, 2>, packed_rows<3, 4>, packed_rows<4, 4>,
                                       packed_rows<5, 8>, packed_rows<6, 8>, packed_rows<7, 8>, packed_rows<8, 8>}};

} // namespace

const Table table = {{map_tanh, map<sigmoid_vector<true>>, map<silu_vector<true>>, lstm_cell<true>, map<tanhf_vector>},
                     true,
                     row_products<F16, F8, F4>(packed_products),
                     lstm_gates<F16>,
                     lstm_head<F16>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns}};

} // namespace ryk::kernels::avx512
