// Our vector traits for the products, each defined only where the including level's flags provide
// it: F4 (SSE2), F8 (AVX2), F16 (AVX-512), and ScalarRows. Included inside a level's namespace, with
// <immintrin.h> (or <emmintrin.h>) included before. Each has V (the vector), Mask, size, masked,
// load/store (plain and, where masked, masked), set1, zero, madd (a * b + c, fused where the level
// has FMA), add and mul.

// Single rows in plain float arithmetic, with the level's multiply-add: fused where it has FMA (and
// on every processor but x86-64, whose baseline alone has none), so that a value comes out the same
// from these rows and from a vector kernel.
struct ScalarRows {
    using V = float;
    using Mask = unsigned;
    static constexpr int size = 1;
    static constexpr bool masked = false;
    static V load(const float* p) { return *p; }
    static V load(const float* p, Mask) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static void store(float* p, V v, Mask) { *p = v; }
    static V set1(float x) { return x; }
    static V zero() { return 0.0f; }
#if defined(__FMA__) || !defined(__x86_64__)
    static V madd(V a, V b, V c)
    {
        return __builtin_fmaf(a, b, c);
    }
#else
    static V madd(V a, V b, V c)
    {
        return a * b + c;
    }
#endif
    static V add(V a, V b)
    {
        return a + b;
    }
    static V mul(V a, V b)
    {
        return a * b;
    }
};

#if defined(__SSE2__)
struct F4 {
    using V = __m128;
    using Mask = unsigned;
    static constexpr int size = 4;
    static constexpr bool masked = false;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
#if defined(__FMA__)
    static V madd(V a, V b, V c)
    {
        return _mm_fmadd_ps(a, b, c);
    }
#else // a product and a sum, each rounded
    static V madd(V a, V b, V c)
    {
        return _mm_add_ps(_mm_mul_ps(a, b), c);
    }
#endif
    static V add(V a, V b)
    {
        return _mm_add_ps(a, b);
    }
    static V mul(V a, V b)
    {
        return _mm_mul_ps(a, b);
    }
};

#endif

#if defined(__AVX2__)
// Masked lanes through maskload and maskstore, which never touch memory beyond the mask.
struct F8 {
    using V = __m256;
    using Mask = unsigned char;
    static constexpr int size = 8;
    static constexpr bool masked = true;
    // Lane i is loaded or stored where bit i of m is set.
    static __m256i lanes(Mask m)
    {
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(m), bit), bit);
    }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static V load(const float* p, Mask m) { return _mm256_maskload_ps(p, lanes(m)); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void store(float* p, V v, Mask m) { _mm256_maskstore_ps(p, lanes(m), v); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V zero() { return _mm256_setzero_ps(); }
    static V madd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
};

#endif

#if defined(__AVX512F__)
struct F16 {
    using V = __m512;
    using Mask = __mmask16;
    static constexpr int size = 16;
    static constexpr bool masked = true;
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static V load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static void store(float* p, V v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V zero() { return _mm512_setzero_ps(); }
    static V madd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
};

#endif
