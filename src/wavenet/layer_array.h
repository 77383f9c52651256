// A layer array: a 1x1 rechannel of the input to `channels`, a stack of layers on the residual
// signal, the sum of their head contributions, and a head rechannel convolution over that sum.
// The caller seeds head_accumulator() before every run(); run() adds to what it finds there.
#pragma once

#include <vector>

#include "runtime/conv.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"
#include "wavenet/layer.h"
#include "wavenet/params.h"
#include "wavenet/shape.h"

namespace ryk::wavenet {

class LayerArray {
  public:
    // Sizes the blocks of a checked shape.
    explicit LayerArray(const LayerArrayShape& shape);

    void reserve_frames(int n);
    void load_weights(WeightCursor& cursor);
    // x: input_size rows, c: condition_size rows, both at least n columns; n <= frames reserved.
    void run(const ConstMatrixView& x, const ConstMatrixView& c, int n);

    Matrix& head_accumulator() { return head_sum; }
    // The last layer's next input (the rechannel's output without layers).
    const Matrix& array_output() const;
    const Matrix& head_output() const { return head_rechannel.output(); }

    int input_size() const { return rechannel.in_channels(); }
    int channels() const { return rechannel.out_channels(); }
    int head_size() const { return head_rechannel.out_channels(); }
    int condition_size() const { return layers.front().input_mixin.in_channels(); }

    PointwiseConv rechannel;
    std::vector<Layer> layers;
    DilatedConv head_rechannel;
    int head_width; // H: rows of the head contributions and of head_accumulator

  private:
    void add_head_contributions(int n);

    Matrix head_sum;
};

} // namespace ryk::wavenet
