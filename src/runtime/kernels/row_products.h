// The row kernels of a channel-mixing product (see Products), written once over a level's vector
// traits (packets.h). Included inside a level's namespace, so that every instance belongs to that
// level.
//
// The kernels keep R packets of output rows for G frames in registers and walk the inner dimension
// once: per inner index one load of R weight packets and G broadcasts of input values, then R x G
// multiply-adds. The frames left over after the groups of G form one smaller group with the same
// arithmetic, so each output value is computed identically wherever its frame falls. A masked
// kernel covers the last rows with one packet of which only the valid lanes are read from memory or
// written back.

#include "runtime/kernels/packets.h"

// What a kernel does to each output value after the epilogue, before storing it: nothing here; a
// level that fuses its exact tanh into the products defines its own (active; apply<N> over N vectors
// in place, every lane independent; or, where `gates`, gate<G, R>, which stores the values itself).
struct NoActivation {
    static constexpr bool active = false;
};

// Where packet i of R starts, relative to the kernel's first row: packets side by side, except that
// an overlapping kernel's last packet ends at the last row (`last`) and so recomputes rows of the
// packet before it, identically.
template <typename P, int R, bool Overlapped> ALWAYS_INLINE int packet_offset(int i, int last)
{
    if constexpr (Overlapped)
        if (i + 1 == R)
            return last;
    return i * P::size;
}

// Packet i of R, masked when it is the last packet of a masked kernel.
template <typename P, bool Masked, int R>
ALWAYS_INLINE typename P::V load_packet(const float* from, int i, typename P::Mask mask)
{
    if constexpr (Masked)
        if (i + 1 == R)
            return P::load(from, mask);
    return P::load(from);
}

template <typename P, bool Masked, int R>
ALWAYS_INLINE void store_packet(float* to, typename P::V value, int i, typename P::Mask mask)
{
    if constexpr (Masked)
        if (i + 1 == R) {
            P::store(to, value, mask);
            return;
        }
    P::store(to, value);
}

// One term's inner dimension for G frames; K > 0 fixes its length so the loop unrolls.
template <typename P, int R, int G, int K, bool Masked, bool Overlapped>
ALWAYS_INLINE void accumulate(const ProductTerm& term, int ld, int first_row, int t, typename P::V (&acc)[G][R],
                              typename P::Mask mask)
{
    using V = typename P::V;
    const float* w = term.weight + first_row;
    const float* x = term.input + t * term.stride;
    const int inner = K > 0 ? K : term.inner;
    const int last = ld - first_row - P::size;
    for (int c = 0; c < inner; ++c, w += ld, ++x) {
        V wv[R];
        for (int i = 0; i < R; ++i)
            wv[i] = load_packet<P, Masked, R>(w + packet_offset<P, R, Overlapped>(i, last), i, mask);
        for (int g = 0; g < G; ++g) {
            const V xv = P::set1(x[g * term.stride]);
            for (int i = 0; i < R; ++i)
                acc[g][i] = P::madd(wv[i], xv, acc[g][i]);
        }
    }
}

