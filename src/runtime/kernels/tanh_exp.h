// tanhf (s_tanhf.c with the expm1f it calls) and the branches around e_expf.c's core, in glibc
// 2.36's operations with each branch turned into a blend, written once over a level's vector
// operations. Included inside a level's namespace after it defines: the types Floats, Ints and Lanes
// (a per-lane condition); f32, i32, as_float, as_int; select (on Floats and on Ints); less, greater
// and equal of Ints against a constant, below and above of Floats against one (ordered), either and
// both (the union and intersection of two conditions), all_lanes (true when a condition holds in
// every lane); add, sub, mul, div of Floats; cvtt and cvt (float <-> int); and_i, xor_i, sub_i,
// shift_left, shift_right, shift_right_lanes (per-lane count); add_exponent; and expf_cores<Fused>,
// the double-precision core of expf over all lanes.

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
    Lanes below_one = {}, moderate = {}, driven = {};
    RYK_EACH
    {
        const Ints ix = and_i(as_int(x[j]), i32(0x7fffffff));
        const Lanes above_tiny = greater(ix, 0x32800000 - 1);
        const Lanes b = both(above_tiny, less(ix, 0x3f800000));
        const Lanes m = both(above_tiny, less(ix, 0x40f00000));
        const Lanes d = both(above_tiny, less(ix, 0x7f800001));
        below_one = j == 0 ? b : both(below_one, b);
        moderate = j == 0 ? m : both(moderate, m);
        driven = j == 0 ? d : both(driven, d);
    }
    return all_lanes(below_one)  ? TanhRange::BELOW_ONE
           : all_lanes(moderate) ? TanhRange::MODERATE
           : all_lanes(driven)   ? TanhRange::DRIVEN
                                 : TanhRange::GENERAL;
}

template <int N, TanhRange R> ALWAYS_INLINE void tanhf_common_range(const Floats* x, Floats* out)
{
    constexpr bool Driven = R == TanhRange::DRIVEN;
    using namespace expm1f_const;
    const Floats one = f32(1.0f);
    Ints ix[N], k[N];
    Lanes one_up[N]; // |x| >= 1: greater than a constant is one instruction at every level
    Floats a[N], twice[N];
    RYK_EACH ix[j] = and_i(as_int(x[j]), i32(0x7fffffff));
    RYK_EACH one_up[j] = greater(ix[j], R == TanhRange::BELOW_ONE ? INT32_MAX : 0x3f7fffff); // none, or |x| >= 1
    // expm1f's argument: -2|x| below 1, 2|x| above.
    RYK_EACH
    {
        twice[j] = add(as_float(ix[j]), as_float(ix[j]));
        a[j] = R == TanhRange::BELOW_ONE ? negate(twice[j]) : select(one_up[j], twice[j], negate(twice[j]));
    }
    // k: 0 up to 0.5 ln2, -1 (a is negative there) up to 1.5 ln2, else rounded; the all-ones lanes of
    // a compare are the -1, and the lanes past 0.5 ln2 are those whose k is not 0.
    Lanes past_half[N];
    RYK_EACH
    {
        const Floats half = R == TanhRange::BELOW_ONE ? f32(-0.5f) : select(one_up[j], f32(0.5f), f32(-0.5f));
        past_half[j] = greater(as_int(twice[j]), 0x3eb17218);
        k[j] = select(greater(as_int(twice[j]), 0x3f851591), cvtt(add(mul(f32(invln2), a[j]), half)),
                      select(past_half[j], i32(-1), i32(0)));
    }

    Floats xr[N], c[N], hxs[N], hfx[N], r1[N], e[N];
    RYK_EACH
    {
        const Floats t = cvt(k[j]);
        const Floats hi = sub(a[j], mul(t, f32(ln2_hi)));
        const Floats lo = mul(t, f32(ln2_lo));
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
        const Floats ek = sub(sub(mul(xr[j], sub(e[j], c[j])), c[j]), hxs[j]);
        const Floats ek_minus_x = sub(ek, xr[j]);
        // k <= -2 (below 1): (1 - (e - x)) scaled by 2^k, minus 1; k in 3..22: (1 - 2^-k - (e - x))
        // scaled. 1 - 2^-k is exact in floats, so it has glibc's bits 0x3f800000 - (0x1000000 >> k).
        const Floats two_to_minus_k = as_float(shift_left(sub_i(i32(0x7f), k[j]), 23));
        const Floats t = R == TanhRange::BELOW_ONE ? one : select(one_up[j], sub(one, two_to_minus_k), one);
        const Ints k_exponent = shift_left(k[j], 23);
        y[j] = add_exponent(sub(t, ek_minus_x), k_exponent);
        if constexpr (R == TanhRange::BELOW_ONE)
            y[j] = sub(y[j], one);
        else
            y[j] = select(one_up[j], y[j], sub(y[j], one));
        if constexpr (Driven) {
            const Floats if_k_from_23 = add_exponent(add(sub(xr[j], add(ek, two_to_minus_k)), one), k_exponent);
            y[j] = select(greater(k[j], 22), if_k_from_23, y[j]);
        }
        const Floats if_k_minus_1 = sub(mul(f32(0.5f), sub(xr[j], ek)), f32(0.5f));
        y[j] = select(equal(k[j], -1), if_k_minus_1, y[j]);
        const Floats if_k0 = sub(xr[j], sub(mul(xr[j], e[j]), hxs[j]));
        y[j] = select(past_half[j], y[j], if_k0);
    }
    // tanhf: -t / (t + 2) below 1, 1 - 2 / (t + 2) above, then x's sign.
    RYK_EACH
    {
        const Floats numerator = R == TanhRange::BELOW_ONE ? negate(y[j]) : select(one_up[j], f32(2.0f), negate(y[j]));
        const Floats q = div(numerator, add(y[j], f32(2.0f)));
        Floats z = R == TanhRange::BELOW_ONE ? q : select(one_up[j], sub(one, q), q);
        if constexpr (Driven)
            z = select(greater(ix[j], 0x4117ffff), one, z); // |x| >= 9.5
        out[j] = as_float(xor_i(as_int(z), and_i(as_int(x[j]), i32(INT32_MIN))));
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
