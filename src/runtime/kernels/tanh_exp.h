// tanhf (s_tanhf.c with the expm1f it calls) and the branches around e_expf.c's core, in glibc
// 2.36's operations with each branch turned into a blend, written once over a level's vector
// operations. Included inside a level's namespace after it defines: the types Floats, Ints and Lanes
// (a per-lane condition); f32, i32, as_float, as_int; select (on Floats and on Ints); less, greater
// and equal of Ints against a constant, below and above of Floats against one (ordered), either (the
// union of two conditions), all_lanes (true when a condition holds in every lane), keep and
// keep_unless (an Ints value where a condition holds, or where it does not, else 0); max_i and
// min_i of Ints; add, sub, mul, div of Floats, sub_unless (a - b where a condition does not hold,
// else a); cvtt and cvt (float <-> int), trunc (toward zero, kept a float); and_i, xor_i, sub_i,
// shift_left, shift_right, shift_right_lanes (per-lane count; one above 31, read unsigned, gives
// 0); add_exponent; few_registers (true where N chains of tanh would spill many values); and
// expf_cores<Fused>, the double-precision core of expf over all lanes.

ALWAYS_INLINE Floats negate(Floats v)
{
    return as_float(xor_i(as_int(v), i32(INT32_MIN)));
}

// expf-1 as s_expm1f.c computes it, for the arguments tanhf passes: (-2, -2^-54] and [2, 44).
// Paths glibc takes only outside that range (|x| >= 27 ln2 with x < 0, overflow, k = 1) are left out.
ALWAYS_INLINE Floats expm1f_for_tanh(Floats x)
{
    using namespace expm1f_const;
    const Floats one = f32(1.0f);
    const Ints hx = and_i(as_int(x), i32(0x7fffffff));
    const Lanes negative = less(as_int(x), 0);

    // Argument reduction x = k ln2 + hi - lo; k = 0 up to 0.5 ln2, +-1 below 1.5 ln2, else rounded.
    Ints k = cvtt(add(mul(f32(invln2), x), select(negative, f32(-0.5f), f32(0.5f))));
    k = select(less(hx, 0x3f851592), select(negative, i32(-1), i32(1)), k);
    k = select(less(hx, 0x3eb17219), i32(0), k);
    const Floats t = cvt(k); // k = 0 gives hi = x, lo = 0, as glibc's k = 0 path
    const Floats hi = sub(x, mul(t, f32(ln2_hi)));
    const Floats lo = mul(t, f32(ln2_lo));
    const Floats xr = sub(hi, lo);
    const Floats c = sub(sub(hi, xr), lo);

    const Floats hfx = mul(f32(0.5f), xr);
    const Floats hxs = mul(xr, hfx);
    Floats r1 = add(f32(Q4), mul(hxs, f32(Q5)));
    r1 = add(f32(Q3), mul(hxs, r1));
    r1 = add(f32(Q2), mul(hxs, r1));
    r1 = add(f32(Q1), mul(hxs, r1));
    r1 = add(one, mul(hxs, r1));
    const Floats tt = sub(f32(3.0f), mul(r1, hfx));
    const Floats e = mul(hxs, div(sub(r1, tt), sub(f32(6.0f), mul(xr, tt))));

    const Floats if_k0 = sub(xr, sub(mul(xr, e), hxs));
    const Floats ek = sub(sub(mul(xr, sub(e, c)), c), hxs);
    const Floats if_k_minus_1 = sub(mul(f32(0.5f), sub(xr, ek)), f32(0.5f));
    const Ints k_exponent = shift_left(k, 23);
    const Floats ek_minus_x = sub(ek, xr);
    const Floats if_k_far = sub(add_exponent(sub(one, ek_minus_x), k_exponent), one);
    const Floats one_minus_2_to_minus_k = as_float(sub_i(i32(0x3f800000), shift_right_lanes(i32(0x1000000), k)));
    const Floats if_k_below_23 = add_exponent(sub(one_minus_2_to_minus_k, ek_minus_x), k_exponent);
    const Floats two_to_minus_k = as_float(shift_left(sub_i(i32(0x7f), k), 23));
    const Floats if_k_from_23 = add_exponent(add(sub(xr, add(ek, two_to_minus_k)), one), k_exponent);

    Floats y = select(less(k, 23), if_k_below_23, if_k_from_23);
    y = select(either(less(k, -1), greater(k, 56)), if_k_far, y);
    y = select(equal(k, -1), if_k_minus_1, y);
    y = select(equal(k, 0), if_k0, y);
    return select(less(hx, 0x33000000), x, y);
}