template <typename P, int R, int G, bool Masked, bool Overlapped, typename A = NoActivation>
ALWAYS_INLINE void frame_group(const MixCall& call, int first_row, int t, typename P::Mask mask)
{
    using V = typename P::V;
    const int last = call.ld - first_row - P::size;
    V acc[G][R];
    for (int i = 0; i < R; ++i) {
        const int at = first_row + packet_offset<P, R, Overlapped>(i, last);
        const V b = call.bias ? load_packet<P, Masked, R>(call.bias + at, i, mask) : P::zero();
        for (int g = 0; g < G; ++g)
            acc[g][i] = b;
    }
    for (int k = 0; k < call.count; ++k) {
        const ProductTerm& term = call.terms[k];
        switch (term.inner) { // the channel counts of common models, unrolled
        case 1:
            accumulate<P, R, G, 1, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 2:
            accumulate<P, R, G, 2, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 4:
            accumulate<P, R, G, 4, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 6:
            accumulate<P, R, G, 6, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 8:
            accumulate<P, R, G, 8, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 12:
            accumulate<P, R, G, 12, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        case 16:
            accumulate<P, R, G, 16, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
            break;
        default:
            accumulate<P, R, G, 0, Masked, Overlapped>(term, call.ld, first_row, t, acc, mask);
        }
    }
    if constexpr (A::active) {
        // The group's values activated together: their chains overlap each other and the products
        // of the next group.
        static_assert(!Masked, "the activated kernels take whole packets");
        V values[G * R];
        for (int g = 0; g < G; ++g) {
            const float* addend = call.addend ? call.addend + (t + g) * call.addend_stride + first_row : nullptr;
            for (int i = 0; i < R; ++i) {
                const int at = packet_offset<P, R, Overlapped>(i, last);
                V value = acc[g][i];
                if (call.scale)
                    value = P::add(P::mul(value, P::load(call.scale + first_row + at)),
                                   P::load(call.offset + first_row + at));
                if (addend)
                    value = P::add(value, P::load(addend + at));
                values[g * R + i] = value;
            }
        }
        if constexpr (A::gates) {
            A::template gate<G, R>(values, call, t);
        } else {
            A::template apply<G * R>(values);
            for (int g = 0; g < G; ++g)
                for (int i = 0; i < R; ++i)
                    P::store(call.out + (t + g) * call.out_stride + first_row +
                                 packet_offset<P, R, Overlapped>(i, last),
                             values[g * R + i]);
        }
        return;
    }
    // A masked 8-float packet that is a whole column of gapless columns is stored whole, but for the
    // last frame: its lanes beyond the column land in the next column, which is stored after it and
    // read by nothing before (out overlaps no input). Measured: AVX2's masked stores are slow;
    // AVX-512's overlapping whole stores are slower than its masked ones.
    constexpr bool whole_stores = Masked && R == 1 && P::size == 8;
    [[maybe_unused]] const bool whole_columns =
        whole_stores && first_row == 0 && call.out_stride == call.ld && (!call.addend || call.addend_stride == call.ld);
    for (int g = 0; g < G; ++g) {
        float* out = call.out + (t + g) * call.out_stride + first_row;
        const float* addend = call.addend ? call.addend + (t + g) * call.addend_stride + first_row : nullptr;
        if constexpr (whole_stores)
            if (whole_columns && t + g + 1 < call.n) {
                V value = acc[g][0];
                if (call.scale)
                    value = P::add(P::mul(value, P::load(call.scale, mask)), P::load(call.offset, mask));
                if (addend)
                    value = P::add(value, P::load(addend));
                P::store(out, value);
                continue;
            }
        for (int i = 0; i < R; ++i) {
            const int at = packet_offset<P, R, Overlapped>(i, last);
            V value = acc[g][i];
            if (call.scale) {
                const int row = first_row + at;
                value = P::add(P::mul(value, load_packet<P, Masked, R>(call.scale + row, i, mask)),
                               load_packet<P, Masked, R>(call.offset + row, i, mask));
            }
            if (addend)
                value = P::add(value, load_packet<P, Masked, R>(addend + at, i, mask));
            store_packet<P, Masked, R>(out + at, value, i, mask);
        }
    }
}

// Frames per group: enough independent accumulators to hide the multiply-add latency, few enough
// to stay in registers with the weights. A packet type whose compiler keeps fewer vectors in
// registers says how many (P::registers): the accumulators, the weights and a broadcast then fit.
template <typename...> using void_type = void;
template <typename P, typename = void> struct vector_registers {
    static constexpr int value = 0; // no limit given
};
template <typename P> struct vector_registers<P, void_type<decltype(P::registers)>> {
    static constexpr int value = P::registers;
};
template <typename P> constexpr int group_frames(int packets)
{
    const int frames = packets == 1 ? 8 : packets == 2 ? 6 : packets == 3 ? 4 : 3;
    const int registers = vector_registers<P>::value;
    const int fitting = (registers - packets - 1) / packets;
    return registers == 0 || fitting >= frames ? frames : fitting < 1 ? 1 : fitting;
}

// The frames left after the full groups (fewer than G + 1) as one group: its accumulators are
// independent chains where one frame at a time would wait on each multiply-add's latency.
template <typename P, int R, int G, bool Masked, bool Overlapped, typename A>
ALWAYS_INLINE void tail_group(const MixCall& call, int first_row, int t, typename P::Mask mask)
{
    if constexpr (G > 0) {
        if (call.n - t == G)
            frame_group<P, R, G, Masked, Overlapped, A>(call, first_row, t, mask);
        else
            tail_group<P, R, G - 1, Masked, Overlapped, A>(call, first_row, t, mask);
    }
}

template <typename P, int R, bool Masked, bool Overlapped, typename A>
ALWAYS_INLINE void row_frames(const MixCall& call, int first_row)
{
    constexpr int G = group_frames<P>(R);
    typename P::Mask mask = 0;
    if constexpr (Masked) // the valid rows of the last packet
        mask = static_cast<typename P::Mask>((1u << (call.ld - first_row - (R - 1) * P::size)) - 1u);
    int t = call.first_frame;
    for (; t + G <= call.n; t += G)
        frame_group<P, R, G, Masked, Overlapped, A>(call, first_row, t, mask);
    tail_group<P, R, G - 1, Masked, Overlapped, A>(call, first_row, t, mask);
}

