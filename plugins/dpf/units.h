// The units the formats and the window print after a parameter's value, from the processor's table.
#pragma once

#include "parameters.h"

namespace ryk::dpf {

inline const char* unit_label(processor::Unit unit)
{
    switch (unit) {
    case processor::Unit::db:
        return "dB";
    case processor::Unit::dbu:
        return "dBu";
    case processor::Unit::ms:
        return "ms";
    default:
        return "";
    }
}

} // namespace ryk::dpf
