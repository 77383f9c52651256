// DilatedConv, its HistoryRing, PointwiseConv and the ChannelMix product kernels.
// configure()/the constructor check every shape before storing anything; reserve_frames() sizes all
// run-time storage, so run() only copies, multiplies into preallocated columns and adds.
// The kernels accumulate products with explicit fused multiply-adds, as Eigen's own products do;
// only the order of a product's sum is theirs to choose, never an element-wise formula.
#include "runtime/conv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/limits.h"
#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace ryk {

struct ChannelMix::Call {
    const ProductTerm* terms;
    int count;
    int ld; // leading dimension of every weight: the kernel's row count
    const float* bias;
    const float* scale;
    const float* offset;
    const float* addend;
    Eigen::Index addend_stride;
    float* out;
    Eigen::Index out_stride;
    int first_frame; // frames [first_frame, n) are computed
    int n;
};

namespace {

// The kernels keep R packets of output rows for G frames in registers and walk the inner
// dimension once: per inner index one load of R weight packets and G broadcasts of input values,
// then R x G multiply-adds. The frames left over after the groups of G go one at a time through
// the same arithmetic, so each output value is computed identically wherever its frame falls.
// A masked kernel covers the last rows with one packet of which only the valid lanes are read
// from memory or written back.
namespace kernels {

// Eigen's packet types are vector types whose attributes templates drop; Eigen itself silences this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

using namespace Eigen::internal;

template <typename P, typename = void>
struct MaskOf {
    using type = unsigned; // unused: packets without masked loads and stores are never masked
};
template <typename P>
struct MaskOf<P, std::void_t<typename unpacket_traits<P>::mask_t>> {
    using type = typename unpacket_traits<P>::mask_t;
};

// Packet i of R, masked when it is the last packet of a masked kernel.
template <typename P, bool Masked, int R>
EIGEN_ALWAYS_INLINE P load(const float* from, int i, typename MaskOf<P>::type mask)
{
    if constexpr (Masked)
        if (i + 1 == R)
            return ploadu<P>(from, mask);
    return ploadu<P>(from);
}

template <typename P, bool Masked, int R>
EIGEN_ALWAYS_INLINE void store(float* to, const P& value, int i, typename MaskOf<P>::type mask)
{
    if constexpr (Masked)
        if (i + 1 == R) {
            pstoreu(to, value, mask);
            return;
        }
    pstoreu(to, value);
}

// One term's inner dimension for G frames; K > 0 fixes its length so the loop unrolls.
template <typename P, int R, int G, int K, bool Masked>
EIGEN_ALWAYS_INLINE void accumulate(const ProductTerm& term, int ld, int first_row, int t, P (&acc)[G][R],
                                    typename MaskOf<P>::type mask)
{
    constexpr int S = unpacket_traits<P>::size;
    const float* w = term.weight + first_row;
    const float* x = term.input + t * term.stride;
    const int inner = K > 0 ? K : term.inner;
    for (int c = 0; c < inner; ++c, w += ld, ++x) {
        P wv[R];
        for (int i = 0; i < R; ++i)
            wv[i] = load<P, Masked, R>(w + i * S, i, mask);
        for (int g = 0; g < G; ++g) {
            const P xv = pset1<P>(x[g * term.stride]);
            for (int i = 0; i < R; ++i)
                acc[g][i] = pmadd(wv[i], xv, acc[g][i]);
        }
    }
}

template <typename P, int R, int G, bool Masked>
EIGEN_ALWAYS_INLINE void frame_group(const ChannelMix::Call& call, int first_row, int t, typename MaskOf<P>::type mask)
{
    constexpr int S = unpacket_traits<P>::size;
    P acc[G][R];
    for (int i = 0; i < R; ++i) {
        const P b = call.bias ? load<P, Masked, R>(call.bias + first_row + i * S, i, mask) : pset1<P>(0.0f);
        for (int g = 0; g < G; ++g)
            acc[g][i] = b;
    }
    for (int k = 0; k < call.count; ++k) {
        const ProductTerm& term = call.terms[k];
        switch (term.inner) { // the channel counts of common models, unrolled
        case 1:
            accumulate<P, R, G, 1, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 2:
            accumulate<P, R, G, 2, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 4:
            accumulate<P, R, G, 4, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 6:
            accumulate<P, R, G, 6, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 8:
            accumulate<P, R, G, 8, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 12:
            accumulate<P, R, G, 12, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        case 16:
            accumulate<P, R, G, 16, Masked>(term, call.ld, first_row, t, acc, mask);
            break;
        default:
            accumulate<P, R, G, 0, Masked>(term, call.ld, first_row, t, acc, mask);
        }
    }
    for (int g = 0; g < G; ++g) {
        float* out = call.out + (t + g) * call.out_stride + first_row;
        const float* addend = call.addend ? call.addend + (t + g) * call.addend_stride + first_row : nullptr;
        for (int i = 0; i < R; ++i) {
            P value = acc[g][i];
            if (call.scale) {
                const int row = first_row + i * S;
                value = padd(pmul(value, load<P, Masked, R>(call.scale + row, i, mask)),
                             load<P, Masked, R>(call.offset + row, i, mask));
            }
            if (addend)
                value = padd(value, load<P, Masked, R>(addend + i * S, i, mask));
            store<P, Masked, R>(out + i * S, value, i, mask);
        }
    }
}

// Frames per group: enough independent accumulators to hide the multiply-add latency, few enough
// to stay in registers with the weights.
constexpr int group_frames(int packets) { return packets == 1 ? 8 : packets == 2 ? 6 : packets == 3 ? 4 : 3; }

template <typename P, int R, bool Masked = false>
void row_kernel(const ChannelMix::Call& call, int first_row)
{
    constexpr int G = group_frames(R);
    constexpr int S = unpacket_traits<P>::size;
    typename MaskOf<P>::type mask = 0;
    if constexpr (Masked) // the valid rows of the last packet
        mask = static_cast<typename MaskOf<P>::type>((1u << (call.ld - first_row - (R - 1) * S)) - 1u);
    int t = call.first_frame;
    for (; t + G <= call.n; t += G)
        frame_group<P, R, G, Masked>(call, first_row, t, mask);
    for (; t < call.n; ++t)
        frame_group<P, R, 1, Masked>(call, first_row, t, mask);
}

using Full = packet_traits<float>::type;
using Half = unpacket_traits<Full>::half;
using Quarter = unpacket_traits<Half>::half;
constexpr int full_size = unpacket_traits<Full>::size;
constexpr int half_size = unpacket_traits<Half>::size;
constexpr int quarter_size = unpacket_traits<Quarter>::size;
constexpr bool full_masks = unpacket_traits<Full>::masked_load_available && unpacket_traits<Full>::masked_store_available;

ChannelMix::Kernel full_rows(int packets)
{
    switch (packets) {
    case 1:
        return row_kernel<Full, 1>;
    case 2:
        return row_kernel<Full, 2>;
    case 3:
        return row_kernel<Full, 3>;
    default:
        return row_kernel<Full, 4>;
    }
}

ChannelMix::Kernel masked_full_rows()
{
    if constexpr (full_masks)
        return row_kernel<Full, 1, true>;
    else
        return nullptr;
}

ChannelMix::Kernel scalar_rows(int count)
{
    return count == 1 ? row_kernel<float, 1> : count == 2 ? row_kernel<float, 2> : row_kernel<float, 3>;
}

#if defined(__AVX512F__)
// Frame-packed kernels for 2 to 8 output rows: one 16-lane vector holds 16 / S consecutive frames,
// frame f's M rows in lanes f * S .. f * S + M - 1 (S = M for 8, 4 and 2 rows; 8 for 5 to 7; 4 for
// 3; the lanes beyond M in a slot compute values that are never stored). Each multiply-add then does
// up to 16 useful products instead of M; each inner index needs one permute to spread the inputs of
// those frames over their slots (packed_term). Used when the output (and addend) columns are
// contiguous and, except for four rows, each term's frames span at most one vector:
// (16 / S - 1) * stride + inner <= 16 (measured: wider spans gain nothing over the row kernels
// there). The arithmetic per value is that of row_kernel.
template <int M, int S>
__m512 replicate(const float* values) // the M values in every slot, zero beyond them
{
    if constexpr (S == 8) {
        const __m256 slot = M == 8 ? _mm256_loadu_ps(values) : _mm256_maskz_loadu_ps((1u << M) - 1u, values);
        return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(slot)));
    } else if constexpr (S == 4) {
        return _mm512_broadcast_f32x4(M == 4 ? _mm_loadu_ps(values) : _mm_maskz_loadu_ps((1u << M) - 1u, values));
    } else {
        double pair;
        std::memcpy(&pair, values, sizeof pair);
        return _mm512_castpd_ps(_mm512_set1_pd(pair));
    }
}

