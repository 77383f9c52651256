// The baseline x86-64 level (and any other processor's): the C library's tanhf and expf, element by
// element, in the formulas as written, and products over 4-float SSE2 packets (plain floats without
// SSE2), each multiply-add rounded twice.
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/kernels/kernels.h"

namespace ryk::kernels::baseline {
namespace {

float sigmoid(float x)
{
    return 1.0f / (expf(-x) + 1.0f);
}

void map_tanh(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = tanhf(in[i]);
}

void map_sigmoid(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = sigmoid(in[i]);
}

void map_silu(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = sigmoid(x) * x;
    }
}

void lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    for (int k = 0; k < units; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[units + k]);
        const float g = tanhf(gates[2 * units + k]);
        const float o = sigmoid(gates[3 * units + k]);
        cell[k] = i * g + f * cell[k];
        hidden[k] = o * tanhf(cell[k]);
    }
}

#define ALWAYS_INLINE __attribute__((always_inline)) inline
#include "runtime/kernels/row_products.h"

#if defined(__SSE2__)
// Without FMA a multiply-add is a product and a sum, each rounded.
struct F4 {
    using V = __m128;
    using Mask = unsigned;
    static constexpr int size = 4;
    static constexpr bool masked = false;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V madd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
};
#else
using F4 = ScalarRows;
#endif

} // namespace

const Table table = {
    {map_tanh, map_sigmoid, map_silu, lstm_cell, map_tanh}, false, row_products<F4, F4, F4>(Products{})};

} // namespace ryk::kernels::baseline
