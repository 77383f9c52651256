// The processor's parameters, declared once: the LV2 Turtle's control ports, `ryk render`'s options
// and the processor's smoothing are all made from this table. Inputs come first, in the order of
// their `Parameter` values; the outputs (meters, status) follow them.
#pragma once

#include <cstddef>

namespace ryk::processor {

enum class Parameter : int {
    input_gain,
    output_gain,
    normalise,
    calibrate,
    interface_level,
    size,
    enabled,
    gate_threshold,
    gate_hysteresis,
    gate_attack,
    gate_hold,
    gate_release,
    bass,
    mid,
    treble,
    presence,
    cabinet,
    ir_normalise,
    count,
};
inline constexpr int parameter_count = static_cast<int>(Parameter::count);

enum class Unit { none, db, dbu, ms };
enum class Kind { continuous, toggle };

struct ParameterInfo {
    Parameter id;
    const char* symbol;  // LV2 port symbol
    const char* name;    // shown by hosts
    const char* comment; // nullptr: none
    Unit unit;
    Kind kind;
    float minimum;
    float maximum;
    float fallback;      // the default
    double smoothing_ms; // 0: applied at once, at a block boundary
    const char* option;  // `ryk render`'s long option (without "--"), nullptr: none
};

extern const ParameterInfo parameters[parameter_count];

inline const ParameterInfo& info(Parameter p)
{
    return parameters[static_cast<int>(p)];
}

// The output ports: meters and the status.
enum class Meter : int { input_level, output_level, status, count };
inline constexpr int meter_count = static_cast<int>(Meter::count);

struct MeterInfo {
    Meter id;
    const char* symbol;
    const char* name;
    const char* comment;
    Unit unit;
    float minimum;
    float maximum;
};

extern const MeterInfo meters[meter_count];

// The status port's values and their labels, in order from 0.
inline constexpr const char* status_labels[] = {"No model", "Loading", "Loaded", "Failed"};

// The meters' floor, and how they hold and fall.
inline constexpr float meter_floor_db = -100.0f;
inline constexpr double meter_hold_seconds = 0.5;
inline constexpr double meter_fall_db_per_second = 20.0;

// The gain of `db` decibels, rounded to float as every gain stage uses it.
float db_to_gain(double db);

} // namespace ryk::processor
