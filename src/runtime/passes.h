// Blocks longer than a model's pass, run as consecutive passes: a stream's output does not depend on
// how it is cut, so the bits are those of one block. The channel pointers live here, sized outside
// process(), so that cutting allocates nothing.
#pragma once

#include <algorithm>
#include <vector>

#include "runtime/limits.h"

namespace ryk {

class Passes {
  public:
    // The frames of one pass for a model sized for blocks of max_block_size frames.
    static int frames_for(int max_block_size) { return std::min(max_block_size, limits::largest_pass); }

    void size(int input_channels, int output_channels)
    {
        inputs.resize(static_cast<std::size_t>(input_channels));
        outputs.resize(static_cast<std::size_t>(output_channels));
    }

    // run_pass(inputs, outputs, n) for each pass of at most `pass` frames (all of them when pass is 0).
    // Each pass reads its inputs before it writes outputs at the same frames, so in place holds.
    template <typename RunPass>
    void run(const double* const* in, double* const* out, int frames, int pass, RunPass&& run_pass)
    {
        if (frames <= pass || pass == 0) {
            if (frames > 0)
                run_pass(in, out, frames);
            return;
        }
        for (int done = 0; done < frames; done += pass) {
            for (std::size_t c = 0; c < inputs.size(); ++c)
                inputs[c] = in[c] + done;
            for (std::size_t c = 0; c < outputs.size(); ++c)
                outputs[c] = out[c] + done;
            run_pass(inputs.data(), outputs.data(), std::min(pass, frames - done));
        }
    }

  private:
    std::vector<const double*> inputs;
    std::vector<double*> outputs;
};

} // namespace ryk
