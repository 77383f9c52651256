/*
 * Turns the chain's command-line options into one full list of parameter values and runs a
 * channel's samples through the stages around the model. The options, the stateful() test and the
 * constructor share values_of(), so they agree on defaults. The constructor prepares a gate, a
 * tone stack and scratch buffers per channel, and run() then works block by block in place, using
 * the entries of its own channel.
 */
#include "tool/render/chain_run.h"

#include <cmath>

#include <ryk/float_stream.h>

#include "processor.h"

namespace ryk::tool {
namespace {

using processor::Parameter;

// Every parameter's value: the option's where one was given, else the table's default. Input
// calibration is on when the interface level is given.
std::vector<float> values_of(const ChainOptions& options)
{
    std::vector<float> v(processor::parameter_count);
    for (int i = 0; i < processor::parameter_count; ++i)
        v[i] = options.values[i].value_or(processor::parameters[i].fallback);
    // Overwrites whatever the loop stored: calibration follows only from whether the interface
    // level was given, even at its default value.
    v[static_cast<int>(Parameter::calibrate)] =
        options.values[static_cast<int>(Parameter::interface_level)] ? 1.0f : 0.0f;
    return v;
}

} // namespace

bool ChainOptions::active() const
{
    if (!ir.empty())
        return true;
    // An option given at exactly its default changes nothing, so it does not count as active.
    for (int i = 0; i < processor::parameter_count; ++i)
        if (values[i] && *values[i] != processor::parameters[i].fallback)
            return true;
    // The interface level counts by its presence, since giving it switches calibration on.
    return values[static_cast<int>(Parameter::interface_level)].has_value();
}

bool ChainOptions::stateful() const
{
    // Asks the stages themselves, set up from the same values as in a render, instead of repeating
    // their rules for being off.
    const std::vector<float> v = values_of(*this);
    NoiseGate gate;
    gate.set(processor::gate_settings_of(v.data()));
    ToneStack tone;
    tone.set(processor::tone_settings_of(v.data()));
    return !gate.off() || !tone.neutral();
}

void add_chain_options(CLI::App& render, ChainOptions& chain)
{
    for (int i = 0; i < processor::parameter_count; ++i) {
        const processor::ParameterInfo& p = processor::parameters[i];
        // Parameters without an option name cannot be set here and keep their table default.
        if (p.option == nullptr)
            continue;
        const char* unit = p.unit == processor::Unit::dbu ? "DBU" : "DB";
        std::string help = std::string(p.name) + " (" + unit + ", default " + CLI::detail::to_string(p.fallback) + ")";
        if (p.comment != nullptr)
            help += ": " + std::string(p.comment);
        if (p.id == Parameter::interface_level)
            help += " Given, it turns input calibration on.";
        // The target is an optional that stays empty unless the option is given, which values_of()
        // and active() rely on.
        render.add_option(std::string("--") + p.option, chain.values[i], help)
            ->check(CLI::Range(p.minimum, p.maximum))
            ->option_text(unit)
            ->group("Chain");
    }
    render.add_option("--ir", chain.ir, "A cabinet impulse response (WAV, FLAC or AIFF, up to 10 s), normalised")
        ->option_text("FILE")
        ->group("Chain");
}

RenderChain::RenderChain(const ChainOptions& options, double rate, int channels, const DSP& model)
{
    const std::vector<float> v = values_of(options);
    // NAN stands for a model that declares no input level.
    input_gain =
        processor::db_to_gain(processor::input_gain_db_of(v.data(), model.has_input_level ? model.input_level : NAN));
    output_gain = processor::db_to_gain(v[static_cast<int>(Parameter::output_gain)]);
    gates.resize(static_cast<std::size_t>(channels));
    // These buffers hold one block, so run() must not be given a block longer than piece_frames.
    gains.assign(static_cast<std::size_t>(channels), std::vector<float>(processor::piece_frames));
    convolved.assign(static_cast<std::size_t>(channels), std::vector<float>(processor::piece_frames));
    tones.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        gates[c].prepare(rate);
        gates[c].set(processor::gate_settings_of(v.data()));
        gates[c].reset();
        tones[c].prepare(rate);
        tones[c].set(processor::tone_settings_of(v.data()));
        tones[c].reset();
    }
    // Switches are stored as floats, 0 or 1, hence the test against 0.5.
    if (!options.ir.empty() && v[static_cast<int>(Parameter::cabinet)] > 0.5f)
        cabinet = std::make_unique<processor::Cabinet>(
            options.ir, rate, channels, v[static_cast<int>(Parameter::ir_normalise)] > 0.5f, processor::piece_frames);
}

RenderChain::~RenderChain() = default;

std::size_t RenderChain::run(int channel, DSP& model, std::vector<float>& samples, int block, bool scaled, double gain)
{
    const auto c = static_cast<std::size_t>(channel);
    NoiseGate& gate = gates[c];
    ToneStack& tone = tones[c];
    const bool gating = !gate.off();
    FloatStream stream(model, block);
    std::size_t first_bad = static_cast<std::size_t>(-1);
    for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(block)) {
        // The last block may be short: 150 samples in blocks of 64 run as 64, 64 and 22.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), samples.size() - at));
        float* x = samples.data() + at;
        for (int j = 0; j < n; ++j)
            x[j] *= input_gain;
        // The detector must run before the model, which overwrites x in place; its gains wait in
        // the channel's buffer until the model's output is there.
        if (gating)
            gate.detect(x, gains[c].data(), n);
        stream.process_first(x, x, static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            if (scaled)
                x[j] = static_cast<float>(static_cast<double>(x[j]) * gain);
            // Tested before the later stages, so the index points at the model's scaled output. It
            // counts from the start of samples: j = 3 in the second block of 64 gives 67.
            if (first_bad == static_cast<std::size_t>(-1) && !std::isfinite(x[j]))
                first_bad = at + static_cast<std::size_t>(j);
        }
        if (gating)
            for (int j = 0; j < n; ++j)
                x[j] *= gains[c][j];
        if (!tone.neutral())
            tone.process(x, n);
        if (cabinet) {
            // The cabinet is one object for all channels, told which one it serves; its output
            // goes to a separate buffer and is copied back.
            cabinet->process(channel, x, convolved[c].data(), n);
            std::copy(convolved[c].begin(), convolved[c].begin() + n, x);
        }
        for (int j = 0; j < n; ++j)
            x[j] *= output_gain;
    }
    return first_bad;
}

} // namespace ryk::tool
