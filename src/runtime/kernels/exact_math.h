// The library's own tanhf, expm1f and expf, one float at a time, and their array forms: fdlibm's
// tanhf and expm1f and Arm's expf as glibc 2.36 builds them (s_tanhf.c, s_expm1f.c, e_expf.c),
// statement for statement (errno and flags left out), so that the bits depend on no C library.
// expf's core comes in glibc's two x86_64 builds: Fused (FMA) and plain; all else is rounded as
// written. Included inside a level's namespace (after glibc_math.h), so that each level compiles its
// own copy.

ALWAYS_INLINE std::uint32_t bits_of_float(float x)
{
    // Copying the bytes reads the bit pattern without breaking the aliasing rules, which a pointer
    // cast would.
    std::uint32_t b;
    __builtin_memcpy(&b, &x, sizeof b);
    return b;
}

ALWAYS_INLINE float float_of_bits(std::uint32_t b)
{
    float x;
    __builtin_memcpy(&x, &b, sizeof x);
    return x;
}

// Writes x as k ln2 + r with |r| at most about 0.5 ln2, approximates expm1(r) as r - e, then
// scales by 2^k and takes the 1 off in an order that depends on k.
ALWAYS_INLINE float expm1f_scalar(float x)
{
    using namespace expm1f_const;
    constexpr float one = 1.0f, huge = 1.0e+30f, tiny = 1.0e-30f, o_threshold = 8.8721679688e+01f;
    std::uint32_t hx = bits_of_float(x);
    const bool negative = (hx & 0x80000000u) != 0;
    // With the sign bit gone, integer order of the bits is order of magnitude, so the thresholds
    // below compare as integers.
    hx &= 0x7fffffff;

    if (hx >= 0x4195b844) { // |x| >= 27 ln2
        if (hx >= 0x42b17218) {
            if (hx > 0x7f800000)
                return x + x; // NaN
            if (hx == 0x7f800000)
                return negative ? -1.0f : x;
            if (x > o_threshold)
                return __builtin_inff(); // huge * huge
        }
        // Rounds to exactly -1. Large negative finite inputs from the block above land here too.
        if (negative)
            return tiny - one;
    }

    float hi, lo, c = 0.0f;
    int k;
    if (hx > 0x3eb17218) {     // |x| > 0.5 ln2
        if (hx < 0x3f851592) { // and < 1.5 ln2
            hi = negative ? x + ln2_hi : x - ln2_hi;
            lo = negative ? -ln2_lo : ln2_lo;
            k = negative ? -1 : 1;
        } else {
            // The half carries the sign of x because the cast truncates toward zero: x = 3 gives
            // 4.83 and k = 4, x = -3 gives k = -4.
            k = static_cast<int>(invln2 * x + (negative ? -0.5f : 0.5f));
            const float t = static_cast<float>(k);
            hi = x - t * ln2_hi; // t * ln2_hi is exact here
            lo = t * ln2_lo;
        }
        x = hi - lo;
        // What rounding lost in hi - lo, fed back into e below. It must be taken before hi and lo
        // go out of use and with the new x.
        c = (hi - x) - lo;
    } else if (hx < 0x33000000) { // |x| < 2^-25
        // The two sums are equal, so the difference is 0 and x comes back unchanged.
        const float t = huge + x;
        return x - (t - (huge + x));
    } else {
        k = 0;
    }

    const float hfx = 0.5f * x;
    const float hxs = x * hfx;
    const float r1 = one + hxs * (Q1 + hxs * (Q2 + hxs * (Q3 + hxs * (Q4 + hxs * Q5))));
    float t = 3.0f - r1 * hfx;
    float e = hxs * ((r1 - t) / (6.0f - x * t));
    // No reduction took place, so there is no c to correct for.
    if (k == 0)
        return x - (x * e - hxs);
    e = (x * (e - c) - c);
    e -= hxs;
    if (k == -1)
        return 0.5f * (x - e) - 0.5f;
    if (k == 1) {
        if (x < -0.25f)
            return -2.0f * (e - (x + 0.5f));
        return one + 2.0f * (x - e);
    }
    // Added to a float's bits, this multiplies it by 2^k. The unsigned cast lets negative k wrap:
    // k = -2 gives 0xff000000, which turns 0x3f800000 (1.0) into 0x3e800000 (0.25).
    const std::uint32_t k_exponent = static_cast<std::uint32_t>(k) << 23;
    if (k <= -2 || k > 56)
        return float_of_bits(bits_of_float(one - (e - x)) + k_exponent) - one;
    float y;
    if (k < 23) {
        // For k = 2 this is 0x3f400000, or 0.75; scaling y by 4 then yields 4 (1 + r) - 1.
        t = float_of_bits(0x3f800000u - (0x1000000u >> k)); // 1 - 2^-k
        y = t - (e - x);
    } else {
        // 1 - 2^-k stops fitting a float above k = 24, so here 2^-k joins the small correction
        // before the 1 is added.
        t = float_of_bits(static_cast<std::uint32_t>(0x7f - k) << 23); // 2^-k
        y = x - (e + t);
        y += one;
    }
    return float_of_bits(bits_of_float(y) + k_exponent);
}

