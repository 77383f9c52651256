// The WebAssembly SIMD level (128-bit, wasm_simd128.h): the baseline x86-64 level's arithmetic in
// WebAssembly's own vector instructions, for the same bits. WebAssembly has no fused multiply-add, so
// every multiply-add is rounded twice and expf's core is glibc's plain build, as at the baseline level;
// nothing of Emscripten's SSE emulation headers, whose conversions run lane by lane.
#include <wasm_simd128.h>

#include <cstdint>

#if defined(__SSE__)
#error "the SIMD128 level is compiled without Emscripten's SSE emulation (no -msse*)"
#endif

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::simd128 {
namespace {

using Floats = v128_t;
using Ints = v128_t;
using Lanes = v128_t; // all ones or all zeros per lane
constexpr int width = 4;
constexpr int tanh_group = 4; // vectors of tanh side by side (vector_maps.h)

// One type serves floats, integers and conditions here, so the overloads of the other levels' select
// and sub_unless collapse into one each.
ALWAYS_INLINE v128_t load_floats(const float* p)
{
    return wasm_v128_load(p);
}
ALWAYS_INLINE void store_floats(float* p, v128_t v)
{
    wasm_v128_store(p, v);
}
ALWAYS_INLINE v128_t f32(float v)
{
    return wasm_f32x4_splat(v);
}
ALWAYS_INLINE v128_t i32(int v)
{
    return wasm_i32x4_splat(v);
}
ALWAYS_INLINE v128_t as_float(v128_t v)
{
    return v;
}
ALWAYS_INLINE v128_t as_int(v128_t v)
{
    return v;
}
ALWAYS_INLINE v128_t select(v128_t mask, v128_t yes, v128_t no)
{
    return wasm_v128_bitselect(yes, no, mask);
}
ALWAYS_INLINE v128_t less(v128_t a, int bound)
{
    return wasm_i32x4_lt(a, i32(bound));
}
ALWAYS_INLINE v128_t greater(v128_t a, int bound)
{
    return wasm_i32x4_gt(a, i32(bound));
}
ALWAYS_INLINE v128_t equal(v128_t a, int value)
{
    return wasm_i32x4_eq(a, i32(value));
}
ALWAYS_INLINE v128_t either(v128_t a, v128_t b)
{
    return wasm_v128_or(a, b);
}
ALWAYS_INLINE bool all_lanes(v128_t a)
{
    return wasm_i32x4_all_true(a);
}
ALWAYS_INLINE v128_t below(v128_t a, float bound)
{
    return wasm_f32x4_lt(a, f32(bound));
}
ALWAYS_INLINE v128_t above(v128_t a, float bound)
{
    return wasm_f32x4_gt(a, f32(bound));
}
ALWAYS_INLINE v128_t add(v128_t a, v128_t b)
{
    return wasm_f32x4_add(a, b);
}
ALWAYS_INLINE v128_t sub(v128_t a, v128_t b)
{
    return wasm_f32x4_sub(a, b);
}
ALWAYS_INLINE v128_t mul(v128_t a, v128_t b)
{
    return wasm_f32x4_mul(a, b);
}
// Each quotient is also stored, as a volatile, to a vector nothing reads. V8 keeps stores in program
// order but places pure arithmetic just before its first use, so it would compute the chains of a
// tanh group one after the other, each waiting on its own divisions; the stores make it issue the
// group's divisions side by side, as written (Chromium 156: the standard WaveNet 16% faster).
v128_t division_sink;
ALWAYS_INLINE v128_t div(v128_t a, v128_t b)
{
    const v128_t q = wasm_f32x4_div(a, b);
    *static_cast<volatile v128_t*>(&division_sink) = q;
    return q;
}
// Out of range WebAssembly saturates (NaN to 0) where x86 gives INT32_MIN; no lane that tanh_exp.h
// keeps is out of range.
ALWAYS_INLINE v128_t cvtt(v128_t a)
{
    return wasm_i32x4_trunc_sat_f32x4(a);
}
ALWAYS_INLINE v128_t cvt(v128_t a)
{
    return wasm_f32x4_convert_i32x4(a);
}
ALWAYS_INLINE v128_t and_i(v128_t a, v128_t b)
{
    return wasm_v128_and(a, b);
}
ALWAYS_INLINE v128_t xor_i(v128_t a, v128_t b)
{
    return wasm_v128_xor(a, b);
}
ALWAYS_INLINE v128_t sub_i(v128_t a, v128_t b)
{
    return wasm_i32x4_sub(a, b);
}
ALWAYS_INLINE v128_t shift_left(v128_t a, int bits)
{
    return wasm_i32x4_shl(a, static_cast<std::uint32_t>(bits));
}
ALWAYS_INLINE v128_t shift_right(v128_t a, int bits)
{
    return wasm_u32x4_shr(a, static_cast<std::uint32_t>(bits));
}
// WebAssembly shifts every lane by one count, taken mod 32: four shifts, each lane taken from its
// own, and a count read as unsigned above 31 gives 0, as AVX2's per-lane shift does.
ALWAYS_INLINE v128_t shift_right_lanes(v128_t a, v128_t bits)
{
    const v128_t by0 = wasm_u32x4_shr(a, static_cast<std::uint32_t>(wasm_i32x4_extract_lane(bits, 0)));
    const v128_t by1 = wasm_u32x4_shr(a, static_cast<std::uint32_t>(wasm_i32x4_extract_lane(bits, 1)));
    const v128_t by2 = wasm_u32x4_shr(a, static_cast<std::uint32_t>(wasm_i32x4_extract_lane(bits, 2)));
    const v128_t by3 = wasm_u32x4_shr(a, static_cast<std::uint32_t>(wasm_i32x4_extract_lane(bits, 3)));
    const v128_t shifted = wasm_i32x4_shuffle(wasm_i32x4_shuffle(by0, by1, 0, 5, 2, 3),
                                              wasm_i32x4_shuffle(by2, by3, 2, 7, 0, 1), 0, 1, 4, 5);
    return wasm_v128_andnot(shifted, wasm_u32x4_gt(bits, wasm_u32x4_splat(31)));
}
constexpr bool few_registers = true; // as the baseline level, whose grouping this one mirrors
ALWAYS_INLINE v128_t keep(v128_t mask, v128_t v)
{
    return wasm_v128_and(mask, v);
}
ALWAYS_INLINE v128_t keep_unless(v128_t mask, v128_t v)
{
    return wasm_v128_andnot(v, mask);
}
ALWAYS_INLINE v128_t sub_unless(v128_t mask, v128_t a, v128_t b)
{
    return wasm_f32x4_sub(a, wasm_v128_andnot(b, mask)); // a - 0 is a, -0 included
}
ALWAYS_INLINE v128_t max_i(v128_t a, v128_t b)
{
    return wasm_i32x4_max(a, b);
}
ALWAYS_INLINE v128_t min_i(v128_t a, v128_t b)
{
    return wasm_i32x4_min(a, b);
}
// One instruction; the baseline level goes through the integers, which gives the same value in every
// lane tanh_exp.h keeps.
ALWAYS_INLINE v128_t trunc(v128_t a)
{
    return wasm_f32x4_trunc(a);
}
ALWAYS_INLINE v128_t add_exponent(v128_t y, v128_t exponent_bits)
{
    return wasm_i32x4_add(y, exponent_bits);
}

// The double-precision core of e_expf.c for 2 lanes (the low two of x), as glibc's plain build
// computes it; the table is read one lane at a time.
ALWAYS_INLINE v128_t expf2_core(v128_t x)
{
    using namespace expf_const;
    const v128_t xd = wasm_f64x2_promote_low_f32x4(x);
    const v128_t shift_v = wasm_f64x2_splat(shift);
    const v128_t z = wasm_f64x2_mul(wasm_f64x2_splat(invln2_scaled), xd);
    v128_t kd = wasm_f64x2_add(z, shift_v);
    const v128_t ki = kd;
    kd = wasm_f64x2_sub(kd, shift_v);
    const v128_t r = wasm_f64x2_sub(z, kd);

    const auto k0 = static_cast<std::uint64_t>(wasm_i64x2_extract_lane(ki, 0));
    const auto k1 = static_cast<std::uint64_t>(wasm_i64x2_extract_lane(ki, 1));
    const v128_t entry =
        wasm_i64x2_make(static_cast<std::int64_t>(tab[k0 % 32]), static_cast<std::int64_t>(tab[k1 % 32]));
    const v128_t s = wasm_i64x2_add(entry, wasm_i64x2_shl(ki, 47));

    const v128_t p = wasm_f64x2_add(wasm_f64x2_mul(wasm_f64x2_splat(c0), r), wasm_f64x2_splat(c1));
    v128_t y = wasm_f64x2_add(wasm_f64x2_mul(wasm_f64x2_splat(c2), r), wasm_f64x2_splat(1.0));
    y = wasm_f64x2_add(wasm_f64x2_mul(p, wasm_f64x2_mul(r, r)), y);
    return wasm_f32x4_demote_f64x2_zero(wasm_f64x2_mul(y, s));
}

template <bool Fused> ALWAYS_INLINE v128_t expf_cores(v128_t x)
{
    static_assert(!Fused, "WebAssembly has no fused multiply-add");
    const v128_t low = expf2_core(x);
    const v128_t high = expf2_core(wasm_i64x2_shuffle(x, x, 1, 0));
    return wasm_i64x2_shuffle(low, high, 0, 2);
}

#include "runtime/kernels/tanh_exp.h"
#include "runtime/kernels/vector_maps.h"

// 4-float packets for the products, each multiply-add a product and a sum, each rounded.
struct F4 {
    using V = v128_t;
    using Mask = unsigned;
    static constexpr int size = 4;
    static constexpr bool masked = false;
    // The vector registers the browsers' compilers allocate on x86-64 (one of the 16 is kept for
    // scratch); more accumulators spill, which cost a fifth of the standard WaveNet's speed in V8.
    static constexpr int registers = 15;
    static V load(const float* p) { return wasm_v128_load(p); }
    static void store(float* p, V v) { wasm_v128_store(p, v); }
    static V set1(float x) { return wasm_f32x4_splat(x); }
    static V zero() { return wasm_f32x4_splat(0.0f); }
    static V madd(V a, V b, V c) { return wasm_f32x4_add(wasm_f32x4_mul(a, b), c); }
    static V add(V a, V b) { return wasm_f32x4_add(a, b); }
    static V sub(V a, V b) { return wasm_f32x4_sub(a, b); }
    static V mul(V a, V b) { return wasm_f32x4_mul(a, b); }
};

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

} // namespace

const Table table = {
    {map_tanh, map<sigmoid_vector<false>>, map<silu_vector<false>>, lstm_cell<false>, map<tanhf_vector>},
    false,
    row_products<F4, F4, F4>(Products{}),
    lstm_gates<F4>,
    lstm_head<F4>,
    {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
    columns<F4, F4>(),
    spectra<F4>()};

} // namespace ryk::kernels::simd128
