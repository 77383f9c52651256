// The tone stack against the cookbook's analytic responses, computed here in double precision
// with the C library, at the documented band frequencies; and its exact bypass at 0 dB.
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/effects.h>
#include "test_support.h"

namespace {

constexpr double pi = 3.14159265358979323846;

struct Biquad {
    double b0, b1, b2, a0, a1, a2;
};

// Audio EQ Cookbook: band 0 low shelf at 100 Hz, 1 peaking at 700 Hz (Q 0.7), 2 and 3 high shelves
// at 3 kHz and 6 kHz, shelves of slope 1.
Biquad cookbook(int band, double gain_db, double rate)
{
    const double frequencies[] = {100.0, 700.0, 3000.0, 6000.0};
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * pi * frequencies[band] / rate;
    const double c = std::cos(w0), s = std::sin(w0);
    if (band == 1) {
        const double alpha = s / (2.0 * 0.7);
        return {1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a};
    }
    const double alpha = s / 2.0 * std::sqrt(2.0);
    const double k = 2.0 * std::sqrt(a) * alpha;
    if (band == 0)
        return {a * ((a + 1) - (a - 1) * c + k), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - k),
                (a + 1) + (a - 1) * c + k,       -2 * ((a - 1) + (a + 1) * c),    (a + 1) + (a - 1) * c - k};
    return {a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k),
            (a + 1) - (a - 1) * c + k,       2 * ((a - 1) - (a + 1) * c),      (a + 1) - (a - 1) * c - k};
}

double response_db(const Biquad& f, double frequency, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * frequency / rate);
    const std::complex<double> h = (f.b0 + f.b1 * z1 + f.b2 * z1 * z1) / (f.a0 + f.a1 * z1 + f.a2 * z1 * z1);
    return 20.0 * std::log10(std::abs(h));
}

// (Within 0.02 dB: the float coefficients of a 100 Hz shelf at 96 kHz move its response by about 0.013 dB.)
// The magnitude of the stack's impulse response's spectrum at `frequency`.
double measured_db(const std::vector<float>& impulse_response, double frequency, double rate)
{
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < impulse_response.size(); ++n)
        sum += static_cast<double>(impulse_response[n]) * std::polar(1.0, -2.0 * pi * frequency * n / rate);
    return 20.0 * std::log10(std::abs(sum));
}

std::vector<float> impulse_response(ryk::ToneStack& tone, int frames)
{
    std::vector<float> x(frames, 0.0f);
    x[0] = 1.0f;
    for (int at = 0; at < frames; at += 64)
        tone.process(x.data() + at, 64);
    return x;
}

ryk::ToneSettings one_band(int band, double db)
{
    ryk::ToneSettings settings;
    (band == 0   ? settings.bass_db
     : band == 1 ? settings.mid_db
     : band == 2 ? settings.treble_db
                 : settings.presence_db) = db;
    return settings;
}

TEST(ToneStack, EachBandFollowsTheCookbookResponse)
{
    const double frequencies[] = {30.0, 100.0, 300.0, 700.0, 2000.0, 3000.0, 6000.0, 12000.0, 20000.0};
    for (const double rate : {48000.0, 96000.0})
        for (int band = 0; band < ryk::ToneStack::band_count; ++band)
            for (const double db : {12.0, -7.5}) {
                ryk::ToneStack tone;
                tone.prepare(rate);
                tone.set(one_band(band, db));
                EXPECT_FALSE(tone.neutral());
                const std::vector<float> h = impulse_response(tone, 1 << 15);
                for (const double f : frequencies)
                    EXPECT_NEAR(measured_db(h, f, rate), response_db(cookbook(band, db, rate), f, rate), 0.02)
                        << "band " << band << ", " << db << " dB, " << f << " Hz at " << rate;
            }
}

// The documented shapes: the shelves reach their gain far from their corner, the peak at its centre.
TEST(ToneStack, BandsActWhereTheyAreDocumented)
{
    const struct {
        int band;
        double at, gain_share; // the share of the band's gain in dB reached at `at` Hz
    } cases[] = {{0, 20.0, 0.95},    {0, 2000.0, 0.0}, {1, 700.0, 1.0},    {1, 20.0, 0.0},
                 {2, 20000.0, 0.95}, {2, 100.0, 0.0},  {3, 20000.0, 0.95}, {3, 1000.0, 0.0}};
    for (const auto& c : cases) {
        ryk::ToneStack tone;
        tone.prepare(48000.0);
        tone.set(one_band(c.band, 10.0));
        EXPECT_NEAR(measured_db(impulse_response(tone, 1 << 15), c.at, 48000.0), 10.0 * c.gain_share, 0.6)
            << "band " << c.band << " at " << c.at << " Hz";
    }
}

TEST(ToneStack, AllBandsTogetherAreTheirProduct)
{
    ryk::ToneStack tone;
    tone.prepare(44100.0);
    const double gains[] = {4.0, -3.0, 6.0, -12.0};
    tone.set({gains[0], gains[1], gains[2], gains[3]});
    const std::vector<float> h = impulse_response(tone, 1 << 15);
    for (const double f : {50.0, 500.0, 5000.0, 15000.0}) {
        double expected = 0.0;
        for (int band = 0; band < 4; ++band)
            expected += response_db(cookbook(band, gains[band], 44100.0), f, 44100.0);
        EXPECT_NEAR(measured_db(h, f, 44100.0), expected, 0.01) << f;
    }
}

// Out of range, a band stops at +-12 dB; not a number, it is off.
TEST(ToneStack, GainsStopAtTwelveDecibels)
{
    const auto response = [](const ryk::ToneSettings& settings) {
        ryk::ToneStack tone;
        tone.prepare(48000.0);
        tone.set(settings);
        return impulse_response(tone, 4096);
    };
    EXPECT_EQ(response({30.0, -40.0, 0.0, 0.0}), response({12.0, -12.0, 0.0, 0.0}));
    ryk::ToneStack tone;
    tone.set({std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0});
    EXPECT_TRUE(tone.neutral());
}

// Neutral, and back at neutral after every band was on, the samples keep every bit (NaN included).
TEST(ToneStack, BandsAtZeroLeaveTheBitsUntouched)
{
    std::vector<float> x = ryk::test::random_weights(256, 4u, 2.0f);
    x[3] = std::numeric_limits<float>::quiet_NaN();
    x[5] = -0.0f;
    x[7] = std::numeric_limits<float>::denorm_min();
    ryk::ToneStack tone;
    tone.prepare(48000.0);
    EXPECT_TRUE(tone.neutral());
    std::vector<float> y = x;
    tone.process(y.data(), 256);
    tone.set({5.0, 5.0, 5.0, 5.0});
    std::vector<float> z = x;
    tone.process(z.data(), 256);
    tone.set({});
    EXPECT_TRUE(tone.neutral());
    z = x;
    tone.process(z.data(), 256);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ryk::test::bits_of(y[i]), ryk::test::bits_of(x[i])) << i;
        EXPECT_EQ(ryk::test::bits_of(z[i]), ryk::test::bits_of(x[i])) << i;
    }
}

} // namespace