// Lane i of the slotted layout <-> lane i of M-row columns packed without gaps.
template <int M, int S>
EIGEN_ALWAYS_INLINE __m512i compact_lanes() // slotted -> gapless: gapless lane j takes slotted lane
{
    alignas(64) static constexpr int index[16] = {
        (0 / M) * S + 0 % M,   (1 / M) * S + 1 % M,   (2 / M) * S + 2 % M,   (3 / M) * S + 3 % M,
        (4 / M) * S + 4 % M,   (5 / M) * S + 5 % M,   (6 / M) * S + 6 % M,   (7 / M) * S + 7 % M,
        (8 / M) * S + 8 % M,   (9 / M) * S + 9 % M,   (10 / M) * S + 10 % M, (11 / M) * S + 11 % M,
        (12 / M) * S + 12 % M, (13 / M) * S + 13 % M, (14 / M) * S + 14 % M, (15 / M) * S + 15 % M};
    return _mm512_and_si512(_mm512_load_si512(index), _mm512_set1_epi32(15));
}
template <int M, int S>
EIGEN_ALWAYS_INLINE __m512i slotted_lanes() // gapless -> slotted: slotted lane i takes gapless lane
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
EIGEN_ALWAYS_INLINE void packed_term_span(const ProductTerm& term, int t, __m512 (&acc)[G])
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
        x[g] = _mm512_maskz_loadu_ps(span_mask, term.input + static_cast<Eigen::Index>(t + g * F) * stride);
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
template <int S>
EIGEN_ALWAYS_INLINE __m512 frame_chunks(const float* x, Eigen::Index stride, int valid)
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

