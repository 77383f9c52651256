// The noise gate's gains on bursts: the hold, then the release's exponential (its time constant), the
// attack at an onset, no step larger than the attack's, hysteresis, and exactly 1 when off.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/effects.h>
#include "test_support.h"

namespace {

constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

// Quiet noise (-80 dB) with a 440 Hz sine of `amplitude` over [from, to).
std::vector<float> burst(int frames, int from, int to, double amplitude)
{
    std::vector<float> x = ryk::test::random_weights(frames, 3u, 1e-4f);
    for (int i = from; i < to; ++i)
        x[i] += static_cast<float>(amplitude * std::sin(2.0 * pi * 440.0 * (i - from) / rate));
    return x;
}

std::vector<float> gains_of(ryk::NoiseGate& gate, const std::vector<float>& key)
{
    std::vector<float> gains(key.size(), -1.0f);
    for (std::size_t at = 0; at < key.size(); at += 64)
        gate.detect(key.data() + at, gains.data() + at, static_cast<int>(std::min<std::size_t>(64, key.size() - at)));
    return gains;
}

ryk::NoiseGate gate_at(double threshold_db)
{
    ryk::NoiseGate gate;
    gate.prepare(rate);
    ryk::GateSettings settings; // hysteresis 6 dB, attack 0.5 ms, hold 50 ms, release 100 ms
    settings.threshold_db = threshold_db;
    gate.set(settings);
    gate.reset();
    return gate;
}

TEST(NoiseGate, HoldsReleasesAndOpensOnABurst)
{
    const int onset = 4800, end = 14400, hold = 2400, release = 4800, attack = 24; // frames
    const std::vector<float> key = burst(100000, onset, end, 0.1);                 // -20 dB against -40 dB
    ryk::NoiseGate gate = gate_at(-40.0);
    EXPECT_FALSE(gate.off());
    const std::vector<float> g = gains_of(gate, key);

    // Open from the reset through the hold, then the release's exponential.
    for (int i = 0; i < hold; ++i)
        ASSERT_EQ(g[i], 1.0f) << i;
    for (int i = hold; i < onset; ++i)
        ASSERT_NEAR(g[i], std::exp(-(i - hold + 1.0) / release), 1e-3 * g[i]) << i;
    // The onset: the sine crosses the threshold within its first few samples; the attack's time
    // constant takes it to 1 within 20 of them.
    EXPECT_GT(g[onset + 5 + attack], 1.0 - std::exp(-1.0) - 0.05);
    for (int i = onset + 20 * attack; i < end; ++i)
        ASSERT_EQ(g[i], 1.0f) << i;
    // The end: the hold counts from the last peak (at most a period of 109 frames before the end).
    for (int i = end; i < end + hold - 110; ++i)
        ASSERT_EQ(g[i], 1.0f) << i;
    EXPECT_NEAR(g[end + hold + release], std::exp(-1.0), 0.02);
    // Closed for good: exactly 0 (no subnormal tail); and never a step larger than the attack's first.
    EXPECT_EQ(g.back(), 0.0f);
    for (std::size_t i = 1; i < g.size(); ++i) {
        ASSERT_GE(g[i], 0.0f);
        ASSERT_LE(g[i], 1.0f);
        ASSERT_LE(std::fabs(g[i] - g[i - 1]), 1.0 - std::exp(-1.0 / attack) + 1e-6) << i;
    }
}

// Between the closing level (threshold - hysteresis) and the threshold the gate keeps its state.
TEST(NoiseGate, HysteresisKeepsTheState)
{
    const double between = std::pow(10.0, -43.0 / 20.0); // threshold -40 dB, closes below -46 dB
    std::vector<float> key = burst(80000, 40000, 80000, between);
    for (int i = 50000; i < 50100; ++i) // a loud moment opens it
        key[i] += 0.5f;
    ryk::NoiseGate gate = gate_at(-40.0);
    const std::vector<float> g = gains_of(gate, key);
    for (int i = 40000; i < 50000; ++i)
        ASSERT_LT(g[i], 0.001f) << i; // closed after the hold and release of the start, stays closed
    for (int i = 50100 + 480; i < 80000; ++i)
        ASSERT_EQ(g[i], 1.0f) << i; // open, stays open
}

TEST(NoiseGate, OffGivesGainsOfExactlyOne)
{
    const std::vector<float> key = burst(20000, 5000, 6000, 0.5);
    for (const double threshold : {-100.0, -120.0}) {
        ryk::NoiseGate gate = gate_at(threshold);
        EXPECT_TRUE(gate.off());
        for (const float g : gains_of(gate, key))
            ASSERT_EQ(g, 1.0f);
    }
    EXPECT_FALSE(gate_at(-99.0).off());
}

// Times of almost nothing are steps, and a threshold beyond any level keeps the gate shut: the
// gains stay in [0, 1] rather than taking coefficients from exponents out of range.
TEST(NoiseGate, ExtremeSettingsGiveGainsInRange)
{
    const std::vector<float> key = burst(20000, 5000, 6000, 0.5);
    struct Case {
        double threshold_db, attack_ms, release_ms;
    };
    for (const Case& c : {Case{-40.0, 1e-30, 100.0}, Case{-40.0, 0.5, 1e-30}, Case{1e6, 0.5, 100.0}}) {
        SCOPED_TRACE(c.threshold_db);
        ryk::NoiseGate gate = gate_at(c.threshold_db);
        ryk::GateSettings settings;
        settings.threshold_db = c.threshold_db;
        settings.attack_ms = c.attack_ms;
        settings.release_ms = c.release_ms;
        gate.set(settings);
        for (const float g : gains_of(gate, key))
            ASSERT_TRUE(g >= 0.0f && g <= 1.0f) << g;
    }
}

TEST(Effects, DetectAndProcessAllocateNothing)
{
    if (!ryk::test::NoAllocationScope::available())
        GTEST_SKIP() << "no allocation counter under the address sanitizer";
    const std::vector<float> key = burst(4096, 1000, 3000, 0.5);
    std::vector<float> gains(4096), samples = key;
    ryk::NoiseGate gate = gate_at(-100.0);
    ryk::ToneStack tone;
    tone.prepare(rate);
    ryk::test::NoAllocationScope scope;
    ryk::GateSettings settings;
    settings.threshold_db = -30.0;
    gate.set(settings);
    tone.set({1.0, 2.0, 3.0, 4.0});
    for (int at = 0; at < 4096; at += 64) {
        gate.detect(key.data() + at, gains.data() + at, 64);
        tone.process(samples.data() + at, 64);
    }
    tone.set({});
    gate.reset();
    tone.reset();
    EXPECT_EQ(scope.count(), 0u);
}

} // namespace
