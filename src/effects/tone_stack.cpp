// The tone stack: RBJ cookbook biquads (Audio EQ Cookbook), designed in double with the library's
// own functions and rounded to float, run in transposed direct form II in float. A band at 0 dB is
// skipped, so a neutral stack leaves the samples untouched; a band that comes back starts from rest.
#include <ryk/effects.h>

#include <cmath>

#include "effects/double_math.h"

namespace ryk {
namespace {

enum class Shape { low_shelf, peaking, high_shelf };

// The bands' fixed designs: bass, mid, treble, presence. Shelves have slope 1 (the steepest without
// overshoot); a centre above 45% of the rate is lowered to it.
struct BandDesign {
    Shape shape;
    double frequency; // Hz: the shelf's midpoint or the peak's centre
    double q;         // peaking only
};
constexpr BandDesign designs[ToneStack::band_count] = {
    {Shape::low_shelf, 100.0, 0.0},
    {Shape::peaking, 700.0, 0.7},
    {Shape::high_shelf, 3000.0, 0.0},
    {Shape::high_shelf, 6000.0, 0.0},
};

constexpr double max_band_db = 12.0;

} // namespace

void ToneStack::prepare(double sample_rate)
{
    rate_ = sample_rate;
    for (int b = 0; b < band_count; ++b)
        design(b);
    reset();
}

namespace {

// Gains beyond +-12 dB are taken as the limit; one that is not a number as 0 dB.
double band_gain(double db)
{
    if (!(db == db))
        return 0.0;
    return db < -max_band_db ? -max_band_db : db > max_band_db ? max_band_db : db;
}

} // namespace

void ToneStack::set(const ToneSettings& settings)
{
    const double gains[band_count] = {band_gain(settings.bass_db), band_gain(settings.mid_db),
                                      band_gain(settings.treble_db), band_gain(settings.presence_db)};
    for (int b = 0; b < band_count; ++b) {
        if (gains[b] == bands_[b].gain_db)
            continue;
        if (bands_[b].gain_db == 0.0) // back from bypass: from rest
            bands_[b].s1 = bands_[b].s2 = 0.0f;
        bands_[b].gain_db = gains[b];
        design(b);
    }
}

void ToneStack::design(int band)
{
    Band& f = bands_[band];
    const BandDesign& d = designs[band];
    const double frequency = d.frequency < 0.45 * rate_ ? d.frequency : 0.45 * rate_;
    const double a = effects::gain_of_db(f.gain_db / 2.0); // 10^(gain / 40)
    const double w0 = 2.0 * effects::pi * frequency / rate_;
    const double c = effects::cos_of(w0), s = effects::sin_of(w0);
    double b0, b1, b2, a0, a1, a2;
    if (d.shape == Shape::peaking) {
        const double alpha = s / (2.0 * d.q);
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * c;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha / a;
    } else {
        const double alpha = s / 2.0 * std::sqrt(2.0); // slope 1
        const double k = 2.0 * std::sqrt(a) * alpha;
        const double sign = d.shape == Shape::low_shelf ? 1.0 : -1.0; // the high shelf mirrors the low
        b0 = a * ((a + 1.0) - sign * (a - 1.0) * c + k);
        b1 = sign * 2.0 * a * ((a - 1.0) - sign * (a + 1.0) * c);
        b2 = a * ((a + 1.0) - sign * (a - 1.0) * c - k);
        a0 = (a + 1.0) + sign * (a - 1.0) * c + k;
        a1 = -sign * 2.0 * ((a - 1.0) + sign * (a + 1.0) * c);
        a2 = (a + 1.0) + sign * (a - 1.0) * c - k;
    }
    f.b0 = static_cast<float>(b0 / a0);
    f.b1 = static_cast<float>(b1 / a0);
    f.b2 = static_cast<float>(b2 / a0);
    f.a1 = static_cast<float>(a1 / a0);
    f.a2 = static_cast<float>(a2 / a0);
}

void ToneStack::reset()
{
    for (Band& band : bands_)
        band.s1 = band.s2 = 0.0f;
}

bool ToneStack::neutral() const
{
    for (const Band& band : bands_)
        if (band.gain_db != 0.0)
            return false;
    return true;
}

void ToneStack::process(float* samples, int frames)
{
    for (Band& f : bands_) {
        if (f.gain_db == 0.0)
            continue;
        float s1 = f.s1, s2 = f.s2;
        for (int i = 0; i < frames; ++i) {
            const float x = samples[i];
            const float y = f.b0 * x + s1;
            s1 = f.b1 * x - f.a1 * y + s2;
            s2 = f.b2 * x - f.a2 * y;
            samples[i] = y;
        }
        f.s1 = s1;
        f.s2 = s2;
    }
}

} // namespace ryk
