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

namespace ryk::wavenet {

class PostStackHead {
public:
    explicit PostStackHead(const PostStackHeadParams& p);

    void reserve_frames(int n);
    void load_weights(WeightCursor& cursor);
    // input: in_channels rows, at least n columns; activated in place.
    void run(Matrix& input, int n);

    const Matrix& output() const { return convs.back().output(); }
    long long receptive_field() const;
    long long weight_count() const;
    // Floats that reserve_frames(n) sizes, and the cost of one frame through run(): multiply-adds
    // and a floor per stage.
    long long reserved_floats(int n) const;
    long long multiply_adds_per_frame() const;
    long long stage_floor_per_frame() const;
    // The constructor's checks, in its order, then what load_weights() would read (its convolutions
    // have one group, so no zeros); sizes nothing.
    static WeightPlan planned_weights(const PostStackHeadParams& p);

    std::vector<DilatedConv> convs;
    std::vector<std::shared_ptr<activations::Activation>> activations;
    int in_channels;
    int out_channels;
};

} // namespace ryk::wavenet
