// The processor's chain: every stage exactly bypassed at its neutral setting, the gate's gains
// keyed on the input and applied after the model, the cabinet's crossfades, and nothing allocated
// in process() across model and cabinet swaps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ryk/effects.h>

#include "processor.h"
#include "test_support.h"

using ryk::processor::Cabinet;
using ryk::processor::Engine;
using ryk::processor::Parameter;
using ryk::processor::Processor;

namespace {

constexpr double rate = 48000.0;
constexpr int fade_frames = 480;
const std::string example_model = RYK_SOURCE_DIR "/examples/example.ryk";

std::string write_model(const std::string& name, const nlohmann::json& document)
{
    const std::string path = ryk::test::temp_path(name + ".ryk");
    ryk::test::write_text_file(path, document.dump());
    return path;
}

// y = x + 0.25: a model that hums when its input is silent.
std::string humming_model()
{
    return write_model("humming",
                       ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", true}}, {1.0f, 0.25f}));
}

std::unique_ptr<Engine> engine(const std::string& path, int channels = 1)
{
    return std::make_unique<Engine>(path, rate, channels, 1.0, [](const std::string&) {});
}

// A decaying, ringing response of `frames` samples.
std::unique_ptr<Cabinet> cabinet(int frames, double ring_hz, int channels = 1)
{
    ryk::ImpulseResponse response{{}, rate, "test"};
    std::vector<float> ir(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        ir[i] = static_cast<float>(0.3 * std::exp(-i / (0.2 * frames)) * std::cos(2 * M_PI * ring_hz * i / rate));
    response.channels.assign(static_cast<std::size_t>(channels), ir);
    return std::make_unique<Cabinet>(response, "test.wav", ryk::processor::piece_frames);
}

std::vector<float> guitar_like(std::size_t length)
{
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.4 * std::exp(-3.0 * std::fmod(t, 0.25)) *
                                  (std::sin(2 * M_PI * 110 * t) + 0.5 * std::sin(2 * M_PI * 331 * t)));
    }
    return x;
}

// Runs `input` through `p` in blocks of `block`, calling `between(frame)` before each block.
template <typename Between>
std::vector<float> run(Processor& p, const std::vector<float>& input, int block, Between between)
{
    std::vector<float> out(input.size());
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
        between(at);
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - at));
        const float* in[1] = {input.data() + at};
        float* o[1] = {out.data() + at};
        p.process(in, o, n);
    }
    return out;
}
std::vector<float> run(Processor& p, const std::vector<float>& input, int block = 64)
{
    return run(p, input, block, [](std::size_t) {});
}

long first_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from)
{
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return static_cast<long>(i);
    return -1;
}

std::vector<float> with_model(const std::vector<float>& input,
                              const std::vector<std::pair<Parameter, float>>& settings = {})
{
    Processor p;
    p.prepare(rate, 64, 1);
    for (const auto& [parameter, value] : settings)
        p.set(parameter, value);
    p.offer_model(engine(example_model));
    return run(p, input);
}

TEST(Processor, EveryStageAtItsNeutralSettingLeavesTheBits)
{
    const std::vector<float> input = guitar_like(16000);
    const std::vector<float> plain = with_model(input);

    // Settings that leave every stage neutral, and moves that come back to neutral.
    EXPECT_EQ(first_difference(with_model(input, {{Parameter::gate_threshold, -100.0f},
                                                  {Parameter::gate_attack, 5.0f},
                                                  {Parameter::gate_hold, 0.0f}}),
                               plain, 0),
              -1);
    struct Move {
        Parameter parameter;
        float away;
    };
    for (const Move& move : {Move{Parameter::bass, 6.0f}, Move{Parameter::mid, -9.0f}, Move{Parameter::treble, 12.0f},
                             Move{Parameter::presence, -12.0f}, Move{Parameter::output_gain, -6.0f},
                             Move{Parameter::gate_threshold, -3.0f}}) {
        SCOPED_TRACE(ryk::processor::info(move.parameter).symbol);
        Processor p;
        p.prepare(rate, 64, 1);
        p.offer_model(engine(example_model));
        const auto out = run(p, input, 64, [&](std::size_t at) {
            if (at == 2048)
                p.set(move.parameter, move.away);
            if (at == 8192)
                p.set(move.parameter, ryk::processor::info(move.parameter).fallback);
        });
        EXPECT_NE(first_difference(out, plain, 0), -1); // the move was heard
        // Gains are back within their ramp, the tone within its glide; the gate's gain is exactly 1
        // as soon as it is off.
        EXPECT_EQ(first_difference(out, plain, 8192 + 1024 + 64), -1);
    }

    // A cabinet loaded and switched off: not a bit of it.
    Processor off;
    off.prepare(rate, 64, 1);
    off.set(Parameter::cabinet, 0.0f);
    off.offer_model(engine(example_model));
    off.offer_cabinet(cabinet(3000, 900.0));
    EXPECT_EQ(first_difference(run(off, input), plain, 0), -1);
}