template <int J>
EIGEN_ALWAYS_INLINE __m512 pick(__m512 chunks)
{
    return _mm512_permute_ps(chunks, J * 0x55);
}

template <int M, int S, int G>
EIGEN_ALWAYS_INLINE void packed_chunk_products(const __m512 (&x)[G], const float* w, int valid, __m512 (&acc)[G]);

// Inner indices c .. c + valid - 1 for G vectors of frames.
template <int M, int S, int G>
EIGEN_ALWAYS_INLINE void packed_inner_group(const ProductTerm& term, int t, int c, int valid, __m512 (&acc)[G])
{
    constexpr int F = 16 / S;
    __m512 x[G];
    for (int g = 0; g < G; ++g)
        x[g] = frame_chunks<S>(term.input + static_cast<Eigen::Index>(t + g * F) * term.stride + c, term.stride,
                               valid);
    packed_chunk_products<M, S, G>(x, term.weight + c * M, valid, acc);
}

// Eight inputs per frame, frames side by side (two frames are one vector): the chunks of inputs
// 0-3 and 4-7 come from one load and two lane shuffles instead of four broadcasts.
template <int M, int G>
EIGEN_ALWAYS_INLINE void packed_eight_inputs(const ProductTerm& term, int t, __m512 (&acc)[G])
{
    __m512 low[G], high[G];
    for (int g = 0; g < G; ++g) {
        const __m512 v = _mm512_loadu_ps(term.input + static_cast<Eigen::Index>(t + 2 * g) * 8);
        low[g] = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 2, 0, 0));
        high[g] = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 3, 1, 1));
    }
    packed_chunk_products<M, 8, G>(low, term.weight, 4, acc);
    packed_chunk_products<M, 8, G>(high, term.weight + 4 * M, 4, acc);
}

