// `ryk render`'s amp chain: the processor's stages around the model, at the model's rate, with
// the settings the options give from the file's start. In the order the plug-in plays them: input
// gain and calibration, the noise gate's detector keyed on the input, the model, the gate's gain,
// the tone stack, the cabinet, the output gain; so that at equal rates the samples are the
// plug-in's once its first fade has ended. The gain has no state, so the model's segments may be
// rendered apart; the stages after it run over the reassembled stream, in order.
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
};

// The chain's options, made from the parameter table.
void add_chain_options(CLI::App& render, ChainOptions& chain);

class RenderChain {
  public:
    // Loads the cabinet for `channels` at `rate`; throws what the loader throws.
    RenderChain(const ChainOptions& options, double rate, int channels, const DSP& model);
    ~RenderChain();

    // The input gain and calibration, on model-rate input as it arrives (any thread, any order:
    // the gain has no state).
    void gain_input(float* samples, std::size_t frames) const;
    bool gating() const { return gating_on; }
    // The stages after the model, on the model's output of `channel` (scaled as render scales it),
    // in place: the gain of the gate keyed on `keys` (the gained input of the same frames; unused
    // when the gate is off), the tone stack, the cabinet and the output gain. Called for each
    // channel's stream in order, in pieces that start on a multiple of processor::piece_frames.
    void after_model(int channel, const float* keys, float* samples, std::size_t frames);

  private:
    float input_gain = 1.0f;
    bool gating_on = false;
    float output_gain = 1.0f;
    std::vector<NoiseGate> gates;
    std::vector<ToneStack> tones;
    std::unique_ptr<processor::Cabinet> cabinet;
    std::vector<std::vector<float>> gains;
    std::vector<std::vector<float>> convolved;
};

} // namespace ryk::tool
