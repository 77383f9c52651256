#include "tool/render/chain_run.h"

#include <cmath>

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
    v[static_cast<int>(Parameter::calibrate)] =
        options.values[static_cast<int>(Parameter::interface_level)] ? 1.0f : 0.0f;
    return v;
}

} // namespace

bool ChainOptions::active() const
{
    if (!ir.empty())
        return true;
    for (int i = 0; i < processor::parameter_count; ++i)
        if (values[i] && *values[i] != processor::parameters[i].fallback)
            return true;
    return values[static_cast<int>(Parameter::interface_level)].has_value();
}

void add_chain_options(CLI::App& render, ChainOptions& chain)
{
    for (int i = 0; i < processor::parameter_count; ++i) {
        const processor::ParameterInfo& p = processor::parameters[i];
        if (p.option == nullptr)
            continue;
        const char* unit = p.unit == processor::Unit::dbu ? "DBU" : "DB";
        std::string help = std::string(p.name) + " (" + unit + ", default " + CLI::detail::to_string(p.fallback) + ")";
        if (p.comment != nullptr)
            help += ": " + std::string(p.comment);
        if (p.id == Parameter::interface_level)
            help += " Given, it turns input calibration on.";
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
    input_gain =
        processor::db_to_gain(processor::input_gain_db_of(v.data(), model.metadata().input_level.value_or(NAN)));
    output_gain = processor::db_to_gain(v[static_cast<int>(Parameter::output_gain)]);
    gates.resize(static_cast<std::size_t>(channels));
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
    gating_on = !gates[0].off();
    if (!options.ir.empty() && v[static_cast<int>(Parameter::cabinet)] > 0.5f)
        cabinet = std::make_unique<processor::Cabinet>(
            options.ir, rate, channels, v[static_cast<int>(Parameter::ir_normalise)] > 0.5f, processor::piece_frames);
}

RenderChain::~RenderChain() = default;

void RenderChain::gain_input(float* samples, std::size_t frames) const
{
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] *= input_gain;
}

void RenderChain::after_model(int channel, const float* keys, float* samples, std::size_t frames)
{
    const auto c = static_cast<std::size_t>(channel);
    constexpr auto piece = static_cast<std::size_t>(processor::piece_frames);
    for (std::size_t at = 0; at < frames; at += piece) {
        const int n = static_cast<int>(std::min(piece, frames - at));
        float* x = samples + at;
        if (gating_on) {
            gates[c].detect(keys + at, gains[c].data(), n);
            for (int j = 0; j < n; ++j)
                x[j] *= gains[c][j];
        }
        if (!tones[c].neutral())
            tones[c].process(x, n);
        if (cabinet) {
            cabinet->process(channel, x, convolved[c].data(), n);
            std::copy(convolved[c].begin(), convolved[c].begin() + n, x);
        }
        for (int j = 0; j < n; ++j)
            x[j] *= output_gain;
    }
}

} // namespace ryk::tool
