// The parameter table. Symbols, ranges and defaults are what saved sessions and presets hold:
// change none of them, and add new parameters at the end.
#include "parameters.h"

#include <cmath>

namespace ryk::processor {

// Holds the constant descriptions of the controls and meters, and the conversion from decibels to
// a linear factor. Each row starts with its own enumerator, and arrays of values elsewhere are
// indexed by that enumerator, so a row and its enumerator must be added together. Too many rows
// fail to compile, but a missing one is silently filled with zeros and null strings. The three
// floats are the minimum, maximum and default; toggles use 0 and 1. The gate's default threshold
// equals its minimum, so it starts turned off. Descriptions and the last string are null in some
// rows: test before reading them.
const ParameterInfo parameters[parameter_count] = {
    {Parameter::input_gain, "input_gain", "Input gain", nullptr, Unit::db, Kind::continuous, -40.0f, 40.0f, 0.0f, 10.0,
     "input-gain"},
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
    {Parameter::gate_threshold, "gate_threshold", "Gate threshold",
     "The input level below which the noise gate closes; -100 dB turns the gate off.", Unit::db, Kind::continuous,
     -100.0f, 0.0f, -100.0f, 0.0, "gate"},
    {Parameter::gate_hysteresis, "gate_hysteresis", "Gate hysteresis",
     "How far below the threshold the input must fall before the gate closes.", Unit::db, Kind::continuous, 0.0f, 20.0f,
     6.0f, 0.0, nullptr},
    {Parameter::gate_attack, "gate_attack", "Gate attack", "How fast the gate opens.", Unit::ms, Kind::continuous, 0.1f,
     50.0f, 0.5f, 0.0, nullptr},
    {Parameter::gate_hold, "gate_hold", "Gate hold", "How long the gate stays open once the input has fallen.",
     Unit::ms, Kind::continuous, 0.0f, 500.0f, 50.0f, 0.0, nullptr},
    {Parameter::gate_release, "gate_release", "Gate release", "How fast the gate closes.", Unit::ms, Kind::continuous,
     1.0f, 1000.0f, 100.0f, 0.0, nullptr},
    {Parameter::bass, "bass", "Bass", "Low shelf at 100 Hz.", Unit::db, Kind::continuous, -12.0f, 12.0f, 0.0f, 20.0,
     "bass"},
    {Parameter::mid, "mid", "Middle", "Peak at 700 Hz (Q 0.7).", Unit::db, Kind::continuous, -12.0f, 12.0f, 0.0f, 20.0,
     "mid"},
    {Parameter::treble, "treble", "Treble", "High shelf at 3 kHz.", Unit::db, Kind::continuous, -12.0f, 12.0f, 0.0f,
     20.0, "treble"},
    {Parameter::presence, "presence", "Presence", "High shelf at 6 kHz: a cut tames fizz.", Unit::db, Kind::continuous,
     -12.0f, 12.0f, 0.0f, 20.0, "presence"},
    {Parameter::cabinet, "cabinet", "Cabinet", "Plays the cabinet impulse response, when one is loaded.", Unit::none,
     Kind::toggle, 0.0f, 1.0f, 1.0f, 10.0, nullptr},
    {Parameter::ir_normalise, "ir_normalise", "Cabinet normalisation",
     "Brings the impulse response to a fixed energy when it is loaded.", Unit::none, Kind::toggle, 0.0f, 1.0f, 1.0f,
     0.0, nullptr},
};

// The two floats are the ends of the meter's range. Both level meters share meter_floor_db and
// reach 24 dB above full scale, so an overloaded signal still shows by how much. The status
// travels as a number from 0 to 3 in the same float form, without a unit.
const MeterInfo meters[meter_count] = {
    {Meter::input_level, "input_level", "Input level", "The input's peak level, held and falling.", Unit::db,
     meter_floor_db, 24.0f},
    {Meter::output_level, "output_level", "Output level", "The output's peak level, held and falling.", Unit::db,
     meter_floor_db, 24.0f},
    {Meter::status, "status", "Status", "Whether a model is playing.", Unit::none, 0.0f, 3.0f},
};

// Gives an amplitude factor, not a power ratio, hence the division by 20: 0 dB gives 1, 20 dB
// gives 10 and -6 dB about 0.501. The gain controls' range of -40 to 40 dB therefore spans 0.01 to
// 100.
float db_to_gain(double db)
{
    // Computed in double and rounded once at the end. A low setting is still not silence: -100 dB
    // gives 0.00001, so a caller that wants zero has to handle it apart.
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

} // namespace ryk::processor