// acc[g] += the products of inputs c .. c + valid - 1 (weights from w) held as chunks in x[g].
template <int M, int S, int G>
EIGEN_ALWAYS_INLINE void packed_chunk_products(const __m512 (&x)[G], const float* w, int valid, __m512 (&acc)[G])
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
    step(std::integral_constant<int, 0>());
    step(std::integral_constant<int, 1>());
    if (valid > 2)
        step(std::integral_constant<int, 2>());
    if (valid > 3)
        step(std::integral_constant<int, 3>());
}

// One term for G vectors of frames; K > 0 fixes the inner length so the loop unrolls.
template <int M, int S, int G, int K>
EIGEN_ALWAYS_INLINE void packed_term(const ProductTerm& term, int t, __m512 (&acc)[G])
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

template <int M, int S, int G>
EIGEN_ALWAYS_INLINE void packed_group(const ChannelMix::Call& call, int t)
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
        const Eigen::Index frame = t + g * F;
        __m512 value = acc[g];
        if (call.scale)
            value = _mm512_add_ps(_mm512_mul_ps(value, replicate<M, S>(call.scale)), replicate<M, S>(call.offset));
        if constexpr (M == S) {
            if (call.addend)
                value = _mm512_add_ps(value, _mm512_loadu_ps(call.addend + frame * M));
            _mm512_storeu_ps(call.out + frame * M, value);
        } else {
            if (call.addend)
                value = _mm512_add_ps(value, _mm512_permutexvar_ps(slotted_lanes<M, S>(),
                                                                   _mm512_maskz_loadu_ps(stored, call.addend + frame * M)));
            _mm512_mask_storeu_ps(call.out + frame * M, stored, _mm512_permutexvar_ps(compact_lanes<M, S>(), value));
        }
    }
}

// Returns the first frame left for the row kernels (fewer than 16 / S remain).
template <int M, int S>
int packed_rows(const ChannelMix::Call& call)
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

ChannelMix::PackedKernel packed_kernel(int rows)
{
    switch (rows) {
    case 2:
        return packed_rows<2, 2>;
    case 3:
        return packed_rows<3, 4>;
    case 4:
        return packed_rows<4, 4>;
    case 5:
        return packed_rows<5, 8>;
    case 6:
        return packed_rows<6, 8>;
    case 7:
        return packed_rows<7, 8>;
    case 8:
        return packed_rows<8, 8>;
    default:
        return nullptr;
    }
}
#else
ChannelMix::PackedKernel packed_kernel(int) { return nullptr; }
#endif

#pragma GCC diagnostic pop

} // namespace kernels

// Channel counts and groups, in the order the messages are reported.
void check_channels(int in_channels, int out_channels, int groups)
{
    if (in_channels < 1)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be at least 1");
    if (out_channels < 1)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be at least 1");
    if (groups < 1)
        throw std::runtime_error("numGroups (" + std::to_string(groups) + ") must be at least 1");
    if (in_channels % groups != 0)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(groups) + ")");
    if (out_channels % groups != 0)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(groups) + ")");
}

// (kernel_size - 1) * dilation, or 0 without taps.
long long lookback_of(int kernel_size, int dilation)
{
    return kernel_size > 0 ? static_cast<long long>(kernel_size - 1) * dilation : 0;
}

// Every shape check of DilatedConv::configure, in its order.
void check_dilated_shape(int in_channels, int out_channels, int kernel_size, int dilation, int groups)
{
    check_channels(in_channels, out_channels, groups);
    if (kernel_size < 0)
        throw std::runtime_error("kernel_size (" + std::to_string(kernel_size) + ") must not be negative");
    // With one tap (or none) the dilation spaces nothing and the look-back is 0 whatever its value.
    if (kernel_size > 1 && dilation < 1)
        throw std::runtime_error("dilation (" + std::to_string(dilation) + ") must be at least 1");
    // No weight stands for the look-back, but the history ring holds twice as many columns.
    if (lookback_of(kernel_size, dilation) > limits::max_lookback_frames)
        throw std::runtime_error("kernel_size (" + std::to_string(kernel_size) + ") and dilation (" +
                                 std::to_string(dilation) + ") reach too far back (more than " +
                                 std::to_string(limits::max_lookback_frames) + " frames)");
}

