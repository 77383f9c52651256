// The tone stack. (Stub: passes the samples through.)
#include <ryk/effects.h>

namespace ryk {

void ToneStack::prepare(double sample_rate)
{
    rate_ = sample_rate;
}

void ToneStack::set(const ToneSettings& settings)
{
    bands_[0].gain_db = settings.bass_db;
    bands_[1].gain_db = settings.mid_db;
    bands_[2].gain_db = settings.treble_db;
    bands_[3].gain_db = settings.presence_db;
}

void ToneStack::reset() {}

bool ToneStack::neutral() const
{
    for (const Band& band : bands_)
        if (band.gain_db != 0.0)
            return false;
    return true;
}

void ToneStack::process(float*, int) {}

void ToneStack::design(int) {}

} // namespace ryk
