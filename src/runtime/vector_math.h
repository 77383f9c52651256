// tanhf, the logistic function 1 / (expf(-x) + 1) and x times it, over float arrays, with the
// library's own tanhf and expf (glibc 2.36's algorithms), so that the bits depend on no C library.
// Every level with fused multiply-add gives the same bits; the x86-64 baseline's expf core is
// unfused (glibc's plain build) and may differ in the last bit. A start-up self-check holds every
// level's vector code to the scalar functions below.
#pragma once

#include <ryk/isa.h>

namespace ryk {

// True when the level in use fuses expf's core, as glibc's FMA build (the one it picks on CPUs with
// FMA and AVX2) does: every level but the x86-64 baseline.
bool vector_math_fused_expf();
// The same for any usable level; throws std::invalid_argument for another.
bool vector_math_fused_expf(IsaLevel level);

// The scalar functions every level reproduces: tanhf, and expf with its core fused or not.
float exact_tanhf(float x);
float exact_expf(float x, bool fused);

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
