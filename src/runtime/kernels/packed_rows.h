// Frame-packed products for 2 to 8 output rows, written once over a level's packet P (packets.h):
// one vector holds P::size / S consecutive frames, frame f's M rows in lanes f * S .. f * S + M - 1
// (S = M for 8, 4 and 2 rows; 8 for 5 to 7; 4 for 3; the lanes beyond M in a slot compute values
// that are never stored). Each multiply-add then does up to P::size useful products instead of M.
// Included inside a level's namespace after row_products.h. The arithmetic per value is that of
// row_kernel: bias, then every term's products in the order of the inner index, then the epilogue
// and, with an active A, A (only where every lane is a stored value: M = S).

// The slotted layout <-> M-row columns packed without gaps, as permute indices of N lanes.
template <int N> struct LaneIndex {
    alignas(64) int lane[N];
};
template <int N, int M, int S> constexpr LaneIndex<N> compact_index() // gapless lane j takes slotted lane
{
    LaneIndex<N> index{};
    for (int j = 0; j < N; ++j)
        index.lane[j] = ((j / M) * S + j % M) % N;
    return index;
}
template <int N, int M, int S> constexpr LaneIndex<N> slotted_index() // slotted lane i takes gapless lane
{
    LaneIndex<N> index{};
    for (int i = 0; i < N; ++i)
        index.lane[i] = ((i / S) * M + i % S) % N;
    return index;
}
template <int N, int S> constexpr LaneIndex<N> frame_index() // the frame whose slot holds lane i
{
    LaneIndex<N> index{};
    for (int i = 0; i < N; ++i)
        index.lane[i] = i / S;
    return index;
}

// Two rows per slot: the frames of one vector come from one masked load, each inner index picks
// its values out of it with one permute. K > 0 fixes the inner length so the loop unrolls.
template <typename P, int M, int S, int G, int K>
ALWAYS_INLINE void packed_term_span(const ProductTerm& term, int t, typename P::V (&acc)[G])
{
    using V = typename P::V;
    constexpr int F = P::size / S;
    static constexpr LaneIndex<P::size> frames = frame_index<P::size, S>();
    const int inner = K > 0 ? K : term.inner;
    const int stride = static_cast<int>(term.stride);
    const auto span_mask = static_cast<typename P::Mask>((1u << ((F - 1) * stride + inner)) - 1u);
    V x[G];
    for (int g = 0; g < G; ++g)
        x[g] = P::load(term.input + static_cast<std::ptrdiff_t>(t + g * F) * stride, span_mask);
    const typename P::Index lane_base = P::index_times(P::index(frames.lane), stride);
    const float* w = term.weight;
    for (int c = 0; c < inner; ++c, w += M) {
        const V wv = P::template replicate<M, S>(w);
        const typename P::Index index = P::index_plus(lane_base, c);
        for (int g = 0; g < G; ++g)
            acc[g] = P::madd(wv, P::permute(x[g], index), acc[g]);
    }
}

// acc[g] += the products of inputs c .. c + valid - 1 (weights from w) held as chunks in x[g]:
// 128-bit chunk q of a vector holds four consecutive inputs of the frame that owns the chunk, so
// each inner index picks its value within every chunk with an in-lane permute.
template <typename P, int M, int S, int G>
ALWAYS_INLINE void packed_chunk_products(const typename P::V (&x)[G], const float* w, int valid,
                                         typename P::V (&acc)[G])
{
    using V = typename P::V;
    if (valid == 1) {
        const V wv = P::template replicate<M, S>(w);
        for (int g = 0; g < G; ++g)
            acc[g] = P::madd(wv, x[g], acc[g]);
        return;
    }
    const auto step = [&](auto j) {
        constexpr int J = decltype(j)::value;
        const V wv = P::template replicate<M, S>(w + J * M);
        for (int g = 0; g < G; ++g)
            acc[g] = P::madd(wv, P::template pick<J>(x[g]), acc[g]);
    };
    step(Lane<0>());
    step(Lane<1>());
    if (valid > 2)
        step(Lane<2>());
    if (valid > 3)
        step(Lane<3>());
}

// Inner indices c .. c + valid - 1 for G vectors of frames; `valid` (< 4 only for the last group)
// is how many of the four inputs exist, the others are never read.
template <typename P, int M, int S, int G>
ALWAYS_INLINE void packed_inner_group(const ProductTerm& term, int t, int c, int valid, typename P::V (&acc)[G])
{
    constexpr int F = P::size / S;
    typename P::V x[G];
    for (int g = 0; g < G; ++g)
        x[g] = P::template frame_chunks<S>(term.input + static_cast<std::ptrdiff_t>(t + g * F) * term.stride + c,
                                           term.stride, valid);
    packed_chunk_products<P, M, S, G>(x, term.weight + c * M, valid, acc);
}

// One term for G vectors of frames; K > 0 fixes the inner length so the loop unrolls.
template <typename P, int M, int S, int G, int K>
ALWAYS_INLINE void packed_term(const ProductTerm& term, int t, typename P::V (&acc)[G])
{
    if constexpr (S == 2) {
        packed_term_span<P, M, S, G, K>(term, t, acc);
    } else {
        if constexpr (S == 8 && K == 8)
            if (term.stride == 8) { // eight inputs per frame, frames side by side
                typename P::V low[G], high[G];
                for (int g = 0; g < G; ++g)
                    P::eight_input_chunks(term.input + static_cast<std::ptrdiff_t>(t + 2 * g) * 8, low[g], high[g]);
                packed_chunk_products<P, M, 8, G>(low, term.weight, 4, acc);
                packed_chunk_products<P, M, 8, G>(high, term.weight + 4 * M, 4, acc);
                return;
            }
        const int inner = K > 0 ? K : term.inner;
        int c = 0;
        for (; c + 4 <= inner; c += 4)
            packed_inner_group<P, M, S, G>(term, t, c, 4, acc);
        if (c < inner)
            packed_inner_group<P, M, S, G>(term, t, c, inner - c, acc);
    }
}