// The gate's detector hears the input, before the model; its gain silences the model's output
// (here a hum the model makes on its own), where a gate before the model could not.
TEST(Processor, TheGateIsKeyedOnTheInputAndAppliedAfterTheModel)
{
    std::vector<float> input(40000, 0.0f);
    for (std::size_t i = 0; i < 4000; ++i)
        input[i] = input[i + 32000] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * i / rate));
    const std::string model = humming_model();

    Processor open;
    open.prepare(rate, 64, 1);
    open.offer_model(engine(model));
    const std::vector<float> ungated = run(open, input);

    Processor gated;
    gated.prepare(rate, 64, 1);
    gated.set(Parameter::gate_threshold, -40.0f);
    gated.offer_model(engine(model));
    const std::vector<float> out = run(gated, input);

    ryk::NoiseGate reference;
    reference.prepare(rate);
    ryk::GateSettings settings;
    settings.threshold_db = -40.0;
    reference.set(settings);
    reference.reset();
    std::vector<float> gains(input.size());
    for (std::size_t at = 0; at < input.size(); at += 64)
        reference.detect(input.data() + at, gains.data() + at, 64);
    for (std::size_t i = fade_frames; i < input.size(); ++i)
        ASSERT_EQ(out[i], ungated[i] * gains[i]) << i;
    EXPECT_EQ(ungated[20000], 0.25f);
    EXPECT_LT(std::fabs(out[31000]), 0.01f * 0.25f); // closed: the hum is gone
    EXPECT_NEAR(out[33000], ungated[33000], 1e-3f);  // open again for the second burst
}

// A closed gate turned off opens with its attack rather than at once, then passes every bit, here
// behind a model without latency and one with it.
TEST(Processor, AClosedGateTurnedOffOpensWithoutAClick)
{
    const std::vector<float> silence(16000, 0.0f);
    for (const double model_rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(model_rate);
        const std::string model =
            write_model("humming_at_rate", ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", true}},
                                                                     {1.0f, 0.25f}, model_rate));
        auto play = [&](bool gated) {
            Processor p;
            p.prepare(rate, 64, 1);
            p.set(Parameter::gate_threshold, gated ? -40.0f : -100.0f);
            p.set(Parameter::gate_hold, 0.0f);
            p.set(Parameter::gate_release, 5.0f);
            p.offer_model(engine(model));
            return run(p, silence, 64, [&](std::size_t at) {
                if (at == 8192)
                    p.set(Parameter::gate_threshold, -100.0f);
            });
        };
        const std::vector<float> out = play(true);
        EXPECT_EQ(out[8000], 0.0f); // closed: the hum is gone
        float largest_step = 0.0f;
        for (std::size_t i = 8000; i < out.size(); ++i)
            largest_step = std::max(largest_step, std::fabs(out[i] - out[i - 1]));
        EXPECT_LT(largest_step, 0.02f); // the hum is 0.25
        EXPECT_EQ(first_difference(out, play(false), 8192 + 1024), -1);
    }
}

