// The table of kernels one instruction-set level provides. Each level's file (baseline.cpp, avx2.cpp,
// avx512.cpp on x86-64; portable.cpp elsewhere, with neon.cpp or simd128.cpp) is compiled with that level's flags and
// holds only intrinsics and our own small vector traits, in a namespace named after the level: no Eigen and no
// standard-library templates, whose inline code the linker could otherwise hand, compiled for a higher level, to
// callers of a lower one. The tables are constants (no code runs to build them), so loading the library runs nothing of
// a level the CPU lacks.
#pragma once

#include <cstddef>

namespace ryk {

// One summand of a channel-mixing product: `weight` (the kernel's rows x inner, column-major with
// the kernel's row count as leading dimension) times `input` (inner rows, column stride `stride`).
struct ProductTerm {
    const float* weight;
    int inner;
    const float* input;
    std::ptrdiff_t stride;
};

} // namespace ryk

namespace ryk::kernels {

// out[i] = f(in[i]) for i < count (count > 0); out may equal in.
using Map = void (*)(const float* in, float* out, int count);
// One LSTM cell update (see vector_lstm_cell).
using LstmCell = void (*)(const float* gates, float* cell, float* hidden, int units);

struct VectorMath {
    Map tanh;
    Map sigmoid;
    Map silu;
    LstmCell lstm_cell;
    Map tanh_general; // tanh without the shortcut for its common range
};

// out(:, t) = epilogue(bias + sum over the terms of weight * input(:, t)) for t in [first_frame, n),
// as ChannelMix describes it.
struct MixCall {
    const ProductTerm* terms;
    int count;
    int ld; // leading dimension of every weight: the kernel's row count
    const float* bias;
    const float* scale;
    const float* offset;
    const float* addend;
    std::ptrdiff_t addend_stride;
    float* out;
    std::ptrdiff_t out_stride;
    int first_frame;
    int n;
};
// Rows first_row onwards, as many as the kernel's packets hold.
using RowKernel = void (*)(const MixCall& call, int first_row);
// Every row of several frames per vector; returns the first frame it left undone.
using PackedKernel = int (*)(const MixCall& call);

// A level's product kernels: full packets of `full_size` rows, half and quarter packets (as wide as
// a full one where the level has nothing narrower), single rows. Each output value is summed in one
// fixed order, with fused multiply-adds where the level has them, whatever kernel computes it.
struct Products {
    int full_size, half_size, quarter_size;
    RowKernel full_rows[4];     // 1 to 4 full packets
    RowKernel masked_full_rows; // one full packet of which only the rows up to ld are touched; or null
    RowKernel half_rows, quarter_rows;
    RowKernel scalar_rows[3]; // 1 to 3 rows
    PackedKernel packed[9];   // by row count; null where the level has none
    // 1 to 4 full packets, the last of which ends at row ld (overlapping the one before); or null.
    RowKernel overlapped_rows[4];
    // 1 to 4 full packets whose values are stored as the exact tanh (VectorMath::tanh) of what the
    // plain kernels store; null where the level does not fuse it.
    RowKernel tanh_rows[4] = {};
    PackedKernel tanh_packed[9] = {}; // the same for the frame-packed kernels, by row count
    // 1 or 2 full packets of 2c rows stored as the gating block stores them: the exact tanh of rows
    // 0 to c - 1 times the sigmoid of rows c to 2c - 1, over rows 0 to c - 1; or null.
    RowKernel gate_rows[2] = {};
};

// The LSTM's products, for a multiple of 16 rows (gates) or values (head); each product is rounded
// and then added, so every level gives the same bits:
// gates[r] = (sum over j in order of w(r, j) * xh[j]) + b[r], w column-major with `rows` as
// leading dimension;
using GatePreactivations = void (*)(const float* w, int rows, int cols, const float* xh, const float* b, float* gates);
// the products row[i] * h[i] summed in 16 running sums, (i mod 16), then those folded in halves.
using HeadDot = float (*)(const float* row, const float* h, int count);

// out(r, t) = x(r, t) * scale(r, t) + shift(r, t) (without the sum when shift is null), the product
// and the sum each rounded, for r < rows and t < n; columns `x_stride`, `film_stride` (scale and
// shift) and `out_stride` apart. out must not overlap the others.
struct ModulateCall {
    const float* x;
    std::ptrdiff_t x_stride;
    const float* scale;
    const float* shift;
    std::ptrdiff_t film_stride;
    float* out;
    std::ptrdiff_t out_stride;
    int rows;
    int n;
};

// Arithmetic alone, the same bits at every level (see elementwise.h).
struct Elementwise {
    Map fast_tanh;
    Map softsign;
    void (*modulate)(const ModulateCall& call);
    // Column t of `cols` columns of `rows` values moves from from + t * from_stride to to + t * to_stride;
    // the two must not overlap.
    void (*copy_columns)(const float* from, std::ptrdiff_t from_stride, float* to, std::ptrdiff_t to_stride, int rows,
                         int cols);
    // Gating and blending of rows x n contiguous columns into out (columns out_stride apart):
    // out = signal * gate; out = weight * signal + (1 - weight) * raw, both products rounded, then added.
    // out must not overlap the others.
    void (*gate_columns)(const float* signal, const float* gate, float* out, std::ptrdiff_t out_stride, int rows,
                         int n);
    void (*blend_columns)(const float* raw, const float* signal, const float* weight, float* out,
                          std::ptrdiff_t out_stride, int rows, int n);
};

// One tap of a depthwise convolution: input(r, t) = input[r + t * stride] times factors[r].
struct DepthwiseTap {
    const float* factors;
    const float* input;
    std::ptrdiff_t stride;
};

// out(r, t) = (start + sum over the taps in order of their products) + bias[r] (without the sum when
// bias is null), for r < rows and t < n, each product and sum rounded; start is 0 (so a -0 sum comes
// out as +0) when from_zero or without taps, else the first tap's product. out overlaps no input.
struct DepthwiseCall {
    const DepthwiseTap* taps;
    int count;
    bool from_zero;
    const float* bias;
    float* out;
    std::ptrdiff_t out_stride;
    int rows;
    int n;
};

// LeakyHardtanh: the slope below min_value, identity up to max_value, the slope above.
struct LeakyHardtanhShape {
    float min_value, max_value, min_slope, max_slope;
};

// The blocks around the products (see columns.h); each value rounded as the formula is written.
struct Columns {
    void (*depthwise)(const DepthwiseCall& call);
    // out = a + b and out = in * factor over rows x n columns, columns the given strides apart; out
    // overlaps no input.
    void (*add)(const float* a, std::ptrdiff_t a_stride, const float* b, std::ptrdiff_t b_stride, float* out,
                std::ptrdiff_t out_stride, int rows, int n);
    void (*scale)(const float* in, std::ptrdiff_t in_stride, float factor, float* out, std::ptrdiff_t out_stride,
                  int rows, int n);
    // sum[i] = (...(sum[i] + addends[0][i]) + ...) + addends[count - 1][i] for i < length.
    void (*accumulate)(float* sum, const float* const* addends, int count, std::ptrdiff_t length);
    Map relu, hardtanh, hardswish;
    // In place; element i gets slopes[i mod n].
    void (*prelu)(float* values, int count, const float* slopes, int n);
    void (*leaky_hardtanh)(float* values, int count, const LeakyHardtanhShape& shape);
    // out = w x + bias (bias may be null), w column-major rows x cols, summed in the order of Eigen's
    // matrix-vector product; out overlaps nothing.
    void (*matrix_vector)(const float* w, int rows, int cols, const float* x, const float* bias, float* out);
    // out[j] = sum over i < taps of kernel[i] * window[j + i], in Linear's fixed order, for j < n.
    void (*dot_frames)(const float* kernel, const float* window, int taps, int n, float* out);
};

// The convolver's spectra (fourier.h): complex values split into real and imaginary arrays; every
// value rounded as written, without fused multiply-adds, so every level gives the same bits.
struct Spectra {
    // One radix-2 pass of a forward transform (decimation in frequency, twiddles w = e^(-i pi j / half))
    // or of an inverse one (decimation in time, twiddles e^(+i pi j / half)), in place, over `groups`
    // groups of 2 * half values, butterflies 0 to span - 1 of each (span = half where half <= 2);
    // wr and wi point at the twiddles of butterfly 0.
    void (*frequency_pass)(float* re, float* im, const float* wr, const float* wi, int half, int groups, int span);
    void (*time_pass)(float* re, float* im, const float* wr, const float* wi, int half, int groups, int span);
    // y[j] = sum over p < terms of x[p][j] h[p][j] for j in [first, first + count); each spectrum
    // holds `size` real parts, then `size` imaginary parts.
    void (*product_sum)(const float* const* x, const float* const* h, int terms, std::ptrdiff_t size, int first,
                        int count, float* y);
};

struct Table {
    // The library's own tanhf and expf (exact_math.h), in vectors.
    VectorMath math;
    // True where expf's core is fused, as in glibc's FMA build: every level with fused multiply-add.
    bool fused_expf;
    Products products;
    GatePreactivations lstm_gates;
    HeadDot lstm_head;
    Elementwise elementwise;
    Columns columns;
    Spectra spectra;
};

#if defined(__x86_64__)
namespace baseline {
extern const Table table;
}
namespace avx2 {
extern const Table table;
}
namespace avx512 {
extern const Table table;
}
#else
namespace portable {
extern const Table table;
}
#if defined(__aarch64__)
namespace neon {
extern const Table table;
}
#endif
#if defined(__wasm__)
namespace simd128 {
extern const Table table;
}
#endif
#endif

} // namespace ryk::kernels
