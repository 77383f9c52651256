// The post-stack head: stages of an activation followed by a convolution over time, run on the
// model's scaled head signal after the last layer array. Each activation works in place on its
// stage's input, so run() changes the matrix it is handed.
#pragma once

#include <memory>
#include <vector>

#include "runtime/activations.h"
#include "runtime/conv.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"
#include "wavenet/params.h"
#include "wavenet/shape.h"

namespace ryk::wavenet {

class PostStackHead {
  public:
    // Sizes the blocks of a checked shape.
    explicit PostStackHead(const PostStackHeadShape& shape);

    void reserve_frames(int n);
    void load_weights(WeightCursor& cursor);
    // input: in_channels rows, at least n columns; activated in place.
    void run(Matrix& input, int n);

    const Matrix& output() const { return convs.back().output(); }

    std::vector<DilatedConv> convs;
    std::vector<std::shared_ptr<activations::Activation>> activations;
    int in_channels;
    int out_channels;
};

} // namespace ryk::wavenet