// tanhf for every input.
ALWAYS_INLINE Floats tanhf_vector(Floats x)
{
    const Floats one = f32(1.0f);
    const Ints ix = and_i(as_int(x), i32(0x7fffffff));
    const Lanes negative = less(as_int(x), 0);
    const Floats ax = as_float(ix);
    const Lanes below_one = less(ix, 0x3f800000);
    const Lanes inf_nan = greater(ix, 0x7f7fffff);

    const Floats t = expm1f_for_tanh(select(below_one, mul(ax, f32(-2.0f)), add(ax, ax)));
    // Each lane needs one of three divisions: -t / (t + 2) below 1, 2 / (t + 2) up to 22, 1 / x for
    // inf and NaN; one division serves them all.
    const Floats numerator = select(inf_nan, one, select(below_one, negate(t), f32(2.0f)));
    const Floats q = div(numerator, select(inf_nan, x, add(t, f32(2.0f))));
    Floats z = select(below_one, q, sub(one, q));
    z = select(less(ix, 0x41b00000), z, one); // |x| >= 22: 1 - 1e-30 rounds to 1
    z = as_float(xor_i(as_int(z), and_i(as_int(x), i32(INT32_MIN))));

    z = select(less(ix, 0x24000000), mul(add(one, x), x), z); // also +-0
    return select(inf_nan, select(negative, sub(q, one), add(q, one)), z);
}

// tanhf over the ranges that audio takes, for N vectors side by side: tanhf_vector with every
// branch that no lane of the range takes left out. Moderate: 2^-26 <= |x| < 7.5, where of expm1f's
// reduction integer k only 0, -1 and -2..-3 remain below |x| = 1 and 3..22 above it; below one, as
// quiet signals and small layers give, only the first kind. Driven: any |x| >= 2^-26 but NaN, which
// adds k = 23..27 up to |x| = 9.5 and, from there to infinity, tanhf's exact +-1 (a saturator
// driven hard). One vector is a chain of about forty dependent operations and two divisions, so the
// N independent chains are written interleaved, for the core to run them at once.
template <int N> ALWAYS_INLINE TanhRange tanh_range(const Floats* x)
{
    // The largest and smallest |x| of each lane over the group, then three tests of those alone.
    Ints largest = and_i(as_int(x[0]), i32(0x7fffffff)), smallest = largest;
    for (int j = 1; j < N; ++j) {
        const Ints ix = and_i(as_int(x[j]), i32(0x7fffffff));
        largest = max_i(largest, ix);
        smallest = min_i(smallest, ix);
    }
    if (!all_lanes(greater(smallest, 0x32800000 - 1)))
        return TanhRange::GENERAL;
    return all_lanes(less(largest, 0x3f800000))   ? TanhRange::BELOW_ONE
           : all_lanes(less(largest, 0x40f00000)) ? TanhRange::MODERATE
           : all_lanes(less(largest, 0x7f800001)) ? TanhRange::DRIVEN
                                                  : TanhRange::GENERAL;
}