// kernel_size x out x in / groups values, plus the bias; the general form stores kernel_size x out
// x in floats for them. The shape has passed its checks.
WeightPlan weight_plan_of(int in_channels, int out_channels, int kernel_size, bool has_bias, int groups)
{
    const long long per_tap = limits::count_mul(out_channels, in_channels / groups);
    WeightPlan plan;
    plan.values = limits::count_add(limits::count_mul(kernel_size, per_tap), has_bias ? out_channels : 0);
    const bool depthwise = in_channels == out_channels && in_channels == groups;
    if (!depthwise)
        plan.zeros = limits::count_mul(kernel_size, limits::count_mul(out_channels, in_channels) - per_tap);
    return plan;
}

void check_max_frames(int max_frames)
{
    if (max_frames < 0)
        throw std::runtime_error("max_frames (" + std::to_string(max_frames) + ") must not be negative");
}

} // namespace

// Rows covered by the widest packets first. The rest (fewer than a full packet) by one masked full
// packet when that is available and the rest is neither a half nor a quarter packet (measured
// faster than a half plus a quarter pass); else by one half and one quarter packet, and rows still
// left by a quarter packet that ends at the last row and overlaps rows already done (they are
// computed again, identically). Fewer rows than the smallest packet use scalar rows.
ChannelMix::ChannelMix(int rows) : packed(kernels::packed_kernel(rows)), row_count(rows)
{
    using namespace kernels;
    int r = 0;
    while (rows - r >= full_size) {
        const int packets = std::min(4, (rows - r) / full_size);
        segments.push_back({full_rows(packets), r});
        r += packets * full_size;
    }
    const int rest = rows - r;
    if (full_masks && rest > 0 && rest != half_size && rest != quarter_size && rows >= quarter_size) {
        segments.push_back({masked_full_rows(), r});
        return;
    }
    if (half_size < full_size && rows - r >= half_size) {
        segments.push_back({row_kernel<Half, 1>, r});
        r += half_size;
    }
    if (quarter_size < half_size && rows - r >= quarter_size) {
        segments.push_back({row_kernel<Quarter, 1>, r});
        r += quarter_size;
    }
    if (r < rows) {
        if (rows >= quarter_size)
            segments.push_back({row_kernel<Quarter, 1>, rows - quarter_size});
        else
            segments.push_back({scalar_rows(rows - r), r});
    }
}

void ChannelMix::run(const ProductTerm* terms, int count, const float* bias, const MixEpilogue& epilogue,
                     const MatrixView& out_view, int n) const
{
    MatrixView out(out_view);
    const ConstMatrixView* addend = epilogue.addend;
    Call call{terms,
                    count,
                    row_count,
                    bias,
                    epilogue.scale,
                    epilogue.offset,
                    addend ? addend->data() : nullptr,
                    addend ? addend->outerStride() : 0,
                    out.data(),
                    out.outerStride(),
                    0,
                    n};
    if (packed) {
        call.first_frame = packed(call);
        if (call.first_frame == n)
            return;
    }
    for (const Segment& segment : segments)
        segment.kernel(call, segment.first_row);
}

void HistoryRing::reset(int rows, int frames, int frames_back)
{
    max_frames = frames;
    lookback = frames_back;
    storage.setZero(rows, static_cast<Eigen::Index>(frames) + 2 * static_cast<Eigen::Index>(frames_back));
    write_position = frames_back;
}

MatrixView HistoryRing::slot(int n)
{
    if (storage.cols() < static_cast<Eigen::Index>(write_position) + n) {
        // The source lies at or beyond column 2 * lookback here, so it never overlaps the target.
        if (lookback > 0)
            storage.leftCols(lookback) = storage.middleCols(write_position - lookback, lookback);
        write_position = lookback;
    }
    const Eigen::Index rows = storage.rows();
    return MatrixView(storage.data() + static_cast<Eigen::Index>(write_position) * rows, rows, n,
                      Eigen::OuterStride<>(rows));
}

