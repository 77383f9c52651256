// What a model asks of the machine, derived from its shape: the loader checks it against the
// limits before the model sizes anything, and describe() and the benchmarks report its cost. Every
// architecture implements Accounted beside DSP; none keeps a second count.
#pragma once

#include <ryk/dsp.h>

namespace ryk {

struct Footprint {
    // Floats of histories and block buffers the model itself holds once sized for blocks of
    // load_block_size frames (at most: a WaveNet's buffers hold shorter passes); models it holds
    // (submodels, a conditioning model) count their own.
    long long floats = 0;
    // Zeros its grouped convolutions store outside their group blocks: the matrices are whole, and
    // no weight stands for those entries. Models it holds count their own.
    long long zeros = 0;
    // The cost of one frame through process(): its multiply-adds plus a floor for the per-frame
    // work of each stage, so that tiny models count what they cost (saturating); stage_floor is the
    // floor's part, and the difference the model's true multiply-add count.
    long long multiply_adds = 0;
    long long stage_floor = 0;
    // The cost the next warm_up() runs: its whole blocks times multiply_adds.
    long long warm_up_multiply_adds = 0;
};

class Accounted {
  public:
    virtual ~Accounted() = default;
    virtual Footprint footprint() const = 0;
};

// The model's footprint; an empty one for a model that has none (the pass-through base).
Footprint footprint_of(const DSP& model);
// Whole warm-up blocks of `model` (of the size its next warm_up() uses) times `multiply_adds`.
long long warm_up_multiply_adds(const DSP& model, long long multiply_adds);

} // namespace ryk
