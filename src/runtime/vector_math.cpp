// The vector math's entry points: each call goes to the kernels of the instruction-set level in use
// (or of the level named), whose results have exactly the bits of the scalar formulas.
#include "runtime/vector_math.h"

#include "runtime/kernels/select.h"

namespace ryk {

bool vector_math_fused_expf()
{
    return kernels::active().vector_math;
}

void vector_tanh(const float* in, float* out, int count)
{
    if (count > 0)
        kernels::active_math().tanh(in, out, count);
}

void vector_sigmoid(const float* in, float* out, int count)
{
    if (count > 0)
        kernels::active_math().sigmoid(in, out, count);
}

void vector_silu(const float* in, float* out, int count)
{
    if (count > 0)
        kernels::active_math().silu(in, out, count);
}

void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units)
{
    if (units > 0)
        kernels::active_math().lstm_cell(gates, cell, hidden, units);
}

void vector_tanh(const float* in, float* out, int count, IsaLevel level)
{
    const kernels::VectorMath& math = kernels::math_of(level);
    if (count > 0)
        math.tanh(in, out, count);
}

void vector_sigmoid(const float* in, float* out, int count, IsaLevel level)
{
    const kernels::VectorMath& math = kernels::math_of(level);
    if (count > 0)
        math.sigmoid(in, out, count);
}

void vector_silu(const float* in, float* out, int count, IsaLevel level)
{
    const kernels::VectorMath& math = kernels::math_of(level);
    if (count > 0)
        math.silu(in, out, count);
}

void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units, IsaLevel level)
{
    const kernels::VectorMath& math = kernels::math_of(level);
    if (units > 0)
        math.lstm_cell(gates, cell, hidden, units);
}

void vector_tanh_general(const float* in, float* out, int count, IsaLevel level)
{
    const kernels::VectorMath& math = kernels::math_of(level);
    if (count > 0)
        math.tanh_general(in, out, count);
}

} // namespace ryk