void HistoryRing::write(const ConstMatrixView& input, int n)
{
    const MatrixView target = slot(n);
    if (input.data() == target.data() && input.outerStride() == target.outerStride())
        return;
    if (input.outerStride() == storage.rows())
        std::copy_n(input.data(), storage.rows() * n, storage.data() + write_position * storage.rows());
    else
        storage.middleCols(write_position, n) = input.leftCols(n);
}

ConstMatrixView HistoryRing::window(int back, int n) const
{
    const Eigen::Index rows = storage.rows();
    return ConstMatrixView(storage.data() + (static_cast<Eigen::Index>(write_position) - back) * rows, rows, n,
                           Eigen::OuterStride<>(rows));
}

void DilatedConv::configure(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation_frames,
                            int group_count)
{
    check_dilated_shape(in_channels, out_channels, kernel_size, dilation_frames, group_count);

    input_channels = in_channels;
    output_channels = out_channels;
    taps = kernel_size;
    dilation = dilation_frames;
    groups = group_count;
    is_depthwise = in_channels == out_channels && in_channels == group_count;
    channels = is_depthwise ? in_channels : 0;
    if (is_depthwise) {
        weights.clear();
        depthwise_weights.assign(static_cast<std::size_t>(kernel_size), Vector::Zero(channels));
        mix = ChannelMix();
        terms.clear();
    } else {
        depthwise_weights.clear();
        // Each tap sized in place: assigning copies of one zero matrix would first hold a spare one.
        weights.resize(static_cast<std::size_t>(kernel_size));
        for (Matrix& tap : weights)
            tap.setZero(out_channels, in_channels);
        mix = ChannelMix(out_channels);
        terms.assign(static_cast<std::size_t>(kernel_size) + 1, ProductTerm{nullptr, 0, nullptr, 0});
    }
    if (has_bias)
        bias.setZero(out_channels);
    else
        bias.resize(0);
}

void DilatedConv::load_weights(WeightCursor& cursor)
{
    if (is_depthwise) {
        for (int i = 0; i < channels; ++i)
            for (int k = 0; k < taps; ++k)
                depthwise_weights[k](i) = cursor.next();
    } else {
        const int n_out = output_channels / groups;
        const int n_in = input_channels / groups;
        for (int j = 0; j < groups; ++j)
            for (int r = j * n_out; r < (j + 1) * n_out; ++r)
                for (int c = j * n_in; c < (j + 1) * n_in; ++c)
                    for (int k = 0; k < taps; ++k)
                        weights[k](r, c) = cursor.next();
    }
    for (Eigen::Index i = 0; i < bias.size(); ++i)
        bias(i) = cursor.next();
}

void DilatedConv::reserve_frames(int frames)
{
    check_max_frames(frames);
    const long long lookback = lookback_of(taps, dilation);
    if (frames + 2 * lookback > INT_MAX)
        throw std::runtime_error("max_frames (" + std::to_string(frames) + ") is too large for this convolution");
    max_frames = frames;
    history.reset(is_depthwise ? channels : input_channels, frames, static_cast<int>(lookback));
    output_matrix.setZero(output_channels, frames);
}

long long DilatedConv::reserved_floats(int frames) const
{
    const long long ring =
        limits::count_mul(is_depthwise ? channels : input_channels, frames + 2 * lookback_of(taps, dilation));
    return limits::count_add(ring, limits::count_mul(output_channels, frames));
}

void DilatedConv::run(const ConstMatrixView& input, int n)
{
    if (!is_depthwise) {
        run_into(input, n, nullptr, left_cols(output_matrix, n));
        return;
    }
    history.write(input, n);
    auto out = output_matrix.leftCols(n);
    out.setZero();
    for (int k = 0; k < taps; ++k) {
        const ConstMatrixView x = history.window((taps - 1 - k) * dilation, n);
        out.array() += x.array().colwise() * depthwise_weights[k].array();
    }
    if (bias.size() > 0)
        out.colwise() += bias;
    history.advance(n);
}

