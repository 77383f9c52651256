// Element-wise work made only of moves, additions, multiplications, divisions and absolute values,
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

// A fixed column length R > 0 makes each column a few whole-vector moves.
template <int R>
void copy_fixed(const float* from, std::ptrdiff_t from_stride, float* to, std::ptrdiff_t to_stride, int rows, int cols)
{
    const int length = R > 0 ? R : rows;
    for (int t = 0; t < cols; ++t) {
        const float* __restrict source = from + t * from_stride;
        float* __restrict target = to + t * to_stride;
        for (int r = 0; r < length; ++r)
            target[r] = source[r];
    }
}

void copy_columns(const float* from, std::ptrdiff_t from_stride, float* to, std::ptrdiff_t to_stride, int rows,
                  int cols)
{
    if (rows == 16)
        copy_fixed<16>(from, from_stride, to, to_stride, rows, cols);
    else if (rows == 8)
        copy_fixed<8>(from, from_stride, to, to_stride, rows, cols);
    else
        copy_fixed<0>(from, from_stride, to, to_stride, rows, cols);
}

template <int C>
void gate_fixed(const float* signal, const float* gate, float* out, std::ptrdiff_t out_stride, int rows, int n)
{
    const int length = C > 0 ? C : rows;
    for (int t = 0; t < n; ++t) {
        const float* __restrict s = signal + t * length;
        const float* __restrict g = gate + t * length;
        float* __restrict o = out + t * out_stride;
        for (int r = 0; r < length; ++r)
            o[r] = s[r] * g[r];
    }
}

void gate_columns(const float* signal, const float* gate, float* out, std::ptrdiff_t out_stride, int rows, int n)
{
    if (rows == 16)
        gate_fixed<16>(signal, gate, out, out_stride, rows, n);
    else if (rows == 8)
        gate_fixed<8>(signal, gate, out, out_stride, rows, n);
    else
        gate_fixed<0>(signal, gate, out, out_stride, rows, n);
}

template <int C>
void blend_fixed(const float* raw, const float* signal, const float* weight, float* out, std::ptrdiff_t out_stride,
                 int rows, int n)
{
    const int length = C > 0 ? C : rows;
    for (int t = 0; t < n; ++t) {
        const float* __restrict x = raw + t * length;
        const float* __restrict s = signal + t * length;
        const float* __restrict w = weight + t * length;
        float* __restrict o = out + t * out_stride;
        for (int r = 0; r < length; ++r)
            o[r] = w[r] * s[r] + (1.0f - w[r]) * x[r];
    }
}

void blend_columns(const float* raw, const float* signal, const float* weight, float* out, std::ptrdiff_t out_stride,
                   int rows, int n)
{
    if (rows == 16)
        blend_fixed<16>(raw, signal, weight, out, out_stride, rows, n);
    else if (rows == 8)
        blend_fixed<8>(raw, signal, weight, out, out_stride, rows, n);
    else
        blend_fixed<0>(raw, signal, weight, out, out_stride, rows, n);
}