// Works on |x| through expm1f_scalar and restores the sign at the end, so the result is exactly
// odd.
ALWAYS_INLINE float tanhf_scalar(float x)
{
    constexpr float one = 1.0f, two = 2.0f, tiny = 1.0e-30f;
    const std::uint32_t jx = bits_of_float(x);
    const std::uint32_t ix = jx & 0x7fffffff;
    const bool negative = (jx & 0x80000000u) != 0;
    if (ix >= 0x7f800000) // inf or NaN
        return negative ? one / x - one : one / x + one;
    float z;
    if (ix < 0x41b00000) { // |x| < 22
        if (ix == 0)
            return x;
        if (ix < 0x24000000) // |x| < 2^-55
            return x * (one + x);
        if (ix >= 0x3f800000) {
            const float t = expm1f_scalar(two * __builtin_fabsf(x));
            // With t = e^(2|x|) - 1 this is tanh: |x| = 1 gives t = 6.389 and 1 - 2 / 8.389 =
            // 0.7616.
            z = one - two / (t + two);
        } else {
            const float t = expm1f_scalar(-two * __builtin_fabsf(x));
            // Below 1 the negative exponent form avoids subtracting from 1, which would cancel the
            // digits of a small result.
            z = -t / (t + two);
        }
    } else {
        z = one - tiny;
    }
    return negative ? -z : z;
}

template <bool Fused> ALWAYS_INLINE float expf_scalar(float x)
{
    using namespace expf_const;
    const std::uint32_t abstop = (bits_of_float(x) >> 20) & 0x7ff;
    if (abstop >= 0x42b) { // |x| >= 88 or NaN
        // Tested before the next line, whose x + x would return -inf; +inf and NaN do pass through
        // it.
        if (bits_of_float(x) == 0xff800000u)
            return 0.0f;
        if (abstop >= 0x7f8)
            return x + x;
        if (x > overflow_above)
            return __builtin_inff();
        if (x < zero_below)
            return 0.0f;
        if (x < smallest_below)
            return smallest;
    }
    const double xd = x;
    double kd, r;
    if constexpr (Fused) {
        kd = __builtin_fma(invln2_scaled, xd, shift);
    } else {
        // Here r holds the whole scaled product for now; it becomes the remainder only once kd is
        // subtracted.
        r = invln2_scaled * xd;
        kd = r + shift;
    }
    // Adding shift rounded the scaled x to an integer k held in the low bits of kd, so the bits
    // must be copied before shift is subtracted again.
    std::uint64_t ki;
    __builtin_memcpy(&ki, &kd, sizeof ki);
    kd -= shift;
    if constexpr (Fused)
        r = __builtin_fma(invln2_scaled, xd, -kd);
    else
        r = r - kd;
    // The low five bits of k pick the entry and the rest reach the exponent field at bit 52: k =
    // 35 reads entry 3 and raises the exponent by 1.
    const std::uint64_t t = tab[ki % 32] + (ki << 47);
    double s;
    __builtin_memcpy(&s, &t, sizeof s);
    double y;
    if constexpr (Fused) {
        const double z = __builtin_fma(c0, r, c1);
        y = __builtin_fma(z, r * r, __builtin_fma(c2, r, 1.0));
    } else {
        // The same operations in the same order as expf2_core in baseline.cpp; regrouping them
        // would let the scalar and vector bits differ.
        const double z = c0 * r + c1;
        y = z * (r * r) + (c2 * r + 1.0);
    }
    return static_cast<float>(y * s);
}

template <bool Fused> ALWAYS_INLINE float sigmoid_scalar(float x)
{
    // Saturates cleanly: an expf of 0 gives 1 and an infinite one gives 0.
    return 1.0f / (expf_scalar<Fused>(-x) + 1.0f);
}

// The scalar functions element by element, for VectorMath.
template <float (*F)(float)> void map_scalar(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = F(in[i]);
}

template <bool Fused> float silu_scalar(float x)
{
    return sigmoid_scalar<Fused>(x) * x;
}

// gates holds four consecutive runs of units floats, in the order i, f, g, o; cell is updated in
// place.
template <bool Fused> void lstm_cell_scalar(const float* gates, float* cell, float* hidden, int units)
{
    for (int k = 0; k < units; ++k) {
        const float i = sigmoid_scalar<Fused>(gates[k]);
        const float f = sigmoid_scalar<Fused>(gates[units + k]);
        const float g = tanhf_scalar(gates[2 * units + k]);
        const float o = sigmoid_scalar<Fused>(gates[3 * units + k]);
        cell[k] = i * g + f * cell[k];
        // Reads the cell value just written, so it has to follow the update.
        hidden[k] = o * tanhf_scalar(cell[k]);
    }
}