// Packets of up to 8 floats work on a copy of the call: its fields then stay in registers, where the
// caller's would be read again after every store (vector stores may alias anything). Measured: faster
// at AVX2; AVX-512's 16-float kernels came out slower with it.
template <typename P, int R, bool Masked = false, bool Overlapped = false, typename A = NoActivation>
void row_kernel(const MixCall& shared_call, int first_row)
{
    if constexpr (P::size <= 8) {
        const MixCall call = shared_call;
        row_frames<P, R, Masked, Overlapped, A>(call, first_row);
    } else {
        row_frames<P, R, Masked, Overlapped, A>(shared_call, first_row);
    }
}

// The LSTM's gate rows, R packets of P at a time, for P's widest packet: one product then one sum
// per weight, in the column order.
template <typename P, int R>
ALWAYS_INLINE void gate_chunk(const float* w, int ld, int cols, const float* xh, const float* b, float* gates)
{
    using V = typename P::V;
    V sum[R];
    for (int i = 0; i < R; ++i)
        sum[i] = P::zero();
    for (int j = 0; j < cols; ++j, w += ld) {
        const V v = P::set1(xh[j]);
        for (int i = 0; i < R; ++i)
            sum[i] = P::add(sum[i], P::mul(P::load(w + i * P::size), v));
    }
    for (int i = 0; i < R; ++i)
        P::store(gates + i * P::size, P::add(sum[i], P::load(b + i * P::size)));
}

template <typename P> void lstm_gates(const float* w, int rows, int cols, const float* xh, const float* b, float* gates)
{
    int r = 0;
    // Eight running sums where a packet holds 16 rows: four leave the adds waiting on their latency.
    if constexpr (P::size == 16)
        for (; r + 128 <= rows; r += 128)
            gate_chunk<P, 8>(w + r, rows, cols, xh, b + r, gates + r);
    for (; r + 64 <= rows; r += 64)
        gate_chunk<P, 64 / P::size>(w + r, rows, cols, xh, b + r, gates + r);
    for (; r < rows; r += 16)
        gate_chunk<P, 16 / P::size>(w + r, rows, cols, xh, b + r, gates + r);
}

template <typename P> float lstm_head(const float* row, const float* h, int count)
{
    using V = typename P::V;
    constexpr int R = 16 / P::size;
    V sum[R];
    for (int i = 0; i < R; ++i)
        sum[i] = P::mul(P::load(row + i * P::size), P::load(h + i * P::size));
    for (int k = 16; k < count; k += 16)
        for (int i = 0; i < R; ++i)
            sum[i] = P::add(sum[i], P::mul(P::load(row + k + i * P::size), P::load(h + k + i * P::size)));
    float s[16];
    for (int i = 0; i < R; ++i)
        P::store(s + i * P::size, sum[i]);
    for (int i = 0; i < 8; ++i) // fixed trip counts, so that the compiler keeps these in vectors
        s[i] = s[i] + s[i + 8];
    for (int i = 0; i < 4; ++i)
        s[i] = s[i] + s[i + 4];
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// The table entries for full packets F (masked when F::masked), half packets H and quarter packets Q;
// with Overlapped, also the kernels whose last packet ends at the last row; with an active A, the
// full-packet kernels that apply it (tanh_rows).
template <typename F, typename H, typename Q, bool Overlapped = false, typename A = NoActivation>
constexpr Products row_products(const Products& packed)
{
    Products p = packed;
    p.full_size = F::size;
    p.half_size = H::size;
    p.quarter_size = Q::size;
    p.full_rows[0] = row_kernel<F, 1>;
    p.full_rows[1] = row_kernel<F, 2>;
    p.full_rows[2] = row_kernel<F, 3>;
    p.full_rows[3] = row_kernel<F, 4>;
    p.masked_full_rows = F::masked ? row_kernel<F, 1, F::masked> : nullptr;
    if constexpr (Overlapped) {
        p.overlapped_rows[0] = row_kernel<F, 1, false, true>;
        p.overlapped_rows[1] = row_kernel<F, 2, false, true>;
        p.overlapped_rows[2] = row_kernel<F, 3, false, true>;
        p.overlapped_rows[3] = row_kernel<F, 4, false, true>;
    }
    if constexpr (A::active) {
        p.tanh_rows[0] = row_kernel<F, 1, false, false, A>;
        p.tanh_rows[1] = row_kernel<F, 2, false, false, A>;
        p.tanh_rows[2] = row_kernel<F, 3, false, false, A>;
        p.tanh_rows[3] = row_kernel<F, 4, false, false, A>;
    }
    p.half_rows = row_kernel<H, 1>;
    p.quarter_rows = row_kernel<Q, 1>;
    p.scalar_rows[0] = row_kernel<ScalarRows, 1>;
    p.scalar_rows[1] = row_kernel<ScalarRows, 2>;
    p.scalar_rows[2] = row_kernel<ScalarRows, 3>;
    return p;
}
