// The stages' bits on fixed inputs, as hashes that every instruction-set level and aarch64 (this
// test runs under qemu-aarch64 too) must reproduce: the coefficients' and twiddles' double
// functions, the convolver, the tone stack and the gate. The inputs come from integer arithmetic
// alone, so that nothing here depends on the C library either.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/effects.h>
#include "effects/double_math.h"

namespace {

// Reduces each stage's output to one 64-bit number and compares it with a stored constant. A stage
// function builds its input, with noise where it needs a signal, runs the code under test in fixed
// blocks and returns the hash of the resulting bytes. Any change to a seed, a length, a block size
// or the order of calls changes the expected constants too.
struct Hash {
    std::uint64_t value = 0xcbf29ce484222325u; // FNV-1a
    void add(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
            value = (value ^ bytes[i]) * 0x100000001b3u;
    }
};

// Uniform values in [-1, 1) from xorshift32.
std::vector<float> noise(int frames, std::uint32_t state)
{
    std::vector<float> x(frames);
    for (float& v : x) {
        // The state must not start at zero, since the shifts and xors would keep it there; the
        // callers pass 1 to 4.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-31f;
    }
    return x;
}

std::uint64_t hash_of(const std::vector<float>& values)
{
    Hash h;
    // The raw bytes are hashed, so even 0.0 and -0.0 count as different results.
    h.add(values.data(), values.size() * sizeof(float));
    return h.value;
}

std::uint64_t double_functions()
{
    Hash h;
    for (int i = -500; i <= 500; ++i) {
        // x runs from about -6.17 to 6.17; times ten, that covers nearly ten turns each way for
        // the sine and cosine, and -61.7 to 61.7 dB.
        const double x = i * 0.01234567;
        const double values[] = {ryk::effects::exp_of(x), ryk::effects::sin_of(x * 10.0),
                                 ryk::effects::cos_of(x * 10.0), ryk::effects::gain_of_db(x * 10.0)};
        h.add(values, sizeof values);
    }
    return h.value;
}

std::uint64_t convolver()
{
    std::vector<float> ir = noise(9000, 1u);
    // The decay is built by repeated multiplication, which needs no library exponential; after
    // 9000 steps it is near 0.011.
    float decay = 1.0f;
    for (float& v : ir) {
        v *= decay;
        decay *= 0.9995f;
    }
    ryk::Convolver convolver(ir.data(), 9000, 100);
    // Input and output are the same buffer below, so the hash covers processing in place.
    std::vector<float> x = noise(20000, 2u);
    for (std::size_t at = 0; at < x.size(); at += 100)
        convolver.process(x.data() + at, x.data() + at, 100);
    return hash_of(x);
}

std::uint64_t tone_stack()
{
    ryk::ToneStack tone;
    tone.prepare(44100.0);
    // All four gains are non-zero, so no band sits at its 0 dB bypass.
    tone.set({7.0, -5.5, 3.25, -12.0});
    std::vector<float> x = noise(8192, 3u);
    for (int at = 0; at < 8192; at += 64)
        tone.process(x.data() + at, 64);
    return hash_of(x);
}

std::uint64_t gate()
{
    ryk::NoiseGate gate;
    gate.prepare(48000.0);
    ryk::GateSettings settings;
    settings.threshold_db = -30.0;
    gate.set(settings);
    gate.reset();
    std::vector<float> key = noise(40000, 4u);
    // The quiet stretches stay at or below -60 dB and the loud ones peak near -6 dB, either side
    // of the -30 dB threshold.
    for (int i = 0; i < 40000; ++i)
        key[i] *= (i / 10000) % 2 == 0 ? 0.001f : 0.5f; // quiet, loud, quiet, loud
    std::vector<float> gains(key.size());
    for (int at = 0; at < 40000; at += 64)
        gate.detect(key.data() + at, gains.data() + at, std::min(64, 40000 - at));
    return hash_of(gains);
}

TEST(EffectsBits, AreTheSameOnEveryPlatform)
{
    const struct {
        const char* name;
        std::uint64_t (*compute)();
        std::uint64_t expected;
    } stages[] = {{"double functions", double_functions, 0xe0edcd9626c5dba6u},
                  {"convolver", convolver, 0xdac0f86df3aea7ddu},
                  {"tone stack", tone_stack, 0x162deb623f114e68u},
                  {"gate", gate, 0x88b8493784e9bf0bu}};
    for (const auto& stage : stages) {
        const std::uint64_t got = stage.compute();
        // The hash is printed before the check, whether or not it matches, and EXPECT lets the
        // remaining stages run after a mismatch.
        std::printf("%s: 0x%016llx\n", stage.name, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, stage.expected) << stage.name;
    }
}

} // namespace
