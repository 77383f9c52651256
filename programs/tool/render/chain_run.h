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

#include "chain.h"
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

// The chain's stages are the processor's, with the options' settings from the file's start.
using RenderChain = processor::Chain;

// Loads the cabinet for `channels` at `rate`; throws what the loader throws.
std::unique_ptr<RenderChain> make_render_chain(const ChainOptions& options, double rate, int channels,
                                               const DSP& model);

} // namespace ryk::tool
