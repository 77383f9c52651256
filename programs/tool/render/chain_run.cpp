/*
 * Turns the render command's amp options into a configured processing chain. add_chain_options
 * binds command-line options to the slots of a ChainOptions, which stay empty unless given.
 * active() then tells whether those settings ask for anything beyond the defaults, and
 * make_render_chain fills the gaps from the parameter table and builds the chain. The slots, the
 * table and the value array share one index, the Parameter value.
 */
#include "tool/render/chain_run.h"

#include <cmath>

#include "parameters.h"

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
    // Overwrites whatever the loop stored for calibrate, so this switch follows the presence of
    // the level, not its value.
    v[static_cast<int>(Parameter::calibrate)] =
        options.values[static_cast<int>(Parameter::interface_level)] ? 1.0f : 0.0f;
    return v;
}

} // namespace

bool ChainOptions::active() const
{
    if (!ir.empty())
        return true;
    // An option given at its default value does not count: it changes nothing.
    for (int i = 0; i < processor::parameter_count; ++i)
        if (values[i] && *values[i] != processor::parameters[i].fallback)
            return true;
    // The exception to the rule above: a level given at its default still turns calibration on.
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
        // CLI11 keeps a reference to the slot and fills it during parsing, so chain must outlive
        // the parse.
        render.add_option(std::string("--") + p.option, chain.values[i], help)
            ->check(CLI::Range(p.minimum, p.maximum))
            ->option_text(unit)
            ->group("Chain");
    }
    render.add_option("--ir", chain.ir, "A cabinet impulse response (WAV, FLAC or AIFF, up to 10 s), normalised")
        ->option_text("FILE")
        ->group("Chain");
}

std::unique_ptr<RenderChain> make_render_chain(const ChainOptions& options, double rate, int channels, const DSP& model)
{
    auto chain = std::make_unique<RenderChain>(rate, channels);
    const std::vector<float> v = values_of(options);
    // NAN marks a model whose metadata holds no input level.
    chain->set(v.data(), model.metadata().input_level.value_or(NAN));
    // Switches travel as floats, hence the 0.5 threshold. With the cabinet off the file is not
    // even opened.
    if (!options.ir.empty() && v[static_cast<int>(Parameter::cabinet)] > 0.5f) {
        const ImpulseResponse response =
            load_impulse_response(options.ir, rate, channels, v[static_cast<int>(Parameter::ir_normalise)] > 0.5f);
        chain->set_cabinet(&response);
    }
    return chain;
}

} // namespace ryk::tool
