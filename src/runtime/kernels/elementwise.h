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

// (Restrict parameters, as the column loops below explain.)
ALWAYS_INLINE void scale_column(const float* __restrict x, const float* __restrict scale, float* __restrict out,
                                int rows)
{
    for (int r = 0; r < rows; ++r)
        out[r] = x[r] * scale[r];
}

ALWAYS_INLINE void scale_shift_column(const float* __restrict x, const float* __restrict scale,
                                      const float* __restrict shift, float* __restrict out, int rows)
{
    for (int r = 0; r < rows; ++r)
        out[r] = x[r] * scale[r] + shift[r];
}

void modulate(const ModulateCall& call)
{
    for (int t = 0; t < call.n; ++t) {
        const float* x = call.x + t * call.x_stride;
        const float* scale = call.scale + t * call.film_stride;
        float* out = call.out + t * call.out_stride;
        if (call.shift)
            scale_shift_column(x, scale, call.shift + t * call.film_stride, out, call.rows);
        else
            scale_column(x, scale, out, call.rows);
    }
}

// A fixed column length R > 0 makes each column a few whole-vector moves. Each column's loop takes
// its pointers as restrict parameters: GCC trusts those, but not restrict locals, and without that
// it moved a column of 16 one float at a time.
template <int R> ALWAYS_INLINE void copy_column(const float* __restrict source, float* __restrict target, int rows)
{
    const int length = R > 0 ? R : rows;
    for (int r = 0; r < length; ++r)
        target[r] = source[r];
}

template <int R>
void copy_fixed(const float* from, std::ptrdiff_t from_stride, float* to, std::ptrdiff_t to_stride, int rows, int cols)
{
    for (int t = 0; t < cols; ++t)
        copy_column<R>(from + t * from_stride, to + t * to_stride, rows);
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
ALWAYS_INLINE void gate_column(const float* __restrict s, const float* __restrict g, float* __restrict o, int rows)
{
    const int length = C > 0 ? C : rows;
    for (int r = 0; r < length; ++r)
        o[r] = s[r] * g[r];
}

template <int C>
void gate_fixed(const float* signal, const float* gate, float* out, std::ptrdiff_t out_stride, int rows, int n)
{
    const int length = C > 0 ? C : rows;
    for (int t = 0; t < n; ++t)
        gate_column<C>(signal + t * length, gate + t * length, out + t * out_stride, rows);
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
ALWAYS_INLINE void blend_column(const float* __restrict x, const float* __restrict s, const float* __restrict w,
                                float* __restrict o, int rows)
{
    const int length = C > 0 ? C : rows;
    for (int r = 0; r < length; ++r)
        o[r] = w[r] * s[r] + (1.0f - w[r]) * x[r];
}

template <int C>
void blend_fixed(const float* raw, const float* signal, const float* weight, float* out, std::ptrdiff_t out_stride,
                 int rows, int n)
{
    const int length = C > 0 ? C : rows;
    for (int t = 0; t < n; ++t)
        blend_column<C>(raw + t * length, signal + t * length, weight + t * length, out + t * out_stride, rows);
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
