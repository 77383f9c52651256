// Copies, sums and scalings of signal columns, run by the kernels of the instruction-set level in
// use. Each value is rounded as the formula is written, so every level gives the same bits.
// `out` overlaps no input.
#pragma once

#include "runtime/matrix.h"

namespace ryk {

// rows x cols values from column-major storage with column stride from_stride to storage with
// column stride to_stride. A plain loop per column: for the short columns of these models Eigen's
// strided assignment spends more on alignment handling per column than on the copy.
void copy_columns(const float* from, Eigen::Index from_stride, float* to, Eigen::Index to_stride, Eigen::Index rows,
                  Eigen::Index cols);
// The first n columns of `from` into `to` (same rows).
void copy_columns(const ConstMatrixView& from, const MatrixView& to, int n);
// out = a + b over the first n columns.
void add_columns(const ConstMatrixView& a, const ConstMatrixView& b, const MatrixView& out, int n);
// out = in * factor over the first n columns.
void scale_columns(const ConstMatrixView& in, float factor, const MatrixView& out, int n);

} // namespace ryk
