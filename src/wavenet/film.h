// FiLM: feature-wise modulation of a signal by the conditioning signal. A 1x1 convolution of the
// condition gives, per channel and frame, a scale (rows 0..D-1) and optionally a shift (rows D..2D-1).
// Only the first n columns of the views it is handed are read or written.
#pragma once

#include "runtime/conv.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"
#include "wavenet/shape.h"

namespace ryk::wavenet {

class FiLM {
  public:
    explicit FiLM(const FilmShape& shape);

    // Sizes the conv and `output` for blocks of up to n frames; contents are not cleared.
    void reserve_frames(int n);
    void load_weights(WeightCursor& cursor);

    // x has at least D rows, c has condition_size rows; both at least n columns.
    void run(const ConstMatrixView& x, const ConstMatrixView& c, int n);
    // run() with target as x, then its first D rows and n columns are overwritten by the result.
    void run_in_place(const MatrixView& target, const ConstMatrixView& c, int n);

    Matrix& output() { return output_matrix; }
    const Matrix& output() const { return output_matrix; }
    long long weight_count() const { return conv.weight_count(); }
    int film_channels() const { return shift ? conv.out_channels() / 2 : conv.out_channels(); }

    PointwiseConv conv;
    bool shift;

  private:
    Matrix output_matrix;
};

} // namespace ryk::wavenet
