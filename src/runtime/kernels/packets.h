// Our vector traits for the products, each defined only where the including level's flags provide
// it: F4 (SSE2), F8 (AVX2), F16 (AVX-512), and ScalarRows. Included inside a level's namespace, with
// <immintrin.h> (or <emmintrin.h>) included before. Each has V (the vector), Mask, size, masked,
// load/store (plain and, where masked, masked), set1, zero, madd (a * b + c, fused where the level
// has FMA), add, sub and mul; F8 and F16 also what the frame-packed products need.

// A lane index as a type, for code unrolled over it.
template <int J> struct Lane {
    static constexpr int value = J;
};

// Single rows in plain float arithmetic, with the level's multiply-add: fused where it has FMA (and
// on every processor but x86-64, whose baseline alone has none, and WebAssembly, whose SIMD level has
// none), so that a value comes out the same from these rows and from a vector kernel.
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
#if defined(__FMA__) || !(defined(__x86_64__) || defined(__wasm_simd128__))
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
    static V sub(V a, V b)
    {
        return a - b;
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
    static V sub(V a, V b)
    {
        return _mm_sub_ps(a, b);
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
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }

    // For the frame-packed products (packed_rows.h): slots of S = 2 or 4 lanes.
    using Index = __m256i;
    static Index index(const int* lanes) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)); }
    static Index index_times(Index a, int k) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(k)); }
    static Index index_plus(Index a, int k) { return _mm256_add_epi32(a, _mm256_set1_epi32(k)); }
    static V permute(V v, Index lanes) { return _mm256_permutevar8x32_ps(v, lanes); }
    template <int J> static V pick(V chunks) { return _mm256_permute_ps(chunks, J * 0x55); }
    // The M values in every slot, zero beyond them.
    template <int M, int S> static V replicate(const float* values)
    {
        if constexpr (S == 4 && M == 4) {
            return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(values));
        } else if constexpr (S == 4) {
            const __m128 slot = _mm_maskload_ps(values, _mm_cmpgt_epi32(_mm_set1_epi32(M), _mm_setr_epi32(0, 1, 2, 3)));
            return _mm256_set_m128(slot, slot);
        } else {
            static_assert(S == 2 && M == 2, "pairs");
            double pair;
            __builtin_memcpy(&pair, values, sizeof pair);
            return _mm256_castpd_ps(_mm256_set1_pd(pair));
        }
    }
    // Two frames' chunks of four inputs (`valid` of them exist; the others are never read).
    template <int S> static V frame_chunks(const float* x, std::ptrdiff_t stride, int valid)
    {
        static_assert(S == 4, "two frames of four inputs");
        if (valid == 1)
            return _mm256_set_m128(_mm_set1_ps(x[stride]), _mm_set1_ps(x[0]));
        if (valid == 4)
            return stride == 4 ? _mm256_loadu_ps(x) : _mm256_loadu2_m128(x + stride, x);
        const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3));
        return _mm256_set_m128(_mm_maskload_ps(x + stride, lanes), _mm_maskload_ps(x, lanes));
    }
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
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }

    // For the frame-packed products (packed_rows.h): slots of S = 2, 4 or 8 lanes.
    using Index = __m512i;
    static Index index(const int* lanes) { return _mm512_load_si512(lanes); }
    static Index index_times(Index a, int k) { return _mm512_mullo_epi32(a, _mm512_set1_epi32(k)); }
    static Index index_plus(Index a, int k) { return _mm512_add_epi32(a, _mm512_set1_epi32(k)); }
    static V permute(V v, Index lanes) { return _mm512_permutexvar_ps(lanes, v); }
    // (The zero-masked forms with every lane kept: GCC 12 warns, wrongly, of the plain forms'
    // undefined pass-through operand once they are inlined into some kernels.)
    template <int J> static V pick(V chunks) { return _mm512_maskz_permute_ps(0xffff, chunks, J * 0x55); }
    // The M values in every slot, zero beyond them.
    template <int M, int S> static V replicate(const float* values)
    {
        if constexpr (S == 8) {
            const __m256 slot = M == 8 ? _mm256_loadu_ps(values) : _mm256_maskz_loadu_ps((1u << M) - 1u, values);
            return _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(0xff, _mm256_castps_pd(slot)));
        } else if constexpr (S == 4) {
            return _mm512_maskz_broadcast_f32x4(0xffff, M == 4 ? _mm_loadu_ps(values)
                                                               : _mm_maskz_loadu_ps((1u << M) - 1u, values));
        } else {
            double pair;
            __builtin_memcpy(&pair, values, sizeof pair);
            return _mm512_castpd_ps(_mm512_set1_pd(pair));
        }
    }
    // Chunk q holds four inputs of the frame that owns it (chunks 0-1 and 2-3 with 8-lane slots,
    // chunk q with 4-lane slots), loaded as broadcasts merged under masks; `valid` of the four
    // exist, the others are never read.
    template <int S> static V frame_chunks(const float* x, std::ptrdiff_t stride, int valid)
    {
        const auto part = [valid](const float* from) {
            return valid == 4 ? _mm_loadu_ps(from)
                              : _mm_maskz_loadu_ps(static_cast<__mmask8>((1u << valid) - 1u), from);
        };
        if constexpr (S == 8) {
            if (valid == 1)
                return _mm512_mask_broadcastss_ps(_mm512_set1_ps(x[0]), 0xFF00, _mm_load_ss(x + stride));
            return _mm512_mask_broadcast_f32x4(_mm512_maskz_broadcast_f32x4(0xffff, part(x)), 0xFF00, part(x + stride));
        } else {
            if (valid == 1) {
                __m512 v = _mm512_set1_ps(x[0]);
                v = _mm512_mask_broadcastss_ps(v, 0x00F0, _mm_load_ss(x + stride));
                v = _mm512_mask_broadcastss_ps(v, 0x0F00, _mm_load_ss(x + 2 * stride));
                return _mm512_mask_broadcastss_ps(v, 0xF000, _mm_load_ss(x + 3 * stride));
            }
            if (valid == 4 && stride == 4) // the four frames' chunks lie side by side
                return _mm512_loadu_ps(x);
            __m512 v = _mm512_maskz_broadcast_f32x4(0xffff, part(x));
            v = _mm512_mask_broadcast_f32x4(v, 0x00F0, part(x + stride));
            v = _mm512_mask_broadcast_f32x4(v, 0x0F00, part(x + 2 * stride));
            return _mm512_mask_broadcast_f32x4(v, 0xF000, part(x + 3 * stride));
        }
    }
    // Two frames of eight inputs side by side: the chunks of inputs 0-3 and 4-7 from one load and
    // two lane shuffles instead of four broadcasts.
    static void eight_input_chunks(const float* two_frames, V& low, V& high)
    {
        const __m512 v = _mm512_loadu_ps(two_frames);
        low = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 2, 0, 0));
        high = _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 3, 1, 1));
    }
};

#endif
