// The base model interface: channel checks, pass-through processing, reset and warm-up counts; and
// the float stream the programs run models through, and how prepare_stream readies a model for it.
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include "runtime/footprint.h"
#include "test_support.h"

namespace {

// Counts process() calls and their frame counts; its warm-ups cost one multiply-add a frame.
class CountingDSP : public ryk::DSP {
  public:
    // The caller picks the warm-up length, so a test can try counts that do and don't divide
    // evenly into blocks.
    CountingDSP(int samples) : DSP(1, 1, 48000.0), warm_up_samples(samples) {}
    int warm_up_sample_count() const override { return warm_up_samples; }
    // The count is recorded before the base class copies the samples, so the model still passes
    // its input through and output checks remain possible.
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
    // The outputs start at 9, a value in neither input, so a channel left untouched can't pass for
    // one that was copied or zeroed.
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
        // b comes first, so finding b in the output shows that the first input is the one copied
        // and the surplus second is dropped.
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

// The sample count is rounded up to whole blocks: 128 samples fit two blocks of 64, while 129 need
// a third. Zero or negative counts feed nothing. An unset block size becomes 4096, so even 5
// samples cost one call of 4096 frames.
TEST(DSP, WarmUpFeedsWholeBlocksOfSilence)
{
    struct Case {
        int samples, block;
        std::vector<int> calls;
    };
    const Case cases[] = {{0, 0, {}},     {100, 64, {64, 64}}, {128, 64, {64, 64}}, {129, 64, {64, 64, 64}},
                          {5, 0, {4096}}, {-3, 64, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        CountingDSP model(c.samples);
        model.set_max_block_size(c.block);
        model.warm_up();
        EXPECT_EQ(model.calls, c.calls);
        // The size is settled even when nothing is fed: the case with 0 samples and block 0 makes
        // no calls yet ends at 4096.
        EXPECT_EQ(model.max_block_size(), c.block == 0 ? 4096 : c.block);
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
    // The 100 samples round up to two blocks of 64, and it is that total of 128 that gets cut up.
    // With a largest block of 50 this gives 50 + 50 + 28, not 50 + 14 twice.
    const Case cases[] = {{64, 64, {64, 64}},
                          {1024, 1024, {64, 64}},
                          {0, 4096, {64, 64}},
                          {50, 50, {50, 50, 28}},
                          {1, 1, std::vector<int>(128, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        CountingDSP model(100);
        model.reset(48000.0, c.largest);
        EXPECT_TRUE(model.has_external_sample_rate());
        EXPECT_EQ(model.external_sample_rate(), 48000.0);
        EXPECT_EQ(model.max_block_size(), c.sized);
        EXPECT_EQ(model.calls, c.calls);
        // Dropping the calls made by reset() lets the direct warm-up be compared alone. It must
        // repeat the same pieces, so the rounding to 64 outlasts reset().
        model.calls.clear();
        model.warm_up();
        EXPECT_EQ(model.calls, c.calls);
        // The cost follows the 128 frames really fed, not the 100 asked for, and is the same
        // however they are cut.
        EXPECT_EQ(ryk::warm_up_multiply_adds(model, 1), 128);
    }
}

// Inside the scope warm-ups only size (an unsized model still gets the loader's block); the scopes
// nest, and warm-ups run again once the outermost has ended, on this thread only.
TEST(DSP, WithoutWarmUpSizesButFeedsNothingWhileItLasts)
{
    CountingDSP model(100);
    {
        const ryk::WithoutWarmUp outer;
        model.warm_up();
        EXPECT_EQ(model.max_block_size(), 4096);
        {
            // This scope ends at the brace below. The reset() after it must still feed nothing,
            // which would fail if ending an inner scope switched warm-ups back on.
            const ryk::WithoutWarmUp inner;
        }
        model.reset(48000.0, 32);
        EXPECT_EQ(model.max_block_size(), 32);
        EXPECT_TRUE(model.calls.empty());
#ifndef __EMSCRIPTEN__                                // the WebAssembly build has no threads
        // The join must come before calls is read, because the other thread appends to that
        // vector. 100 samples in blocks of 32 round up to four calls.
        std::thread([&] { model.warm_up(); }).join(); // the scope holds on its own thread only
        EXPECT_EQ(model.calls, std::vector<int>({32, 32, 32, 32}));
#endif
    }
    model.calls.clear();
    model.warm_up();
    EXPECT_EQ(model.calls, std::vector<int>({32, 32, 32, 32}));
}

} // namespace

TEST(FloatStream, CutsIntoTheLargestBlocksRunsInPlaceAndDropsNullOutputs)
{
    // With no warm-up samples, reset() makes no process() calls, so the list checked below holds
    // the stream's blocks alone.
    CountingDSP model(0);
    model.reset(48000.0, 4);
    ryk::FloatStream stream(model, 4);
    // Ten frames with a largest block of 4 give 4, 4 and 2. The tiny value and those beyond 1 must
    // come back exactly, so flushing to zero or clipping would fail the comparison.
    const std::vector<float> input = {0.1f, -0.2f, 0.3f, 1e-30f, 5.0f, -6.0f, 0.7f, 8.0f, -0.9f, 1.0f};
    std::vector<float> samples = input;
    stream.process_first(samples.data(), samples.data(), samples.size());
    EXPECT_EQ(model.calls, (std::vector<int>{4, 4, 2}));
    EXPECT_EQ(samples, input);

    ryk::DSP one_to_two(1, 2, 48000.0);
    one_to_two.reset(48000.0, 3);
    std::vector<float> second(input.size(), 9.0f);
    const float* ins[] = {input.data()};
    // The null first output is where the copied input would go. The second has no matching input,
    // so its 9s must turn to zeros.
    float* outs[] = {nullptr, second.data()};
    ryk::FloatStream(one_to_two, 3).process(ins, outs, input.size());
    EXPECT_EQ(second, std::vector<float>(input.size(), 0.0f));
}

// A zero block is refused on construction, but the channel check belongs to process_first: a
// stream over two inputs can be built.
TEST(FloatStream, RefusesAnEmptyBlockAndProcessFirstOnSeveralInputs)
{
    CountingDSP model(0);
    ryk::test::expect_error<std::invalid_argument>(
        [&] { ryk::FloatStream(model, 0); },
        "Error: a float stream needs a largest block of at least 1 frame (given 0)");
    ryk::DSP two_inputs(2, 1, 48000.0);
    two_inputs.reset(48000.0, 8);
    float sample = 0.0f;
    ryk::test::expect_error<std::invalid_argument>(
        [&] { ryk::FloatStream(two_inputs, 8).process_first(&sample, &sample, 1); },
        "Error: process_first needs a model of one input channel and at least one output");
}

namespace {

// Records what prepare_stream does to it, in order.
class RecordingDSP : public ryk::DSP {
  public:
    RecordingDSP(int inputs, double rate) : DSP(inputs, 1, rate) {}
    // The step is noted before the base class acts, with the rate cut to an integer so that the
    // text reads "48000" without decimals.
    void reset(double rate, int largest_block) override
    {
        steps.push_back("reset " + std::to_string(static_cast<int>(rate)) + " " + std::to_string(largest_block));
        DSP::reset(rate, largest_block);
    }
    std::vector<std::string> steps;
};

// Sizing and resetting write to the one inherited list, which makes their relative order visible.
class RecordingSlimmable : public RecordingDSP, public ryk::SlimmableModel {
  public:
    // The rate of -1 marks the model as having none of its own, so prepare_stream has to take the
    // rate from the settings.
    RecordingSlimmable() : RecordingDSP(1, -1.0) {}
    void set_slimmable_size(double size) override { steps.push_back("size " + std::to_string(size)); }
};

} // namespace

TEST(PrepareStream, ResetsAtTheModelsRateThenSizesAndGivesTheLoudnessGain)
{
    ryk::StreamSettings settings;
    settings.sample_rate = 44100.0;
    RecordingDSP trained(1, 48000.0);
    trained.set_metadata({-12.0, {}, {}, {}});
    const ryk::PreparedStream at_own_rate = ryk::prepare_stream(trained, settings);
    // The model's own 48000 wins over the 44100 in the settings, and 64 is the block used when
    // none is set.
    EXPECT_EQ(trained.steps, (std::vector<std::string>{"reset 48000 64"}));
    EXPECT_EQ(at_own_rate.sample_rate, 48000.0);
    EXPECT_FALSE(at_own_rate.sized);
    EXPECT_TRUE(at_own_rate.has_loudness);
    EXPECT_EQ(at_own_rate.gain, ryk::loudness_gain(-12.0));

    settings.max_block = 256;
    settings.size = 0.25;
    settings.target_loudness = -24.0;
    RecordingSlimmable slim; // no rate of its own, no loudness
    const ryk::PreparedStream sized = ryk::prepare_stream(slim, settings);
    // Reset comes before sizing. The 44100 left in the settings is used this time, and to_string
    // writes 0.25 with six decimals.
    EXPECT_EQ(slim.steps, (std::vector<std::string>{"reset 44100 256", "size 0.250000"}));
    EXPECT_EQ(sized.sample_rate, 44100.0);
    EXPECT_TRUE(sized.sized);
    EXPECT_FALSE(sized.has_loudness);
    // A target loudness has no effect on a model of unknown loudness, so the gain stays at 1.
    EXPECT_EQ(sized.gain, 1.0);

    // Fresh settings are needed here: the size still held in the old ones would be refused, as
    // this model isn't slimmable.
    ryk::StreamSettings quieter;
    quieter.target_loudness = -24.0;
    EXPECT_EQ(ryk::prepare_stream(trained, quieter).gain, ryk::loudness_gain(-12.0, -24.0));
}

// Both refusals apply by default, and each has its own switch in the settings.
TEST(PrepareStream, RefusesSeveralInputsAndASizeWithoutFormsUnlessAskedNotTo)
{
    ryk::StreamSettings settings;
    RecordingDSP stereo(2, 48000.0);
    ryk::test::expect_error<std::runtime_error>(
        [&] { ryk::prepare_stream(stereo, settings); },
        "Error: render tool currently supports mono input only (model has 2 input channels)");
    settings.mono_only = false;
    EXPECT_NO_THROW(ryk::prepare_stream(stereo, settings));

    settings.size = 0.5;
    RecordingDSP fixed(1, 48000.0);
    ryk::test::expect_error<std::runtime_error>([&] { ryk::prepare_stream(fixed, settings); },
                                                "Error: this model has no cheaper forms (it is not slimmable)");
    settings.size_needs_forms = false;
    // With the check off, the requested size is passed over and sized reports that none was
    // applied.
    EXPECT_FALSE(ryk::prepare_stream(fixed, settings).sized);
}
