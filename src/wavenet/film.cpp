#include "wavenet/film.h"

namespace ryk::wavenet {

FiLM::FiLM(int condition_size, int film_channels, bool with_shift, int groups)
    : conv(condition_size, with_shift ? 2 * film_channels : film_channels, true, groups), shift(with_shift)
{
}

void FiLM::reserve_frames(int n)
{
    conv.reserve_frames(n);
    output_matrix.resize(film_channels(), n);
}

void FiLM::load_weights(WeightCursor& cursor) { conv.load_weights(cursor); }

void FiLM::run(const ConstMatrixView& x, const ConstMatrixView& c, int n)
{
    conv.run(c, n);
    const Matrix& m = conv.output();
    const Eigen::Index d = output_matrix.rows();
    auto out = output_matrix.leftCols(n);
    if (shift)
        out.noalias() = x.topLeftCorner(d, n).cwiseProduct(m.topLeftCorner(d, n)) + m.block(m.rows() - d, 0, d, n);
    else
        out.noalias() = x.topLeftCorner(d, n).cwiseProduct(m.topLeftCorner(d, n));
}

void FiLM::run_in_place(const MatrixView& target, const ConstMatrixView& c, int n)
{
    run(as_const(target), c, n);
    MatrixView(target).topLeftCorner(output_matrix.rows(), n) = output_matrix.leftCols(n);
}

} // namespace ryk::wavenet
