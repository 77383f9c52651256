// The NEON level of aarch64: tanhf and expf on 4 floats, the operations of the x86-64 vector files
// with expf's core fused (two halves of 2 doubles), and products over 4-float packets with fused
// multiply-adds, so that every value has the bits of x86-64's FMA levels.
#include <arm_neon.h>

#include <cstdint>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

// Wraps NEON intrinsics in small named operations, builds the exponential and a packet type on
// them, and collects the finished kernels in one table. The kernel headers are included inside the
// anonymous namespace, so they compile against the names declared above them here; moving an
// include above those names breaks the build. Floats for the exponential are widened to doubles in
// two halves, evaluated, then narrowed and rejoined. The product kernels take their vector
// operations from the packet type instead.
#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::neon {
namespace {

using Floats = float32x4_t;
using Ints = int32x4_t;
using Lanes = uint32x4_t; // all ones or all zeros per lane
constexpr int width = 4;
constexpr int tanh_group = 4; // vectors of tanh side by side (vector_maps.h)

ALWAYS_INLINE float32x4_t load_floats(const float* p)
{
    return vld1q_f32(p);
}
ALWAYS_INLINE void store_floats(float* p, float32x4_t v)
{
    vst1q_f32(p, v);
}
ALWAYS_INLINE float32x4_t f32(float v)
{
    return vdupq_n_f32(v);
}
ALWAYS_INLINE int32x4_t i32(int v)
{
    return vdupq_n_s32(v);
}
ALWAYS_INLINE float32x4_t as_float(int32x4_t v)
{
    return vreinterpretq_f32_s32(v);
}
ALWAYS_INLINE int32x4_t as_int(float32x4_t v)
{
    return vreinterpretq_s32_f32(v);
}
ALWAYS_INLINE float32x4_t select(uint32x4_t mask, float32x4_t yes, float32x4_t no)
{
    // Selects bit by bit, so a mask lane must be all ones or all zeros; anything else would mix
    // the bits of both values.
    return vbslq_f32(mask, yes, no);
}
ALWAYS_INLINE int32x4_t select(uint32x4_t mask, int32x4_t yes, int32x4_t no)
{
    return vbslq_s32(mask, yes, no);
}
ALWAYS_INLINE uint32x4_t less(int32x4_t a, int bound)
{
    return vcltq_s32(a, i32(bound));
}
ALWAYS_INLINE uint32x4_t greater(int32x4_t a, int bound)
{
    return vcgtq_s32(a, i32(bound));
}
ALWAYS_INLINE uint32x4_t equal(int32x4_t a, int value)
{
    return vceqq_s32(a, i32(value));
}
ALWAYS_INLINE uint32x4_t either(uint32x4_t a, uint32x4_t b)
{
    return vorrq_u32(a, b);
}
ALWAYS_INLINE bool all_lanes(uint32x4_t a)
{
    // The smallest lane is all ones only when every lane is.
    return vminvq_u32(a) == 0xffffffffu;
}
ALWAYS_INLINE uint32x4_t below(float32x4_t a, float bound)
{
    // A NaN lane compares false here and in above(), so it falls in neither range.
    return vcltq_f32(a, f32(bound));
}
ALWAYS_INLINE uint32x4_t above(float32x4_t a, float bound)
{
    return vcgtq_f32(a, f32(bound));
}
ALWAYS_INLINE float32x4_t add(float32x4_t a, float32x4_t b)
{
    return vaddq_f32(a, b);
}
ALWAYS_INLINE float32x4_t sub(float32x4_t a, float32x4_t b)
{
    return vsubq_f32(a, b);
}
ALWAYS_INLINE float32x4_t mul(float32x4_t a, float32x4_t b)
{
    return vmulq_f32(a, b);
}
ALWAYS_INLINE float32x4_t div(float32x4_t a, float32x4_t b)
{
    return vdivq_f32(a, b);
}
// Out of range NEON saturates where x86 gives INT32_MIN; no lane that tanh_exp.h keeps is out of range.
ALWAYS_INLINE int32x4_t cvtt(float32x4_t a)
{
    return vcvtq_s32_f32(a);
}
ALWAYS_INLINE float32x4_t cvt(int32x4_t a)
{
    return vcvtq_f32_s32(a);
}
ALWAYS_INLINE int32x4_t and_i(int32x4_t a, int32x4_t b)
{
    return vandq_s32(a, b);
}
ALWAYS_INLINE int32x4_t xor_i(int32x4_t a, int32x4_t b)
{
    return veorq_s32(a, b);
}
ALWAYS_INLINE int32x4_t sub_i(int32x4_t a, int32x4_t b)
{
    return vsubq_s32(a, b);
}
ALWAYS_INLINE int32x4_t shift_left(int32x4_t a, int bits)
{
    return vshlq_s32(a, i32(bits));
}
ALWAYS_INLINE int32x4_t shift_right(int32x4_t a, int bits)
{
    // The shift is done on unsigned lanes so that zeros enter at the top: 0x80000000 shifted by 31
    // gives 1, not -1.
    return vreinterpretq_s32_u32(vshlq_u32(vreinterpretq_u32_s32(a), i32(-bits)));
}
// NEON shifts right by a negative left shift; a count read as unsigned above 31 gives 0, as x86's.
ALWAYS_INLINE int32x4_t shift_right_lanes(int32x4_t a, int32x4_t bits)
{
    // The instruction reads only the low byte of a count, so 256 would leave a lane unshifted; the
    // too_far mask clears such lanes.
    const uint32x4_t shifted = vshlq_u32(vreinterpretq_u32_s32(a), vnegq_s32(bits));
    const uint32x4_t too_far = vcgtq_u32(vreinterpretq_u32_s32(bits), vdupq_n_u32(31));
    return vreinterpretq_s32_u32(vbicq_u32(shifted, too_far));
}
constexpr bool few_registers = false; // 32 vector registers
ALWAYS_INLINE int32x4_t keep(uint32x4_t mask, int32x4_t v)
{
    return vandq_s32(vreinterpretq_s32_u32(mask), v);
}
ALWAYS_INLINE int32x4_t keep_unless(uint32x4_t mask, int32x4_t v)
{
    // The intrinsic inverts its second operand, so the mask goes last: lanes where it is set
    // become 0.
    return vbicq_s32(v, vreinterpretq_s32_u32(mask));
}
ALWAYS_INLINE float32x4_t sub_unless(uint32x4_t mask, float32x4_t a, float32x4_t b)
{
    return vsubq_f32(a, as_float(keep_unless(mask, as_int(b)))); // a - 0 is a, -0 included
}
ALWAYS_INLINE int32x4_t max_i(int32x4_t a, int32x4_t b)
{
    return vmaxq_s32(a, b);
}
ALWAYS_INLINE int32x4_t min_i(int32x4_t a, int32x4_t b)
{
    return vminq_s32(a, b);
}
ALWAYS_INLINE float32x4_t trunc(float32x4_t a)
{
    return vrndq_f32(a);
}
ALWAYS_INLINE float32x4_t add_exponent(float32x4_t y, int32x4_t exponent_bits)
{
    // An integer add on the float's bits: adding 1 << 23 to 1.0f (0x3f800000) gives 0x40000000,
    // which is 2.0f. It scales by a power of two only while the result's exponent stays in the
    // normal range.
    return as_float(vaddq_s32(as_int(y), exponent_bits));
}

// The double-precision core of e_expf.c for 2 lanes, fused as glibc's FMA build.
ALWAYS_INLINE float64x2_t expf2_core(float64x2_t xd)
{
    using namespace expf_const;
    const float64x2_t inv = vdupq_n_f64(invln2_scaled);
    const float64x2_t shift_v = vdupq_n_f64(shift);
    // Adding the large shift constant rounds x * 32/ln 2 to an integer k, left in the low bits of
    // the sum. For x = 1 the product is about 46.17, so k = 46 and r below is about 0.17.
    float64x2_t kd = vfmaq_f64(shift_v, inv, xd);
    const uint64x2_t ki = vreinterpretq_u64_f64(kd);
    // Must follow the copy into ki, which needs the bits from before the shift is taken off.
    kd = vsubq_f64(kd, shift_v);
    // Fused, so the product is not rounded before k is subtracted.
    const float64x2_t r = vfmaq_f64(vnegq_f64(kd), inv, xd);

    // The lanes are unsigned, so a negative k still indexes within the table: k = -1 gives entry
    // 31.
    const std::uint64_t entries[2] = {tab[vgetq_lane_u64(ki, 0) % 32], tab[vgetq_lane_u64(ki, 1) % 32]};
    // 47 is 52 - 5: the part of k above its low five bits lands in the exponent field. For k = 46
    // = 32 + 14, entry 14 is used and the exponent rises by 1; the table's entries already allow
    // for the low bits added with it.
    const float64x2_t s = vreinterpretq_f64_u64(vaddq_u64(vld1q_u64(entries), vshlq_n_u64(ki, 47)));

    const float64x2_t p = vfmaq_f64(vdupq_n_f64(c1), vdupq_n_f64(c0), r);
    float64x2_t y = vfmaq_f64(vdupq_n_f64(1.0), vdupq_n_f64(c2), r);
    // Evaluates (c0 * r + c1) * r^2 + (c2 * r + 1); regrouping the terms could change the last
    // bits.
    y = vfmaq_f64(y, p, vmulq_f64(r, r));
    return vmulq_f64(y, s);
}

template <bool Fused> ALWAYS_INLINE float32x4_t expf_cores(float32x4_t x)
{
    static_assert(Fused, "every aarch64 processor fuses");
    const float64x2_t low = expf2_core(vcvt_f64_f32(vget_low_f32(x)));
    const float64x2_t high = expf2_core(vcvt_high_f64_f32(x));
    // Narrowing rounds each double once to float; low fills lanes 0 and 1, high lanes 2 and 3,
    // restoring the input order.
    return vcvt_high_f32_f64(vcvt_f32_f64(low), high);
}

#include "runtime/kernels/tanh_exp.h"
#include "runtime/kernels/vector_maps.h"

// 4-float packets for the products, each multiply-add fused.
struct F4 {
    using V = float32x4_t;
    using Mask = unsigned;
    static constexpr int size = 4;
    static constexpr bool masked = false;
    static V load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, V v) { vst1q_f32(p, v); }
    static V set1(float x) { return vdupq_n_f32(x); }
    static V zero() { return vdupq_n_f32(0.0f); }
    // vfmaq_f32 takes the addend first, hence c in front: madd(2, 3, 4) is 10, while passing a, b,
    // c in order would give 14.
    static V madd(V a, V b, V c) { return vfmaq_f32(c, a, b); }
    static V add(V a, V b) { return vaddq_f32(a, b); }
    static V sub(V a, V b) { return vsubq_f32(a, b); }
    static V mul(V a, V b) { return vmulq_f32(a, b); }
};

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

} // namespace

// The entries are matched to Table's fields by position, so their order must follow its
// declaration. F4 fills every packet parameter, being the one vector packet defined here.
const Table table = {{map_tanh, map<sigmoid_vector<true>>, map<silu_vector<true>>, lstm_cell<true>, map<tanhf_vector>},
                     true,
                     row_products<F4, F4, F4>(Products{}),
                     lstm_gates<F4>,
                     lstm_head<F4>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<F4, F4>(),
                     spectra<F4>()};

} // namespace ryk::kernels::neon