// value * scale + offset, the factors in the slotted layout, where the call has them.
template <typename P, int M, int S> ALWAYS_INLINE typename P::V affine(const MixCall& call, typename P::V value)
{
    if (call.scale)
        value =
            P::add(P::mul(value, P::template replicate<M, S>(call.scale)), P::template replicate<M, S>(call.offset));
    return value;
}

template <typename P, int M, int S, int G, typename A> ALWAYS_INLINE void packed_group(const MixCall& call, int t)
{
    using V = typename P::V;
    constexpr int F = P::size / S;
    constexpr auto stored = static_cast<typename P::Mask>((1u << (F * M)) - 1u);
    V acc[G];
    const V b = call.bias ? P::template replicate<M, S>(call.bias) : P::zero();
    for (int g = 0; g < G; ++g)
        acc[g] = b;
    for (int k = 0; k < call.count; ++k) {
        const ProductTerm& term = call.terms[k];
        switch (term.inner) {
        case 1:
            packed_term<P, M, S, G, 1>(term, t, acc);
            break;
        case 2:
            packed_term<P, M, S, G, 2>(term, t, acc);
            break;
        case 4:
            packed_term<P, M, S, G, 4>(term, t, acc);
            break;
        case 6:
            packed_term<P, M, S, G, 6>(term, t, acc);
            break;
        case 8:
            packed_term<P, M, S, G, 8>(term, t, acc);
            break;
        default:
            packed_term<P, M, S, G, 0>(term, t, acc);
        }
    }
    if constexpr (A::active) {
        static_assert(M == S, "activated lanes are all stored values");
        V values[G];
        for (int g = 0; g < G; ++g) {
            const V value = affine<P, M, S>(call, acc[g]);
            values[g] =
                call.addend ? P::add(value, P::load(call.addend + static_cast<std::ptrdiff_t>(t + g * F) * M)) : value;
        }
        A::template apply<G>(values);
        for (int g = 0; g < G; ++g)
            P::store(call.out + static_cast<std::ptrdiff_t>(t + g * F) * M, values[g]);
        return;
    }
    static constexpr LaneIndex<P::size> compact = compact_index<P::size, M, S>();
    static constexpr LaneIndex<P::size> slotted = slotted_index<P::size, M, S>();
    for (int g = 0; g < G; ++g) {
        const std::ptrdiff_t frame = t + g * F;
        V value = affine<P, M, S>(call, acc[g]);
        if constexpr (M == S) {
            if (call.addend)
                value = P::add(value, P::load(call.addend + frame * M));
            P::store(call.out + frame * M, value);
        } else {
            if (call.addend)
                value = P::add(value, P::permute(P::load(call.addend + frame * M, stored), P::index(slotted.lane)));
            P::store(call.out + frame * M, P::permute(value, P::index(compact.lane)), stored);
        }
    }
}

// The vectors left after the full groups (fewer than G + 1) as one group.
template <typename P, int M, int S, int G, typename A> ALWAYS_INLINE void packed_tail(const MixCall& call, int t)
{
    if constexpr (G > 0) {
        if ((call.n - t) / (P::size / S) == G)
            packed_group<P, M, S, G, A>(call, t);
        else
            packed_tail<P, M, S, G - 1, A>(call, t);
    }
}

// Used when the output (and addend) columns are contiguous and, except for four rows, each term's
// frames span at most one vector: (frames per vector - 1) * stride + inner <= P::size (measured:
// wider spans gain nothing over the row kernels there). Returns the first frame left for the row
// kernels (fewer than a vector's frames remain).
template <typename P, int M, int S, typename A> ALWAYS_INLINE int packed_frames(const MixCall& call)
{
    constexpr int F = P::size / S;
    // As many vectors of frames as stay in registers with their inputs.
    constexpr int G = P::size == 16 ? 8 : 6;
    if (call.out_stride != M || (call.addend && call.addend_stride != M))
        return 0;
    if constexpr (M != 4) // four rows: measured faster than the row kernels whatever the span
        for (int k = 0; k < call.count; ++k)
            if ((F - 1) * call.terms[k].stride + call.terms[k].inner > P::size)
                return 0;
    int t = 0;
    for (; t + G * F <= call.n; t += G * F)
        packed_group<P, M, S, G, A>(call, t);
    packed_tail<P, M, S, G - 1, A>(call, t);
    return call.n - (call.n - t) % F;
}

// On a copy of the call at AVX2, as row_kernel does. (At AVX-512 the copy makes GCC 12 warn, wrongly,
// of uninitialized values inside its broadcast and permute intrinsics.)
template <typename P, int M, int S, typename A = NoActivation> int packed_rows(const MixCall& shared_call)
{
    if constexpr (P::size == 8) {
        const MixCall call = shared_call;
        return packed_frames<P, M, S, A>(call);
    } else {
        return packed_frames<P, M, S, A>(shared_call);
    }
}
