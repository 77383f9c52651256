// `ryk render`'s amp chain: the processor's stages around the model, at the model's rate, with
// the settings the options give from the file's start. In the order the plug-in plays them: input
// gain and calibration, the noise gate's detector keyed on the input, the model, the gate's gain,
// the tone stack, the cabinet, the output gain; so that at equal rates the samples are the
// plug-in's once its first fade has ended.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ryk/dsp.h>
#include <ryk/effects.h>

#include "cabinet.h"
#include "parameters.h"

namespace ryk::tool {

struct ChainOptions {
    std::optional<float> values[processor::parameter_count]; // those the options set
    std::string ir;
    // Whether any stage differs from passing the model's output as render does.
    bool active() const;
    // Whether a stage carries state from the file's start (the gate, the tone stack), so that the
    // file cannot be cut into segments rendered apart.
    bool stateful() const;
};

// The chain's options, made from the parameter table.
void add_chain_options(CLI::App& render, ChainOptions& chain);

class RenderChain {
  public:
    // Loads the cabinet for `channels` at `rate`; throws what the loader throws.
    RenderChain(const ChainOptions& options, double rate, int channels, const DSP& model);
    ~RenderChain();

    // Runs `samples` of `channel` through the chain and the model (reset for blocks of `block`
    // frames, at most processor::piece_frames) in blocks of `block` frames, in place; channels
    // may run on threads of their own. The model's output is scaled by `gain` in
    // double when `scaled`, as render scales it. Returns the index of the first non-finite model
    // output, or -1 as std::size_t.
    std::size_t run(int channel, DSP& model, std::vector<float>& samples, int block, bool scaled, double gain);

  private:
    float input_gain = 1.0f;
    float output_gain = 1.0f;
    std::vector<NoiseGate> gates;
    std::vector<ToneStack> tones;
    std::unique_ptr<processor::Cabinet> cabinet;
    std::vector<std::vector<float>> gains;
    std::vector<std::vector<float>> convolved;
};

} // namespace ryk::tool
