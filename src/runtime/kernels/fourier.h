// The convolver's spectral kernels: radix-2 FFT passes over split real and imaginary arrays, and
// the sum of complex products of a partitioned convolution. Every value is a product or a sum
// rounded as written (no fused multiply-add, whatever the level), in an order that does not depend
// on the vector width, so every level gives the same bits. Included inside a level's anonymous
// namespace after packets.h (or the level's own traits), with P a packet type.

// One forward (decimation-in-frequency) butterfly row: a, b = x[j], x[j + half];
// x[j] = a + b; x[j + half] = (a - b) w[j].
ALWAYS_INLINE void frequency_butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br,
                                         float* __restrict bi, const float* __restrict wr, const float* __restrict wi,
                                         int n)
{
    for (int j = 0; j < n; ++j) {
        const float xr = ar[j], xi = ai[j], yr = br[j], yi = bi[j];
        ar[j] = xr + yr;
        ai[j] = xi + yi;
        const float dr = xr - yr, di = xi - yi;
        br[j] = dr * wr[j] - di * wi[j];
        bi[j] = dr * wi[j] + di * wr[j];
    }
}

// One inverse (decimation-in-time) butterfly row: t = x[j + half] w[j]; x[j] = a + t; x[j + half] = a - t.
ALWAYS_INLINE void time_butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br,
                                    float* __restrict bi, const float* __restrict wr, const float* __restrict wi, int n)
{
    for (int j = 0; j < n; ++j) {
        const float yr = br[j], yi = bi[j];
        const float tr = yr * wr[j] - yi * wi[j];
        const float ti = yr * wi[j] + yi * wr[j];
        const float xr = ar[j], xi = ai[j];
        ar[j] = xr + tr;
        ai[j] = xi + ti;
        br[j] = xr - tr;
        bi[j] = xi - ti;
    }
}

// The passes of half 1 and 2 (twiddles 1 and -i forward, 1 and +i inverse) without products.
template <bool Forward> void small_pass(float* re, float* im, int half, int groups)
{
    if (half == 1) {
        for (int g = 0; g < 2 * groups; g += 2) {
            const float ar = re[g], ai = im[g], br = re[g + 1], bi = im[g + 1];
            re[g] = ar + br;
            im[g] = ai + bi;
            re[g + 1] = ar - br;
            im[g + 1] = ai - bi;
        }
        return;
    }
    for (int g = 0; g < 4 * groups; g += 4) {
        float* r = re + g;
        float* i = im + g;
        if (Forward) {
            const float d0r = r[0] - r[2], d0i = i[0] - i[2], d1r = r[1] - r[3], d1i = i[1] - i[3];
            r[0] = r[0] + r[2];
            i[0] = i[0] + i[2];
            r[1] = r[1] + r[3];
            i[1] = i[1] + i[3];
            r[2] = d0r;
            i[2] = d0i;
            r[3] = d1i; // (d1) (-i)
            i[3] = -d1r;
        } else {
            const float t1r = -i[3], t1i = r[3]; // x[3] (+i)
            const float a0r = r[0], a0i = i[0], a1r = r[1], a1i = i[1];
            r[0] = a0r + r[2];
            i[0] = a0i + i[2];
            r[2] = a0r - r[2];
            i[2] = a0i - i[2];
            r[1] = a1r + t1r;
            i[1] = a1i + t1i;
            r[3] = a1r - t1r;
            i[3] = a1i - t1i;
        }
    }
}

// `groups` groups of 2 * half values (re and im apart), butterflies 0 to span - 1 of each.
template <bool Forward>
void fft_pass(float* re, float* im, const float* wr, const float* wi, int half, int groups, int span)
{
    if (half <= 2)
        return small_pass<Forward>(re, im, half, groups);
    for (int g = 0; g < groups; ++g) {
        const int at = 2 * half * g;
        if constexpr (Forward)
            frequency_butterflies(re + at, im + at, re + at + half, im + at + half, wr, wi, span);
        else
            time_butterflies(re + at, im + at, re + at + half, im + at + half, wr, wi, span);
    }
}

// y[j] = sum over p in order of x[p][j] h[p][j] for j in [first, first + count), complex values
// split into `size` real parts followed by `size` imaginary parts; each product's real part is
// xr hr - xi hi, its imaginary part xr hi + xi hr, and a sum starts at the first product.
template <typename Q>
ALWAYS_INLINE void complex_product_sum(const float* const* x, const float* const* h, int terms, std::ptrdiff_t size,
                                       int j, float* y)
{
    using V = typename Q::V;
    const auto product = [&](int p, V& pr, V& pi) {
        const V xr = Q::load(x[p] + j), xi = Q::load(x[p] + size + j);
        const V hr = Q::load(h[p] + j), hi = Q::load(h[p] + size + j);
        pr = Q::sub(Q::mul(xr, hr), Q::mul(xi, hi));
        pi = Q::add(Q::mul(xr, hi), Q::mul(xi, hr));
    };
    V yr, yi;
    product(0, yr, yi);
    for (int p = 1; p < terms; ++p) {
        V pr, pi;
        product(p, pr, pi);
        yr = Q::add(yr, pr);
        yi = Q::add(yi, pi);
    }
    Q::store(y + j, yr);
    Q::store(y + size + j, yi);
}

template <typename P>
void spectrum_product_sum(const float* const* x, const float* const* h, int terms, std::ptrdiff_t size, int first,
                          int count, float* y)
{
    int j = first;
    const int end = first + count;
    for (; j + P::size <= end; j += P::size)
        complex_product_sum<P>(x, h, terms, size, j, y);
    for (; j < end; ++j)
        complex_product_sum<ScalarRows>(x, h, terms, size, j, y);
}

template <typename P> constexpr Spectra spectra()
{
    return Spectra{fft_pass<true>, fft_pass<false>, spectrum_product_sum<P>};
}
