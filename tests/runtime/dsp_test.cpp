// The base model interface: channel checks, pass-through processing, reset and warm-up counts.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/dsp.h>
#include "test_support.h"

namespace {

// Counts process() calls and their frame counts; one multiply-add a frame.
class CountingDSP : public ryk::DSP {
public:
    CountingDSP(int samples) : DSP(1, 1, 48000.0), warm_up_samples(samples) {}
    int warm_up_sample_count() const override { return warm_up_samples; }
    long long multiply_adds_per_sample() const override { return 1; }
    void process(const double* const* in, double* const* out, int frames) override
    {
        calls.push_back(frames);
        DSP::process(in, out, frames);
    }
    int warm_up_samples;
    std::vector<int> calls;
};

TEST(DSP, RefusesNonPositiveChannelCounts)
{
    ryk::test::expect_error<std::runtime_error>([] { ryk::DSP(0, 1, 48000.0); }, "Channel counts must be positive");
    ryk::test::expect_error<std::runtime_error>([] { ryk::DSP(1, -1, 48000.0); }, "Channel counts must be positive");
}

TEST(DSP, BaseProcessCopiesAndZeroes)
{
    std::vector<double> a = {1, 2, 3}, b = {4, 5, 6}, out0(3, 9), out1(3, 9);
    {
        ryk::DSP one_to_two(1, 2, 48000.0);
        const double* in[] = {a.data()};
        double* out[] = {out0.data(), out1.data()};
        one_to_two.process(in, out, 3);
        EXPECT_EQ(out0, a);
        EXPECT_EQ(out1, std::vector<double>(3, 0.0));
    }
    {
        ryk::DSP two_to_one(2, 1, 48000.0);
        const double* in[] = {b.data(), a.data()};
        double* out[] = {out0.data()};
        two_to_one.process(in, out, 3);
        EXPECT_EQ(out0, b);
        two_to_one.process(in, out, 0); // nothing happens
        EXPECT_EQ(out0, b);
    }
}

TEST(DSP, LoudnessNeedsItsFlag)
{
    ryk::DSP model(1, 1, 48000.0);
    ryk::test::expect_error<std::runtime_error>([&] { model.get_loudness(); },
                                                "Asked for loudness of a model that doesn't know how loud it is!");
    EXPECT_EQ(model.current_sample_rate(), 48000.0);
    model.reset(44100.0, 64);
    EXPECT_EQ(model.current_sample_rate(), 44100.0);
}

TEST(DSP, WarmUpFeedsWholeBlocksOfSilence)
{
    struct Case {
        int samples, block;
        std::vector<int> calls;
    };
    const Case cases[] = {{0, 0, {}}, {100, 64, {64, 64}}, {128, 64, {64, 64}}, {129, 64, {64, 64, 64}},
                          {5, 0, {4096}}, {-3, 64, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        CountingDSP model(c.samples);
        model.max_block_size = c.block;
        model.warm_up();
        EXPECT_EQ(model.calls, c.calls);
        EXPECT_EQ(model.max_block_size, c.block == 0 ? 4096 : c.block);
    }
}

// Whatever the largest block, the warm-up inside reset() feeds whole blocks of 64 frames, in pieces
// where the largest block is shorter; so do later warm-ups. 0 sizes for the loader's block.
TEST(DSP, ResetStoresRateSizesAndWarmsUpInBlocksOf64)
{
    struct Case {
        int largest, sized;
        std::vector<int> calls;
    };
    const Case cases[] = {{64, 64, {64, 64}},
                          {1024, 1024, {64, 64}},
                          {0, 4096, {64, 64}},
                          {50, 50, {50, 50, 28}},
                          {1, 1, std::vector<int>(128, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        CountingDSP model(100);
        model.reset(48000.0, c.largest);
        EXPECT_TRUE(model.has_external_sample_rate);
        EXPECT_EQ(model.external_sample_rate, 48000.0);
        EXPECT_EQ(model.max_block_size, c.sized);
        EXPECT_EQ(model.calls, c.calls);
        model.calls.clear();
        model.warm_up();
        EXPECT_EQ(model.calls, c.calls);
        EXPECT_EQ(model.warm_up_multiply_adds(), 128);
    }
}

} // namespace
