// One WaveNet layer: dilated causal convolution of the residual signal plus a 1x1 mix of the
// conditioning signal, activated plainly, gated or blended, giving a residual output (the next
// layer's input) and a head contribution. Up to eight FiLM blocks modulate intermediate signals.
// The only state across blocks is the history inside `conv`; run() allocates nothing.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "runtime/activations.h"
#include "runtime/conv.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"
#include "wavenet/film.h"
#include "wavenet/gating.h"
#include "wavenet/params.h"
#include "wavenet/shape.h"

namespace ryk::wavenet {

class Layer {
  public:
    // Sizes the blocks of a checked shape.
    explicit Layer(const LayerShape& shape);

    // Clears head_out and, through conv, the input history.
    void reserve_frames(int n);
    void load_weights(WeightCursor& cursor);
    // x: `channels` rows, c: `condition_size` rows, both at least n columns; n <= frames reserved.
    // The next input goes to `next` (channels x n, not overlapping x or c) when given, else to
    // next_input().
    void run(const ConstMatrixView& x, const ConstMatrixView& c, int n, const MatrixView* next = nullptr);
    // Where the x of the next run() of n frames may be stored beforehand so that the convolution
    // reads it in place, or null when the convolution sees a modulated x instead. Valid until that run.
    std::optional<MatrixView> input_slot(int n);

    Matrix& next_input() { return next_input_matrix; }
    const Matrix& next_input() const { return next_input_matrix; }
    // H rows: `hidden` itself when head_is_hidden, else head_out.
    const Matrix& head_output() const { return head_is_hidden ? hidden : head_out; }
    int head_width() const { return head1x1 ? head1x1->out_channels() : bottleneck; }
    FiLM* film(FilmPoint point) const { return films[static_cast<std::size_t>(point)].get(); }

    DilatedConv conv;
    PointwiseConv input_mixin;
    std::unique_ptr<PointwiseConv> layer1x1;
    std::unique_ptr<PointwiseConv> head1x1;
    Matrix hidden;
    Matrix head_out;
    std::shared_ptr<Activation> activation;
    GatingMode gating_mode;
    int bottleneck;
    bool head_is_hidden = false;
    std::unique_ptr<GatingActivation> gating;
    std::unique_ptr<BlendingActivation> blending;
    std::array<std::unique_ptr<FiLM>, film_point_count> films; // indexed by FilmPoint; null where inactive

  private:
    Matrix next_input_matrix;
    int channels;
    // Without FiLM between them, conv + input_mixin is one product straight into hidden, and
    // x + layer1x1 one product with x as addend straight into next_input (their outputs stay unused).
    bool fused_hidden = false;
    bool fused_residual = false;
    bool exact_tanh = false;        // the activation is the exact tanh, which the products can apply
    bool tanh_sigmoid_gate = false; // gated by Sigmoid with the exact tanh, which the products can apply
};

} // namespace ryk::wavenet
