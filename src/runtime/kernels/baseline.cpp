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
#include "runtime/kernels/elementwise.h"

#if !defined(__SSE2__)
using F4 = ScalarRows;
#endif
#include "runtime/kernels/columns.h"

} // namespace

const Table table = {{map_tanh, map_sigmoid, map_silu, lstm_cell, map_tanh},
                     false,
                     row_products<F4, F4, F4>(Products{}),
                     lstm_gates<F4>,
                     lstm_head<F4>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<F4, F4>()};

} // namespace ryk::kernels::baseline
