// Loudness normalisation as the programs apply it: a model that knows its loudness is brought to a
// target level by one gain on its output; a model that does not is left at its raw level.
#pragma once

#include <cmath>

namespace ryk {

// The level `render` brings every model to (dB).
inline constexpr double default_target_loudness = -18.0;

// The output gain that takes a model of `loudness` dB to `target` dB. Output samples are scaled in
// double precision and then rounded to float: static_cast<float>(double(sample) * gain).
inline double loudness_gain(double loudness, double target = default_target_loudness)
{
    return std::pow(10.0, (target - loudness) / 20.0);
}

} // namespace ryk
