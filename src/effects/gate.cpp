// The noise gate's detector. (Stub: always open.)
#include <ryk/effects.h>

namespace ryk {

void NoiseGate::prepare(double sample_rate)
{
    rate_ = sample_rate;
}

void NoiseGate::set(const GateSettings& settings)
{
    settings_ = settings;
    off_ = settings.threshold_db <= -100.0;
}

void NoiseGate::reset()
{
    gain_ = 1.0f;
}

bool NoiseGate::off() const
{
    return off_;
}

void NoiseGate::detect(const float*, float* gains, int frames)
{
    for (int i = 0; i < frames; ++i)
        gains[i] = 1.0f;
}

void NoiseGate::update() {}

} // namespace ryk
