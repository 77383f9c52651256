// The kernels of the blocks around the products: depthwise convolutions, sums and scalings of
// columns, the head sums, the activations without exp or tanh, the Eigen-order matrix-vector product
// and Linear's fixed-order dot product. Element-wise work is plain loops rounded as written (no
// contraction), which the compiler vectorises at the including level's width without changing a
// bit; the sums whose order matters are written over the level's packet traits (packets.h, included
// before). Included inside a level's anonymous namespace; only builtins.

// Tap by tap in their order, each product rounded, then added.
void depthwise(const DepthwiseCall& call)
{
    for (int t = 0; t < call.n; ++t) {
        float* __restrict out = call.out + t * call.out_stride;
        int k = 0;
        if (call.from_zero || call.count == 0) {
            for (int r = 0; r < call.rows; ++r)
                out[r] = 0.0f;
        } else {
            const float* x = call.taps[0].input + t * call.taps[0].stride;
            const float* w = call.taps[0].factors;
            for (int r = 0; r < call.rows; ++r)
                out[r] = x[r] * w[r];
            k = 1;
        }
        for (; k < call.count; ++k) {
            const float* x = call.taps[k].input + t * call.taps[k].stride;
            const float* w = call.taps[k].factors;
            for (int r = 0; r < call.rows; ++r)
                out[r] = out[r] + x[r] * w[r];
        }
        if (call.bias)
            for (int r = 0; r < call.rows; ++r)
                out[r] = out[r] + call.bias[r];
    }
}

void add_columns(const float* a, std::ptrdiff_t a_stride, const float* b, std::ptrdiff_t b_stride, float* out,
                 std::ptrdiff_t out_stride, int rows, int n)
{
    for (int t = 0; t < n; ++t) {
        const float* x = a + t * a_stride;
        const float* y = b + t * b_stride;
        float* __restrict o = out + t * out_stride;
        for (int r = 0; r < rows; ++r)
            o[r] = x[r] + y[r];
    }
}

void scale_columns(const float* in, std::ptrdiff_t in_stride, float factor, float* out, std::ptrdiff_t out_stride,
                   int rows, int n)
{
    for (int t = 0; t < n; ++t) {
        const float* x = in + t * in_stride;
        float* __restrict o = out + t * out_stride;
        for (int r = 0; r < rows; ++r)
            o[r] = x[r] * factor;
    }
}

// A chunk of four packets of the sum stays in registers while every addend is added to it in turn.
template <typename P> void accumulate(float* sum, const float* const* addends, int count, std::ptrdiff_t length)
{
    using V = typename P::V;
    constexpr int R = 4, chunk = R * P::size;
    std::ptrdiff_t start = 0;
    for (; start + chunk <= length; start += chunk) {
        V acc[R];
        for (int i = 0; i < R; ++i)
            acc[i] = P::load(sum + start + i * P::size);
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < R; ++i)
                acc[i] = P::add(acc[i], P::load(addends[k] + start + i * P::size));
        for (int i = 0; i < R; ++i)
            P::store(sum + start + i * P::size, acc[i]);
    }
    for (int k = 0; k < count; ++k)
        for (std::ptrdiff_t i = start; i < length; ++i)
            sum[i] = sum[i] + addends[k][i];
}

// The selects of std::min and std::max, (b < a ? b : a) and (a < b ? b : a), so NaN handling is theirs.
ALWAYS_INLINE float min_of(float a, float b)
{
    return b < a ? b : a;
}
ALWAYS_INLINE float max_of(float a, float b)
{
    return a < b ? b : a;
}

void map_relu(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = in[i] > 0.0f ? in[i] : 0.0f; // false for NaN, so NaN gives 0
}

void map_hardtanh(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = min_of(1.0f, max_of(-1.0f, in[i]));
}

void map_hardswish(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        const float t = min_of(max_of(x + 3.0f, 0.0f), 6.0f);
        out[i] = (t * x) * 0.16666667f;
    }
}

// Element i gets slopes[i mod n].
void prelu(float* values, int count, const float* slopes, int n)
{
    if (n == 1) {
        const float slope = slopes[0];
        for (int i = 0; i < count; ++i)
            values[i] = values[i] > 0.0f ? values[i] : values[i] * slope;
        return;
    }
    int i = 0;
    for (; i <= count - n; i += n)
        for (int j = 0; j < n; ++j) {
            const float x = values[i + j];
            values[i + j] = x > 0.0f ? x : x * slopes[j];
        }
    for (int j = 0; i < count; ++i, ++j) {
        const float x = values[i];
        values[i] = x > 0.0f ? x : x * slopes[j];
    }
}

void leaky_hardtanh(float* values, int count, const LeakyHardtanhShape& shape)
{
    const float low = shape.min_value, high = shape.max_value;
    const float low_slope = shape.min_slope, high_slope = shape.max_slope;
    for (int i = 0; i < count; ++i) {
        const float x = values[i];
        values[i] = x < low ? (x - low) * low_slope + low : x > high ? (x - high) * high_slope + high : x;
    }
}