template <int N, TanhRange R> ALWAYS_INLINE void tanhf_common_range(const Floats* x, Floats* out)
{
    constexpr bool Below = R == TanhRange::BELOW_ONE;
    constexpr bool Driven = R == TanhRange::DRIVEN;
    using namespace expm1f_const;
    const Floats one = f32(1.0f);
    // expm1f's argument is -2|x| below 1 and 2|x| above: flip holds the sign bit in the lanes below
    // one, and every sign that depends on it is an exclusive or with it, not a select. A level with
    // few registers (few_registers) keeps only k and the result's sign bits past the reduction and
    // derives the conditions from k again, for more of the N chains to fit its registers.
    Ints ix[N], k[N], sign[N];
    Lanes one_up[N], past_half[N];
    Floats a[N], t[N];
    RYK_EACH ix[j] = and_i(as_int(x[j]), i32(0x7fffffff));
    // k: 0 up to 0.5 ln2, else x / ln2 rounded half away from zero, which is glibc's +-1 up to
    // 1.5 ln2 too; only 0.5 ln2 itself would round up, so the lanes up to there take 0 by a mask.
    // trunc gives k as a float without the trip through the integers.
    RYK_EACH
    {
        // |x| >= 1: greater than a constant is one instruction at every level
        one_up[j] = greater(ix[j], 0x3f7fffff);
        const Ints flip = Below ? i32(INT32_MIN) : keep_unless(one_up[j], i32(INT32_MIN));
        sign[j] = xor_i(and_i(as_int(x[j]), i32(INT32_MIN)), flip);
        const Floats twice = add(as_float(ix[j]), as_float(ix[j]));
        a[j] = as_float(xor_i(as_int(twice), flip));
        const Floats half = as_float(xor_i(as_int(f32(0.5f)), flip));
        past_half[j] = greater(as_int(twice), 0x3eb17218);
        const Floats rounded = as_float(keep(past_half[j], as_int(add(mul(f32(invln2), a[j]), half))));
        t[j] = trunc(rounded);
        k[j] = cvtt(rounded);
    }

    Floats xr[N], c[N], hxs[N], hfx[N], r1[N], e[N];
    RYK_EACH
    {
        const Floats hi = sub(a[j], mul(t[j], f32(ln2_hi)));
        const Floats lo = mul(t[j], f32(ln2_lo));
        xr[j] = sub(hi, lo);
        c[j] = sub(sub(hi, xr[j]), lo);
    }
    RYK_EACH hfx[j] = mul(f32(0.5f), xr[j]);
    RYK_EACH hxs[j] = mul(xr[j], hfx[j]);
    RYK_EACH r1[j] = add(f32(Q4), mul(hxs[j], f32(Q5)));
    RYK_EACH r1[j] = add(f32(Q3), mul(hxs[j], r1[j]));
    RYK_EACH r1[j] = add(f32(Q2), mul(hxs[j], r1[j]));
    RYK_EACH r1[j] = add(f32(Q1), mul(hxs[j], r1[j]));
    RYK_EACH r1[j] = add(one, mul(hxs[j], r1[j]));
    RYK_EACH
    {
        const Floats tt = sub(f32(3.0f), mul(r1[j], hfx[j]));
        e[j] = mul(hxs[j], div(sub(r1[j], tt), sub(f32(6.0f), mul(xr[j], tt))));
    }

    Floats y[N];
    RYK_EACH
    {
        // |x| >= 1 is k > 0 (from |x| = 9.5 on, where k may overflow, the result is set to 1 below)
        const Lanes up = few_registers ? greater(k[j], 0) : one_up[j];
        const Floats ek = sub(sub(mul(xr[j], sub(e[j], c[j])), c[j]), hxs[j]);
        const Floats ek_minus_x = sub(ek, xr[j]);
        // k <= -2 (below 1): (1 - (e - x)) scaled by 2^k, minus 1; k in 3..22: (1 - 2^-k - (e - x))
        // scaled. 1 - 2^-k is exact in floats, so it has glibc's bits 0x3f800000 - (0x1000000 >> k),
        // and a negative k shifts every bit out, leaving 1.
        const Floats one_minus =
            Below ? one : as_float(sub_i(i32(0x3f800000), shift_right_lanes(i32(0x1000000), k[j])));
        const Ints k_exponent = shift_left(k[j], 23);
        y[j] = add_exponent(sub(one_minus, ek_minus_x), k_exponent);
        y[j] = Below ? sub(y[j], one) : sub_unless(up, y[j], one);
        if constexpr (Driven) {
            const Floats two_to_minus_k = as_float(shift_left(sub_i(i32(0x7f), k[j]), 23));
            const Floats if_k_from_23 = add_exponent(add(sub(xr[j], add(ek, two_to_minus_k)), one), k_exponent);
            y[j] = select(greater(k[j], 22), if_k_from_23, y[j]);
        }
        const Floats if_k_minus_1 = sub(mul(f32(0.5f), sub(xr[j], ek)), f32(0.5f));
        y[j] = select(equal(k[j], -1), if_k_minus_1, y[j]);
        const Floats if_k0 = sub(xr[j], sub(mul(xr[j], e[j]), hxs[j]));
        y[j] = few_registers ? select(equal(k[j], 0), if_k0, y[j]) : select(past_half[j], y[j], if_k0);
    }
    // tanhf: -t / (t + 2) below 1 (as t / (t + 2) with the sign flipped), 1 - 2 / (t + 2) above,
    // then x's sign.
    RYK_EACH
    {
        const Lanes up = few_registers ? greater(k[j], 0) : one_up[j];
        const Floats q = div(Below ? y[j] : select(up, f32(2.0f), y[j]), add(y[j], f32(2.0f)));
        Floats z = Below ? q : select(up, sub(one, q), q);
        if constexpr (Driven)
            z = select(greater(ix[j], 0x4117ffff), one, z); // |x| >= 9.5
        out[j] = as_float(xor_i(as_int(z), sign[j]));
    }
}

