/*
 * Runs the convolution over the condition to get scales and optional shifts, then passes raw
 * pointers and strides to the active modulation kernel, which writes output_matrix; the in-place
 * variant copies that result back over its target.
 */
#include "wavenet/film.h"

#include <utility>

#include "runtime/columns.h"
#include "runtime/kernels/select.h"

namespace ryk::wavenet {

FiLM::FiLM(const FilmShape& shape) : conv(shape.conv), shift(shape.shift) {}

void FiLM::reserve_frames(int n)
{
    conv.reserve_frames(n);
    output_matrix.resize(film_channels(), n);
}

void FiLM::load_weights(WeightCursor& cursor)
{
    conv.load_weights(cursor);
}

void FiLM::run(const ConstMatrixView& x, const ConstMatrixView& c, int n)
{
    conv.run(c, n);
    if (n <= 0)
        return;
    const Matrix& m = conv.output();
    const int d = static_cast<int>(output_matrix.rows());
    kernels::ModulateCall call{};
    call.x = x.data();
    call.x_stride = x.outerStride();
    call.scale = m.data();
    // Scale and shift share each column of m: with D = 4 and a shift, m has 8 rows and the shift
    // starts 4 floats in; null stands for no shift.
    call.shift = shift ? m.data() + (m.rows() - d) : nullptr;
    call.film_stride = m.rows();
    call.out = output_matrix.data();
    call.out_stride = output_matrix.rows();
    call.rows = d;
    call.n = n;
    kernels::active().elementwise.modulate(call);
}

void FiLM::run_in_place(const MatrixView& target, const ConstMatrixView& c, int n)
{
    run(as_const(target), c, n);
    copy_columns(left_cols(std::as_const(output_matrix), n), target, n);
}

} // namespace ryk::wavenet
