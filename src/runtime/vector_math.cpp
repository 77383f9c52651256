// The vector math's entry points: each call goes to the kernels of the instruction-set level in use
// (or of the level named), whose results have exactly the bits of the scalar formulas.
#include "runtime/vector_math.h"

#include <cstdint>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/select.h"

// A hint plus a demand: plain inline leaves the choice to the compiler, the attribute takes it
// away.
#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk {
namespace scalar {
namespace {
using namespace kernels;
#include "runtime/kernels/exact_math.h"
} // namespace
} // namespace scalar

bool vector_math_fused_expf()
{
    // Reads a flag of the active kernel table, so the answer follows the same selection that the
    // calls without a level use.
    return kernels::active().fused_expf;
}

bool vector_math_fused_expf(IsaLevel level)
{
    // Looks the level up by name and leaves the active selection alone.
    return kernels::table_of(level).fused_expf;
}

float exact_tanhf(float x)
{
    return scalar::tanhf_scalar(x);
}

float exact_expf(float x, bool fused)
{
    // The fused choice is a template argument, so both variants are compiled and the bool picks
    // one per call. To compare with a level's vector code, pass the value
    // vector_math_fused_expf(level) gives.
    return fused ? scalar::expf_scalar<true>(x) : scalar::expf_scalar<false>(x);
}

void vector_tanh(const float* in, float* out, int count)
{
    // The kernels are entered with a positive count, so they need no empty case of their own.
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
    // The count is in units, while gates holds four times as many floats: 8 units read 32 gate
    // values.
    if (units > 0)
        kernels::active_math().lstm_cell(gates, cell, hidden, units);
}

void vector_tanh(const float* in, float* out, int count, IsaLevel level)
{
    // The level is looked up before the count is tested, so math_of() judges the level even when
    // count is 0.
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
    // As in the other calls with a level, the lookup comes first and an empty cell update still
    // passes through it.
    const kernels::VectorMath& math = kernels::math_of(level);
    if (units > 0)
        math.lstm_cell(gates, cell, hidden, units);
}

void vector_tanh_general(const float* in, float* out, int count, IsaLevel level)
{
    // Takes the same table as vector_tanh() at this level but its tanh_general entry, so the two
    // can be run on one input and compared.
    const kernels::VectorMath& math = kernels::math_of(level);
    if (count > 0)
        math.tanh_general(in, out, count);
}

} // namespace ryk
