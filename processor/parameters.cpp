// The parameter table. Symbols, ranges and defaults are what saved sessions and presets hold:
// change none of them, and add new parameters at the end.
#include "parameters.h"

#include <cmath>

namespace ryk::processor {

const ParameterInfo parameters[parameter_count] = {
    {Parameter::input_gain, "input_gain", "Input gain", nullptr, Unit::db, Kind::continuous, -40.0f, 40.0f, 0.0f,
     10.0, "input-gain"},
    {Parameter::output_gain, "output_gain", "Output gain", nullptr, Unit::db, Kind::continuous, -40.0f, 40.0f, 0.0f,
     10.0, "output-gain"},
    {Parameter::normalise, "normalise", "Loudness normalisation", "Brings a model that knows its loudness to -18 dB.",
     Unit::none, Kind::toggle, 0.0f, 1.0f, 1.0f, 10.0, nullptr},
    {Parameter::calibrate, "calibrate", "Input calibration",
     "Matches the interface level to the level the model was trained at, when the model gives it.", Unit::none,
     Kind::toggle, 0.0f, 1.0f, 0.0f, 10.0, nullptr},
    {Parameter::interface_level, "interface_level", "Interface level",
     "The level in dBu that a full-scale input sample stands for (used by input calibration).", Unit::dbu,
     Kind::continuous, -20.0f, 40.0f, 12.2f, 10.0, "interface-level"},
    {Parameter::size, "size", "Size", "Quality against cost for models with sizes; no effect on others.", Unit::none,
     Kind::continuous, 0.0f, 1.0f, 1.0f, 0.0, nullptr},
    {Parameter::enabled, "enabled", "Enabled", nullptr, Unit::none, Kind::toggle, 0.0f, 1.0f, 1.0f, 10.0, nullptr},
};

float db_to_gain(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

} // namespace ryk::processor