// With a model at another rate the gate's gains lag the input as the model's output does; a gate
// switched on while the signal is loud stays open from its first sample, without a dropout.
TEST(Processor, AGateSwitchedOnBehindALatentModelDoesNotDropOut)
{
    const std::string model =
        write_model("humming_44k", ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", true}},
                                                             {1.0f, 0.25f}, 44100.0));
    std::vector<float> input(16000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * i / rate));
    auto play = [&](bool switch_gate) {
        Processor p;
        p.prepare(rate, 64, 1);
        p.offer_model(engine(model));
        auto out = run(p, input, 64, [&](std::size_t at) {
            if (switch_gate && at == 4096)
                p.set(Parameter::gate_threshold, -40.0f);
            if (switch_gate && at == 8192)
                p.set(Parameter::gate_threshold, -100.0f);
            if (switch_gate && at == 12288)
                p.set(Parameter::gate_threshold, -40.0f);
        });
        EXPECT_GT(p.latency(), 0);
        return out;
    };
    const std::vector<float> open = play(false);
    EXPECT_EQ(first_difference(play(true), open, 0), -1);

    // Gating all along, from a model without latency to one with it: the gate stays open throughout.
    auto swap = [&](float threshold) {
        Processor p;
        p.prepare(rate, 64, 1);
        p.set(Parameter::gate_threshold, threshold);
        p.offer_model(engine(humming_model()));
        return run(p, input, 64, [&](std::size_t at) {
            if (at == 4096)
                p.offer_model(engine(model));
        });
    };
    EXPECT_EQ(first_difference(swap(-40.0f), swap(-100.0f), 0), -1);
}

// A host may send values beyond a parameter's range: each plays as its range's limit (a gate time
// of almost nothing would otherwise reach the gate's coefficients as an exponent out of range).
TEST(Processor, ValuesBeyondTheRangesPlayAsTheLimits)
{
    std::vector<float> input = guitar_like(8000);
    std::fill(input.begin() + 4000, input.end(), 0.0f); // the gate closes on the silence
    struct Case {
        Parameter parameter;
        float beyond;
        float limit;
        bool gated; // the gate on, for its times to matter
    };
    for (const Case& c :
         {Case{Parameter::gate_attack, 1e-30f, 0.1f, true}, Case{Parameter::gate_release, 1e-30f, 1.0f, true},
          Case{Parameter::gate_threshold, 1e6f, 0.0f, false}, Case{Parameter::input_gain, 1e4f, 40.0f, false},
          Case{Parameter::output_gain, -1e4f, -40.0f, false}}) {
        SCOPED_TRACE(ryk::processor::info(c.parameter).symbol);
        const float threshold = c.gated ? -40.0f : -100.0f;
        const std::vector<float> out =
            with_model(input, {{Parameter::gate_threshold, threshold}, {c.parameter, c.beyond}});
        for (const float y : out)
            ASSERT_TRUE(std::isfinite(y));
        EXPECT_EQ(first_difference(
                      out, with_model(input, {{Parameter::gate_threshold, threshold}, {c.parameter, c.limit}}), 0),
                  -1);
    }
}

// Switching the cabinet crossfades between the dry and the convolved signal, and ends on each
// exactly; a new response crossfades from the old one.
TEST(Processor, TheCabinetSwitchesAndSwapsWithCrossfades)
{
    const std::vector<float> input = guitar_like(16000);
    auto make = [](bool with_cabinet) {
        auto p = std::make_unique<Processor>();
        p->prepare(rate, 64, 1);
        p->offer_model(engine(example_model));
        if (with_cabinet)
            p->offer_cabinet(cabinet(2000, 700.0));
        return p;
    };
    const std::vector<float> dry = run(*make(false), input);
    const std::vector<float> wet = run(*make(true), input);
    EXPECT_GT(first_difference(dry, wet, 0), -1);

    auto switched = make(true);
    const auto out = run(*switched, input, 64, [&](std::size_t at) {
        if (at == 4096)
            switched->set(Parameter::cabinet, 0.0f);
    });
    EXPECT_EQ(first_difference(std::vector<float>(out.begin(), out.begin() + 4096), wet, 0), -1);
    for (std::size_t i = 4096; i < 4096 + fade_frames; ++i) {
        ASSERT_LE(out[i], std::max(dry[i], wet[i]) + 1e-7f) << i;
        ASSERT_GE(out[i], std::min(dry[i], wet[i]) - 1e-7f) << i;
    }
    EXPECT_EQ(first_difference(out, dry, 4096 + fade_frames), -1);

    // A swap: from the old response's output to the new one's, which then plays alone.
    auto other = make(false);
    other->offer_cabinet(cabinet(500, 2500.0));
    const std::vector<float> second = run(*other, input);
    auto swapped = make(true);
    const auto after = run(*swapped, input, 64, [&](std::size_t at) {
        if (at == 4096)
            swapped->offer_cabinet(cabinet(500, 2500.0));
    });
    EXPECT_EQ(swapped->cabinet_installs(), 2u);
    for (std::size_t i = 4096 + fade_frames + 500; i < input.size(); ++i)
        ASSERT_NEAR(after[i], second[i], 1e-6f) << i;
}

