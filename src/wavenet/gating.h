// The two ways a layer combines the 2C rows of its hidden signal into C rows: gating (primary of the
// top half times secondary of the bottom half) and blending (secondary of the bottom half weighs the
// activated against the raw top half). The output may be the top C rows of the input itself.
#pragma once

#include <memory>

#include "runtime/activations.h"
#include "runtime/matrix.h"

namespace ryk::wavenet {

using activations::Activation;

// Activates one column at a time through C x 1 scratch columns, so per-channel activations see
// their channel's parameter. When the caller knows that activating C x N values as one flat array
// gives the same values (`row_independent`: no per-row parameters, or PReLU slopes whose count
// divides C) and reserve_frames() has sized block scratch, whole blocks are activated at once:
// two activation calls per block instead of two per frame.
class GatingActivation {
  public:
    // Throws std::invalid_argument for channels < 1.
    GatingActivation(std::shared_ptr<Activation> primary_activation, std::shared_ptr<Activation> secondary_activation,
                     int channels_count, bool row_independent = false);

    void reserve_frames(int n);
    // in: at least 2C rows, N = in.cols() frames; out: at least C rows and N columns.
    void apply(const ConstMatrixView& in, const MatrixView& out);

    std::shared_ptr<Activation> primary;
    std::shared_ptr<Activation> secondary;
    int channels;
    Matrix signal_buffer; // C x 1
    Matrix gate_buffer;   // C x 1

  private:
    bool whole_blocks;
    Matrix signal_block; // C x reserved frames, used only for whole-block activation
    Matrix gate_block;
};

class BlendingActivation {
  public:
    // Throws std::invalid_argument for channels < 1.
    BlendingActivation(std::shared_ptr<Activation> primary_activation, std::shared_ptr<Activation> secondary_activation,
                       int channels_count, bool row_independent = false);

    void reserve_frames(int n);
    void apply(const ConstMatrixView& in, const MatrixView& out);

    std::shared_ptr<Activation> primary;
    std::shared_ptr<Activation> secondary;
    int channels;
    Matrix raw_buffer;    // C x 1
    Matrix signal_buffer; // C x 1
    Matrix weight_buffer; // C x 1

  private:
    bool whole_blocks;
    Matrix raw_block;
    Matrix signal_block;
    Matrix weight_block;
};

} // namespace ryk::wavenet
