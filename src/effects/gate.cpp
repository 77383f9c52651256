// The noise gate's detector: a state machine on |key| (open at the threshold, hold while above the
// threshold less the hysteresis, then close) and a gain that follows it through one-pole smoothing,
// in float, one sample at a time. Coefficients come from the library's own double functions.
#include <ryk/effects.h>

#include <cmath>

#include "effects/double_math.h"

namespace ryk {
namespace {

// Gains this close to 0 or 1 are 0 or 1 (steps far below hearing): the decays never reach the
// subnormal floats, whose arithmetic is slow.
constexpr float snap = 1e-7f;

// The per-sample factor of a one-pole smoother with a time constant of `ms`: 0 (a step) at 0 ms.
float smoothing_factor(double ms, double rate)
{
    if (!(ms > 0.0))
        return 0.0f;
    return static_cast<float>(effects::exp_of(-1000.0 / (ms * rate)));
}

} // namespace

void NoiseGate::prepare(double sample_rate)
{
    rate_ = sample_rate;
    update();
    reset();
}

void NoiseGate::set(const GateSettings& settings)
{
    settings_ = settings;
    update();
}

void NoiseGate::update()
{
    off_ = !(settings_.threshold_db > -100.0);
    const double hysteresis = settings_.hysteresis_db > 0.0 ? settings_.hysteresis_db : 0.0;
    open_level_ = static_cast<float>(effects::gain_of_db(off_ ? -100.0 : settings_.threshold_db));
    close_level_ = static_cast<float>(effects::gain_of_db((off_ ? -100.0 : settings_.threshold_db) - hysteresis));
    attack_ = smoothing_factor(settings_.attack_ms, rate_);
    release_ = smoothing_factor(settings_.release_ms, rate_);
    const double hold = settings_.hold_ms > 0.0 ? settings_.hold_ms * rate_ / 1000.0 : 0.0;
    hold_frames_ = hold < 1e9 ? static_cast<int>(hold + 0.5) : 1000000000;
    if (off_) // a closed gate opens with its attack, so that turning it off does not click
        open_ = true;
}

void NoiseGate::reset()
{
    open_ = true;
    gain_ = 1.0f;
    rest_ = 0.0f;
    hold_left_ = hold_frames_;
}

bool NoiseGate::off() const
{
    return off_;
}

bool NoiseGate::passing() const
{
    return off_ && gain_ == 1.0f;
}

void NoiseGate::detect(const float* key, float* gains, int frames)
{
    if (passing()) {
        for (int i = 0; i < frames; ++i)
            gains[i] = 1.0f;
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const float level = std::fabs(key[i]);
        if (off_) {
            open_ = true;
        } else if (level >= open_level_) {
            open_ = true;
            hold_left_ = hold_frames_;
        } else if (open_) {
            if (level >= close_level_)
                hold_left_ = hold_frames_;
            else if (hold_left_ > 0)
                --hold_left_;
            else
                open_ = false;
        }
        // Each way the value that decays is the one kept (the gain's distance to 1 while opening),
        // so the approach keeps its time constant all the way instead of stalling a float step away.
        if (open_) {
            rest_ = rest_ * attack_;
            if (rest_ < snap)
                rest_ = 0.0f;
            gain_ = 1.0f - rest_;
        } else {
            gain_ = gain_ * release_;
            if (gain_ < snap)
                gain_ = 0.0f;
            rest_ = 1.0f - gain_;
        }
        gains[i] = gain_;
    }
}

} // namespace ryk
