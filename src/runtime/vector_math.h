// tanhf, the logistic function 1 / (expf(-x) + 1) and x times it, over float arrays.
// Every result has exactly the bits of the platform's scalar formula: vector code runs only where
// it reproduces the platform's math library (checked at build time, at run time and by a start-up
// self-check); everywhere else, and at the baseline level, the scalar functions are called element by
// element.
#pragma once

#include <ryk/isa.h>

namespace ryk {

// True when the level in use runs vector code, which mirrors the FMA build of expf, the one glibc
// picks on CPUs with FMA and AVX2 (false where the scalar functions run).
bool vector_math_fused_expf();

// out[i] = f(in[i]) for i in [0, count); out may equal in (in place), otherwise the ranges must not
// overlap. A count of 0 or less does nothing.
void vector_tanh(const float* in, float* out, int count);    // tanhf(x)
void vector_sigmoid(const float* in, float* out, int count); // 1 / (expf(-x) + 1)
void vector_silu(const float* in, float* out, int count);    // (1 / (expf(-x) + 1)) * x

// One LSTM cell update over `units` units. `gates` holds the pre-activations [i; f; g; o], each
// `units` long; with s(v) = 1 / (expf(-v) + 1), per unit k:
//   cell[k] = s(i[k]) * tanhf(g[k]) + s(f[k]) * cell[k];   hidden[k] = s(o[k]) * tanhf(cell[k])
// each product and the sum rounded as written. `hidden` must not overlap `gates` or `cell`.
void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units);

// The same at an explicitly chosen level, for tests and benchmarks; the level must be usable.
void vector_tanh(const float* in, float* out, int count, IsaLevel level);
void vector_sigmoid(const float* in, float* out, int count, IsaLevel level);
void vector_silu(const float* in, float* out, int count, IsaLevel level);
void vector_lstm_cell(const float* gates, float* cell, float* hidden, int units, IsaLevel level);
// tanhf through the level's general code alone, without its shortcut for the common range, so that
// tests can check both against the platform's function.
void vector_tanh_general(const float* in, float* out, int count, IsaLevel level);

} // namespace ryk