template <int N> ALWAYS_INLINE void tanhf_group(const Floats* x, Floats* out)
{
    switch (tanh_range<N>(x)) {
    case TanhRange::BELOW_ONE:
        tanhf_common_range<N, TanhRange::BELOW_ONE>(x, out);
        break;
    case TanhRange::MODERATE:
        tanhf_common_range<N, TanhRange::MODERATE>(x, out);
        break;
    case TanhRange::DRIVEN:
        tanhf_common_range<N, TanhRange::DRIVEN>(x, out);
        break;
    case TanhRange::GENERAL:
        RYK_EACH out[j] = tanhf_vector(x[j]);
        break;
    }
}

template <bool Fused> ALWAYS_INLINE Floats expf_vector(Floats x)
{
    using namespace expf_const;
    Floats y = expf_cores<Fused>(x);
    // Below |x| = 88 (glibc's abstop < 0x42b) no lane takes a special case: the usual vector skips them.
    if (all_lanes(less(and_i(as_int(x), i32(0x7fffffff)), 0x42b00000)))
        return y;
    // |x| >= 88 and NaN, tested in the reverse of glibc's order so that its first match wins.
    y = select(below(x, smallest_below), f32(smallest), y);
    y = select(below(x, zero_below), f32(0.0f), y);
    y = select(above(x, overflow_above), f32(__builtin_inff()), y);
    const Ints abstop = and_i(shift_right(as_int(x), 20), i32(0x7ff));
    y = select(greater(abstop, 0x7f7), add(x, x), y); // inf and NaN
    return select(equal(as_int(x), static_cast<int>(0xff800000u)), f32(0.0f), y);
}

template <bool Fused> ALWAYS_INLINE Floats sigmoid_vector(Floats x)
{
    return div(f32(1.0f), add(expf_vector<Fused>(negate(x)), f32(1.0f)));
}

template <bool Fused> ALWAYS_INLINE Floats silu_vector(Floats x)
{
    return mul(sigmoid_vector<Fused>(x), x);
}

// The exact tanh as the activation of a product kernel (row_products.h): the kernel's values in
// groups of at most eight chains (as the maps run them), each value given the bits the map gives it.
struct TanhActivation {
    static constexpr bool active = true;
    static constexpr bool gates = false;
    template <int N> static ALWAYS_INLINE void apply(Floats* v)
    {
        if constexpr (N > 8) {
            apply<N / 2>(v);
            apply<N - N / 2>(v + N / 2);
        } else {
            tanhf_group<N>(v, v);
        }
    }
};