WeightPlan DilatedConv::planned_weights(int in_channels, int out_channels, int kernel_size, bool has_bias, int dilation,
                                        int groups)
{
    check_dilated_shape(in_channels, out_channels, kernel_size, dilation, groups);
    return weight_plan_of(in_channels, out_channels, kernel_size, has_bias, groups);
}

void DilatedConv::run_into(const ConstMatrixView& input, int n, const ProductTerm* extra, const MatrixView& out,
                           const MixEpilogue& epilogue)
{
    history.write(input, n);
    const Eigen::Index rows = history.storage.rows();
    for (int k = 0; k < taps; ++k)
        terms[k] = ProductTerm{weights[k].data(), input_channels, history.window((taps - 1 - k) * dilation, n).data(),
                               rows};
    int count = taps;
    if (extra)
        terms[count++] = *extra;
    mix.run(terms.data(), count, bias.size() > 0 ? bias.data() : nullptr, epilogue, out, n);
    history.advance(n);
}

long long DilatedConv::weight_count() const
{
    const long long k = taps;
    const long long per_tap = is_depthwise
                                  ? static_cast<long long>(channels)
                                  : static_cast<long long>(output_channels) * input_channels / groups;
    return k * per_tap + bias.size();
}

PointwiseConv::PointwiseConv(int in_channels, int out_channels, bool with_bias, int group_count)
{
    check_channels(in_channels, out_channels, group_count);
    input_channels = in_channels;
    output_channels = out_channels;
    groups = group_count;
    has_bias = with_bias;
    is_depthwise = in_channels == out_channels && in_channels == group_count;
    channels = is_depthwise ? in_channels : 0;
    if (is_depthwise) {
        depthwise_weight.setZero(channels);
    } else {
        weight.setZero(out_channels, in_channels);
        mix = ChannelMix(out_channels);
    }
    if (has_bias)
        bias.setZero(out_channels);
}

void PointwiseConv::load_weights(WeightCursor& cursor)
{
    if (is_depthwise) {
        for (int i = 0; i < channels; ++i)
            depthwise_weight(i) = cursor.next();
    } else {
        const int n_out = output_channels / groups;
        const int n_in = input_channels / groups;
        for (int j = 0; j < groups; ++j)
            for (int r = j * n_out; r < (j + 1) * n_out; ++r)
                for (int c = j * n_in; c < (j + 1) * n_in; ++c)
                    weight(r, c) = cursor.next();
    }
    if (has_bias)
        for (int i = 0; i < output_channels; ++i)
            bias(i) = cursor.next();
}

void PointwiseConv::reserve_frames(int frames)
{
    check_max_frames(frames);
    output_matrix.resize(is_depthwise ? channels : output_channels, frames);
}

long long PointwiseConv::reserved_floats(int frames) const
{
    return limits::count_mul(is_depthwise ? channels : output_channels, frames);
}

void PointwiseConv::run(const ConstMatrixView& input, int n)
{
    if (!is_depthwise) {
        run_into(input, n, nullptr, left_cols(output_matrix, n));
        return;
    }
    auto out = output_matrix.leftCols(n);
    out = input.leftCols(n).array().colwise() * depthwise_weight.array();
    if (has_bias)
        out.colwise() += bias;
}

WeightPlan PointwiseConv::planned_weights(int in_channels, int out_channels, bool has_bias, int groups)
{
    check_channels(in_channels, out_channels, groups);
    return weight_plan_of(in_channels, out_channels, 1, has_bias, groups);
}

void PointwiseConv::run_into(const ConstMatrixView& input, int n, const ConstMatrixView* addend,
                             const MatrixView& out) const
{
    const ProductTerm product = term(input);
    MixEpilogue epilogue;
    epilogue.addend = addend;
    mix.run(&product, 1, has_bias ? bias.data() : nullptr, epilogue, out, n);
}

long long PointwiseConv::weight_count() const
{
    const long long per_block = is_depthwise ? static_cast<long long>(channels)
                                             : static_cast<long long>(output_channels) * input_channels / groups;
    return per_block + (has_bias ? output_channels : 0);
}

} // namespace ryk
