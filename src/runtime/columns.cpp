/*
 * Column-major data is copied, added or scaled over spans whose column spacing is given by outer
 * strides. Touching columns are handled as one long run, others column by column through their
 * strides. Row counts come from the first input, so the other views must have matching rows and at
 * least n columns.
 */
#include "runtime/columns.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

#include "runtime/kernels/select.h"

namespace ryk {
namespace {

// Whether n columns of these views are one contiguous run of values that an int can count: then
// the kernels take them as a single long column.
bool flat(Eigen::Index rows, int n, std::initializer_list<Eigen::Index> strides)
{
    // Eight rows with stride 8 over 64 columns form one run of 512 values; a single stride of 16
    // rules that out.
    for (const Eigen::Index stride : strides)
        if (stride != rows)
            return false;
    return rows * n <= INT_MAX;
}

} // namespace

void copy_columns(const float* from, Eigen::Index from_stride, float* to, Eigen::Index to_stride, Eigen::Index rows,
                  Eigen::Index cols)
{
    // A zero count makes copy_n do nothing, so only the kernel path tests for empty sizes.
    if (from_stride == rows && to_stride == rows)
        std::copy_n(from, rows * cols, to);
    else if (rows > 0 && cols > 0)
        kernels::active().elementwise.copy_columns(from, from_stride, to, to_stride, static_cast<int>(rows),
                                                   static_cast<int>(cols));
}

void copy_columns(const ConstMatrixView& from, const MatrixView& to_view, int n)
{
    MatrixView to(to_view); // a view of writable storage, though passed as const
    copy_columns(from.data(), from.outerStride(), to.data(), to.outerStride(), from.rows(), n);
}

void add_columns(const ConstMatrixView& a, const ConstMatrixView& b, const MatrixView& out_view, int n)
{
    // Copying the view shares its storage and gives a writable data(), which the const view does
    // not.
    MatrixView out(out_view);
    const Eigen::Index rows = a.rows();
    if (rows < 1 || n < 1)
        return;
    const auto& add = kernels::active().columns.add;
    // A single column has no next one to step to, hence the zero strides.
    if (flat(rows, n, {a.outerStride(), b.outerStride(), out.outerStride()}))
        add(a.data(), 0, b.data(), 0, out.data(), 0, static_cast<int>(rows * n), 1);
    else
        add(a.data(), a.outerStride(), b.data(), b.outerStride(), out.data(), out.outerStride(), static_cast<int>(rows),
            n);
}

void scale_columns(const ConstMatrixView& in, float factor, const MatrixView& out_view, int n)
{
    MatrixView out(out_view);
    const Eigen::Index rows = in.rows();
    if (rows < 1 || n < 1)
        return;
    const auto& scale = kernels::active().columns.scale;
    // Flatness is tested before the narrowing cast, so rows * n is known to fit an int.
    if (flat(rows, n, {in.outerStride(), out.outerStride()}))
        scale(in.data(), 0, factor, out.data(), 0, static_cast<int>(rows * n), 1);
    else
        scale(in.data(), in.outerStride(), factor, out.data(), out.outerStride(), static_cast<int>(rows), n);
}

} // namespace ryk
