// Float matrices as every model sees its signals: one row per channel, one column per frame,
// column-major. A matrix is sized for the largest block; a block of n frames is leftCols(n).
// A view addresses element (r, t) at data[r + t * stride], so it may be a row range of a taller matrix.
#pragma once

#include <Eigen/Core>

namespace ryk {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using Vector = Eigen::Matrix<float, Eigen::Dynamic, 1>;

using MatrixView = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;
using ConstMatrixView = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

// The first `cols` columns of `m` as a view (all rows).
inline MatrixView left_cols(Matrix& m, Eigen::Index cols)
{
    return MatrixView(m.data(), m.rows(), cols, Eigen::OuterStride<>(m.rows()));
}
inline ConstMatrixView left_cols(const Matrix& m, Eigen::Index cols)
{
    return ConstMatrixView(m.data(), m.rows(), cols, Eigen::OuterStride<>(m.rows()));
}

// Rows [first, first + count) of the first `cols` columns of `m`.
inline MatrixView row_range(Matrix& m, Eigen::Index first, Eigen::Index count, Eigen::Index cols)
{
    return MatrixView(m.data() + first, count, cols, Eigen::OuterStride<>(m.rows()));
}
inline ConstMatrixView row_range(const Matrix& m, Eigen::Index first, Eigen::Index count, Eigen::Index cols)
{
    return ConstMatrixView(m.data() + first, count, cols, Eigen::OuterStride<>(m.rows()));
}

inline ConstMatrixView as_const(const MatrixView& v)
{
    return ConstMatrixView(v.data(), v.rows(), v.cols(), Eigen::OuterStride<>(v.outerStride()));
}

} // namespace ryk
