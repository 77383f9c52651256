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
    float fallback;          // the default
    double smoothing_ms;     // 0: applied at once, at a block boundary
    const char* option;      // `ryk render`'s long option (without "--"), nullptr: none
};

extern const ParameterInfo parameters[parameter_count];

inline const ParameterInfo& info(Parameter p)
{
    return parameters[static_cast<int>(p)];
}

// The gain of `db` decibels, rounded to float as every gain stage uses it.
float db_to_gain(double db);

} // namespace ryk::processor
