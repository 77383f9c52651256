// Element-wise work made only of additions, multiplications, divisions and absolute values,
// written as plain loops that the compiler vectorises at the including level's width. Each operation
// is IEEE-rounded as written (no contraction), so every level gives the same bits. Included inside a
// level's anonymous namespace; only builtins, so no inline code is shared with another level.

void map_fast_tanh(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        const float a = __builtin_fabsf(x);
        const float s = x * x;
        const float numerator = ((0.82122666f * a + 0.89322984f) * s + (2.4555075f * a + 2.4555075f)) * x;
        const float denominator = __builtin_fabsf(x * 0.8146427f * a + x) * (s + 2.4450665f) + 2.4450665f;
        out[i] = numerator / denominator;
    }
}

void map_softsign(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = x / (__builtin_fabsf(x) + 1.0f);
    }
}

void modulate(const ModulateCall& call)
{
    for (int t = 0; t < call.n; ++t) {
        const float* __restrict x = call.x + t * call.x_stride;
        const float* __restrict scale = call.scale + t * call.film_stride;
        float* __restrict out = call.out + t * call.out_stride;
        if (call.shift) {
            const float* __restrict shift = call.shift + t * call.film_stride;
            for (int r = 0; r < call.rows; ++r)
                out[r] = x[r] * scale[r] + shift[r];
        } else {
            for (int r = 0; r < call.rows; ++r)
                out[r] = x[r] * scale[r];
        }
    }
}
