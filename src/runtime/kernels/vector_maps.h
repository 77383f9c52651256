// The array forms of the vector math (see VectorMath), written once over a level's vectors of
// `width` floats: whole vectors, then the rest through a vector padded with a value of tanhf's
// common range. Every lane is independent, so a value's bits do not depend on where it falls.
// Included inside a level's namespace after tanh_exp.h, with load_floats and store_floats
// (unaligned) defined.

// Groups of tanh_group vectors, then of four, then single vectors, for the independent chains to
// overlap: each is a long chain of dependent operations, and the more of them the core sees at once
// the busier it stays. (tanh_group is the level's: AVX2 gains from 8 although its 16 registers then
// spill values.)
template <int N> ALWAYS_INLINE void tanhf_vectors(const float* in, float* out)
{
    Floats x[N], y[N];
    RYK_EACH x[j] = load_floats(in + width * j);
    tanhf_group<N>(x, y);
    RYK_EACH store_floats(out + width * j, y[j]);
}

void map_tanh(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + width * tanh_group <= count; i += width * tanh_group)
        tanhf_vectors<tanh_group>(in + i, out + i);
    if constexpr (tanh_group > 4)
        for (; i + width * 4 <= count; i += width * 4)
            tanhf_vectors<4>(in + i, out + i);
    for (; i + width <= count; i += width)
        tanhf_vectors<1>(in + i, out + i);
    if (i < count) {
        float lanes[width];
        for (int j = 0; j < width; ++j)
            lanes[j] = i + j < count ? in[i + j] : 0.5f;
        tanhf_vectors<1>(lanes, lanes);
        for (int j = 0; i + j < count; ++j)
            out[i + j] = lanes[j];
    }
}

// Two vectors at a time, for more independent work in flight.
template <Floats (*F)(Floats)> void map(const float* in, float* out, int count)
{
    int i = 0;
    for (; i + 2 * width <= count; i += 2 * width) {
        const Floats a = F(load_floats(in + i));
        const Floats b = F(load_floats(in + i + width));
        store_floats(out + i, a);
        store_floats(out + i + width, b);
    }
    for (; i + width <= count; i += width)
        store_floats(out + i, F(load_floats(in + i)));
    if (i < count) {
        float lanes[width];
        for (int j = 0; j < width; ++j)
            lanes[j] = i + j < count ? in[i + j] : 0.5f;
        store_floats(lanes, F(load_floats(lanes)));
        for (int j = 0; i + j < count; ++j)
            out[i + j] = lanes[j];
    }
}

// Whole chunks of `width` units load and store in place (the next step reads this step's state back
// at once), the four gate functions independent chains in one stretch of code, and N chunks side by
// side for more of them; the last units go through vectors padded with a value of tanhf's common
// range.
template <bool Fused, int N>
ALWAYS_INLINE void lstm_cell_chunks(const float* gates, int units, float* cell, float* hidden)
{
    // The output gate's sigmoid comes either with the others or after tanh(c): the core runs it beside
    // tanh(c) either way, and late it leaves the chain before it more registers. Late is faster for
    // one vector and for four or more, early for two (measured on a Zen 5 core).
    constexpr bool late_output = N != 2;
    Floats i[N], f[N], g[N], o[N], c[N], tanh_c[N];
    RYK_EACH i[j] = sigmoid_vector<Fused>(load_floats(gates + width * j));
    RYK_EACH f[j] = sigmoid_vector<Fused>(load_floats(gates + units + width * j));
    RYK_EACH g[j] = load_floats(gates + 2 * units + width * j);
    tanhf_group<N>(g, g);
    if constexpr (!late_output)
        RYK_EACH o[j] = sigmoid_vector<Fused>(load_floats(gates + 3 * units + width * j));
    RYK_EACH c[j] = add(mul(i[j], g[j]), mul(f[j], load_floats(cell + width * j)));
    RYK_EACH store_floats(cell + width * j, c[j]);
    tanhf_group<N>(c, tanh_c);
    if constexpr (late_output)
        RYK_EACH o[j] = sigmoid_vector<Fused>(load_floats(gates + 3 * units + width * j));
    RYK_EACH store_floats(hidden + width * j, mul(o[j], tanh_c[j]));
}

template <bool Fused> void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    int k = 0;
    for (; k + 8 * width <= units; k += 8 * width)
        lstm_cell_chunks<Fused, 8>(gates + k, units, cell + k, hidden + k);
    for (; k + 4 * width <= units; k += 4 * width)
        lstm_cell_chunks<Fused, 4>(gates + k, units, cell + k, hidden + k);
    for (; k + 2 * width <= units; k += 2 * width)
        lstm_cell_chunks<Fused, 2>(gates + k, units, cell + k, hidden + k);
    for (; k + width <= units; k += width)
        lstm_cell_chunks<Fused, 1>(gates + k, units, cell + k, hidden + k);
    if (k == units)
        return;
    const int n = units - k;
    float lanes[6][width];
    for (int j = 0; j < width; ++j) {
        for (int row = 0; row < 4; ++row)
            lanes[row][j] = j < n ? gates[row * units + k + j] : 0.5f;
        lanes[4][j] = j < n ? cell[k + j] : 0.5f;
    }
    lstm_cell_chunks<Fused, 1>(lanes[0], width, lanes[4], lanes[5]);
    for (int j = 0; j < n; ++j) {
        cell[k + j] = lanes[4][j];
        hidden[k + j] = lanes[5][j];
    }
}