// Rows first_row to first_row + P::size (all of them real rows): per column block a chain of the
// level's multiply-adds from zero in column order, added to the sum of the blocks before.
template <typename P>
ALWAYS_INLINE void matrix_vector_rows(const float* w, int rows, int cols, int block, const float* x, int first_row,
                                      float* out)
{
    using V = typename P::V;
    V result = P::zero();
    for (int j2 = 0; j2 < cols; j2 += block) {
        const int end = j2 + block < cols ? j2 + block : cols;
        V chain = P::zero();
        for (int j = j2; j < end; ++j)
            chain = P::madd(P::load(w + first_row + static_cast<std::ptrdiff_t>(j) * rows), P::set1(x[j]), chain);
        result = P::add(result, chain);
    }
    P::store(out + first_row, result);
}

// out = w x + bias (bias may be null), w column-major rows x cols, in the order of Eigen 3.4's
// column-major matrix-vector product as the level's build of it runs: rows in packets (F, then Q)
// as above; the last rows mod 4 by plain products and sums; a single row as one dot product, summed
// in turn. Q is the level's 4-float packet (its single rows where it has none).
template <typename F, typename Q>
void matrix_vector(const float* w, int rows, int cols, const float* x, const float* bias, float* out)
{
    if (rows == 1) {
        float sum = 0.0f;
        if (cols > 0) {
            float dot = w[0] * x[0];
            for (int j = 1; j < cols; ++j)
                dot = dot + w[j] * x[j];
            sum = sum + dot;
        }
        out[0] = bias ? sum + bias[0] : sum;
        return;
    }
    const int block = cols < 128 ? cols : (rows * static_cast<long long>(sizeof(float)) < 32000 ? 16 : 4);
    const int packed_rows = rows - rows % 4;
    int r = 0;
    for (; r + F::size <= packed_rows; r += F::size)
        matrix_vector_rows<F>(w, rows, cols, block, x, r, out);
    for (; r + Q::size <= packed_rows; r += Q::size)
        matrix_vector_rows<Q>(w, rows, cols, block, x, r, out);
    for (; r < rows; ++r) {
        float result = 0.0f;
        for (int j2 = 0; j2 < cols; j2 += block) {
            const int end = j2 + block < cols ? j2 + block : cols;
            float chain = 0.0f;
            for (int j = j2; j < end; ++j)
                chain = chain + w[r + static_cast<std::ptrdiff_t>(j) * rows] * x[j];
            result = result + chain;
        }
        out[r] = result;
    }
    if (bias)
        for (int i = 0; i < rows; ++i)
            out[i] = out[i] + bias[i];
}

// a[0] b[0] + ... + a[n-1] b[n-1]: 16 running sums (a pair of them over 32-value chunks, then one
// 16-value chunk), folded in halves, then the remainder in turn; fewer than 16 products in turn.
template <typename P> ALWAYS_INLINE float fixed_order_dot(const float* a, const float* b, int n)
{
    using V = typename P::V;
    constexpr int lanes = 16, R = lanes / P::size;
    if (n < lanes) {
        if (n == 0)
            return 0.0f;
        float sum = a[0] * b[0];
        for (int i = 1; i < n; ++i)
            sum = sum + a[i] * b[i];
        return sum;
    }
    const int chunks_end = n / lanes * lanes;
    const int pairs_end = n / (2 * lanes) * (2 * lanes);
    V s0[R], s1[R];
    for (int l = 0; l < R; ++l)
        s0[l] = P::mul(P::load(a + l * P::size), P::load(b + l * P::size));
    if (chunks_end > lanes) {
        for (int l = 0; l < R; ++l)
            s1[l] = P::mul(P::load(a + lanes + l * P::size), P::load(b + lanes + l * P::size));
        for (int i = 2 * lanes; i < pairs_end; i += 2 * lanes)
            for (int l = 0; l < R; ++l) {
                const int at = i + l * P::size;
                s0[l] = P::add(s0[l], P::mul(P::load(a + at), P::load(b + at)));
                s1[l] = P::add(s1[l], P::mul(P::load(a + at + lanes), P::load(b + at + lanes)));
            }
        for (int l = 0; l < R; ++l)
            s0[l] = P::add(s0[l], s1[l]);
        if (chunks_end > pairs_end)
            for (int l = 0; l < R; ++l) {
                const int at = pairs_end + l * P::size;
                s0[l] = P::add(s0[l], P::mul(P::load(a + at), P::load(b + at)));
            }
    }
    float s[lanes];
    for (int l = 0; l < R; ++l)
        P::store(s + l * P::size, s0[l]);
    for (int l = 0; l < 8; ++l)
        s[l] = s[l] + s[l + 8];
    for (int l = 0; l < 4; ++l)
        s[l] = s[l] + s[l + 4];
    float sum = (s[0] + s[2]) + (s[1] + s[3]);
    for (int i = chunks_end; i < n; ++i)
        sum = sum + a[i] * b[i];
    return sum;
}

// out[j] = fixed_order_dot(kernel, window + j, taps) for j < n.
template <typename P> void dot_frames(const float* kernel, const float* window, int taps, int n, float* out)
{
    for (int j = 0; j < n; ++j)
        out[j] = fixed_order_dot<P>(kernel, window + j, taps);
}

// The table entries, for full packets F and 4-float packets Q.
template <typename F, typename Q> constexpr Columns columns()
{
    return Columns{depthwise,     add_columns, scale_columns,  accumulate<F>,       map_relu,     map_hardtanh,
                   map_hardswish, prelu,       leaky_hardtanh, matrix_vector<F, Q>, dot_frames<F>};
}