// A response that arrives while the cabinet is being switched off is not heard: nothing is left
// fading, later responses are taken at once, and switching on plays the latest from rest.
TEST(Processor, ACabinetSwappedWhileSwitchingOffLeavesNoFadeBehind)
{
    const std::vector<float> input = guitar_like(16000);
    Processor p;
    p.prepare(rate, 64, 1);
    p.offer_model(engine(example_model));
    p.offer_cabinet(cabinet(2000, 700.0));
    const auto out = run(p, input, 64, [&](std::size_t at) {
        if (at == 4096)
            p.set(Parameter::cabinet, 0.0f);
        if (at == 4096 + 64)
            p.offer_cabinet(cabinet(500, 2500.0));
        if (at == 8192)
            p.offer_cabinet(cabinet(900, 1200.0));
        if (at == 8192 + 64) {
            EXPECT_EQ(p.cabinet_installs(), 3u);
        }
        if (at == 12288)
            p.set(Parameter::cabinet, 1.0f);
    });

    Processor reference;
    reference.prepare(rate, 64, 1);
    reference.offer_model(engine(example_model));
    reference.set(Parameter::cabinet, 0.0f);
    reference.offer_cabinet(cabinet(900, 1200.0));
    const auto expected = run(reference, input, 64, [&](std::size_t at) {
        if (at == 12288)
            reference.set(Parameter::cabinet, 1.0f);
    });
    EXPECT_EQ(first_difference(out, expected, 8192), -1);
}

TEST(Processor, ProcessAllocatesNothingAcrossSwaps)
{
    if (!ryk::test::NoAllocationScope::available())
        GTEST_SKIP() << "allocations cannot be counted in this build";
    const std::vector<float> input = guitar_like(64 * 40);
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        Processor p;
        p.prepare(rate, 64, channels);
        p.set(Parameter::gate_threshold, -50.0f);
        p.set(Parameter::bass, 3.0f);
        std::vector<float> out(input.size());
        std::size_t allocations = 0;
        auto play = [&](int block) {
            for (std::size_t at = 0; at + static_cast<std::size_t>(block) <= input.size();
                 at += static_cast<std::size_t>(block)) {
                const float* in[2] = {input.data() + at, input.data() + at};
                float* o[2] = {out.data() + at, out.data() + at};
                const ryk::test::NoAllocationScope scope;
                p.process(in, o, block);
                allocations += scope.count();
            }
        };
        p.offer_model(engine(example_model, channels));
        play(64);
        p.offer_cabinet(cabinet(3000, 800.0, channels));
        play(100);
        p.offer_model(engine(humming_model(), channels));
        p.offer_cabinet(cabinet(900, 1200.0, channels));
        p.set(Parameter::treble, -4.0f);
        play(7);
        p.set(Parameter::cabinet, 0.0f);
        p.set(Parameter::enabled, 0.0f);
        play(64);
        p.set(Parameter::cabinet, 1.0f);
        p.offer_model(engine(example_model, channels));
        play(300);
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(p.model_installs(), 3u);
        EXPECT_TRUE(p.has_garbage());
        p.collect();
        EXPECT_FALSE(p.has_garbage());
    }
}

} // namespace
