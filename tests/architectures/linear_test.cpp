// The input-history base and the Linear filter: numerics against a direct convolution, history
// sizing and rewinding, configuration parsing.
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ryk/load.h>
#include "architectures/linear.h"
#include "loading/model_loader.h"
#include "test_support.h"

using nlohmann::json;
using ryk::test::expect_error;

namespace {

// Checks the Linear filter, loaded from a model document or built directly, against a convolution
// computed in double precision. ramp_signal supplies a repeatable input, load_linear builds a
// model from a few config values, and run_blocks resets it and feeds the signal in cycled block
// sizes. The filter carries past input from one call to the next, so the tests vary block sizes
// and resize the histories in mid-stream while expecting one unbroken output. The remaining tests
// cover the output without a matching input, refused configurations and a fractional field length.
std::vector<double> ramp_signal(int n)
{
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = std::sin(0.37 * i) * 0.8 + 0.1 * ((i * 7919) % 13) / 13.0;
    return x;
}

// y[n] = sum_i w[i] x[n - i] + bias, in double over float-rounded inputs.
std::vector<double> reference(const std::vector<float>& taps, float bias, const std::vector<double>& x)
{
    std::vector<double> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        double acc = bias;
        // The i <= n limit treats everything before sample 0 as silence: at n = 1 a three-tap
        // filter uses x[1] and x[0].
        for (std::size_t i = 0; i < taps.size() && i <= n; ++i)
            acc += double(taps[i]) * double(float(x[n - i]));
        y[n] = acc;
    }
    return y;
}

// Feeds x in blocks of the given sizes (cycled) after a reset for the largest of them.
std::vector<double> run_blocks(ryk::DSP& model, const std::vector<double>& x, const std::vector<int>& sizes)
{
    // The reset has to announce the largest block that will follow, so it is found first.
    int largest = 0;
    for (int s : sizes)
        largest = std::max(largest, s);
    model.reset(48000.0, largest);
    return ryk::test::process_in_blocks(model, x, sizes);
}

std::unique_ptr<ryk::DSP> load_linear(int field, bool bias, const std::vector<float>& weights,
                                      json extra = json::object())
{
    json config = {{"receptive_field", field}, {"bias", bias}};
    // Keys in `extra` are added to the config and replace those already there.
    config.update(extra);
    return ryk::load_model_from_json(ryk::test::model_document("Linear", config, weights));
}

TEST(Linear, MatchesDirectConvolution)
{
    struct Case {
        const char* name;
        int field;
        bool bias;
        std::vector<float> weights;
    };
    // The list holds `field` taps, newest sample first, then the bias if there is one: 40 taps and
    // a bias make the long filter's 41 values. A field of 0 leaves just the bias, or nothing at
    // all.
    const Case cases[] = {
        {"pass-through", 3, false, {1, 0, 0}},
        {"two-sample delay", 3, false, {0, 0, 1}},
        {"average plus bias", 2, true, {0.5f, 0.5f, 0.1f}},
        {"long filter", 40, true, ryk::test::random_weights(41, 7)},
        {"bias only", 0, true, {0.25f}},
        {"nothing", 0, false, {}},
    };
    const auto x = ramp_signal(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> taps(c.weights.begin(), c.weights.begin() + c.field);
        // back() is evaluated only for cases with a bias, which matters for the last case, whose
        // list is empty.
        const auto expected = reference(taps, c.bias ? c.weights.back() : 0.0f, x);
        for (const auto& sizes : {std::vector<int>{64}, std::vector<int>{1}, std::vector<int>{64, 7, 13, 1}}) {
            // A new model for each feed, so no input history carries over from the previous one.
            auto model = load_linear(c.field, c.bias, c.weights);
            const auto y = run_blocks(*model, x, sizes);
            for (std::size_t n = 0; n < x.size(); ++n)
                ASSERT_NEAR(y[n], expected[n], 1e-5) << "sample " << n;
        }
    }
}

TEST(Linear, PassThroughIsExactAndDelayStartsWithSilence)
{
    const auto x = ramp_signal(10);
    auto pass = load_linear(3, false, {1, 0, 0});
    auto y = run_blocks(*pass, x, {64});
    // Exact comparison is possible because the taps are 1 and 0; the one change expected is the
    // rounding of the input to float.
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(y[n], double(float(x[n])));
    auto delay = load_linear(3, false, {0, 0, 1});
    y = run_blocks(*delay, x, {64});
    // The delay gives y[n] = x[n - 2], so sample 1 still reaches back before the start and sample
    // 2 is the first input.
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[2], double(float(x[0])));
}

TEST(Linear, HistoriesFollowTheLargestBlockAndKeepTheStream)
{
    const std::vector<float> w = {0.5f, 0.25f, 0.125f};
    ryk::Linear model(1, 1, 3, false, w, 48000.0);
    EXPECT_EQ(model.input_buffers[0].size(), 96u); // the window and 31 more
    const auto x = ramp_signal(6000);
    // One reference for the whole stream; each step below continues in it at `done`.
    const auto expected = reference(w, 0.0f, x);
    struct Step {
        int largest;             // for set_max_block_size
        std::size_t length;      // the histories it sizes
        std::vector<int> blocks; // fed in turn, crossing the end of the histories
    };
    // The histories hold the window plus the largest block: 3 + 200 = 203 and 3 + 500 = 503. For
    // 10 that would be 13, and the length is 96 as after construction.
    const Step steps[] = {{200, 203, {64, 100, 200, 1, 7}},
                          {500, 503, {500, 13}},
                          {10, 96, {10, 1, 9}},
                          {10, 96, {150}}}; // a block beyond the largest goes in pieces
    // The one reset comes before the steps. Resizing afterwards must keep the recent input, or the
    // first samples of the next step would miss their older taps.
    model.reset(48000.0, 200);
    std::size_t done = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.largest);
        model.set_max_block_size(step.largest);
        EXPECT_EQ(model.input_buffers[0].size(), step.length);
        // Twelve blocks per step use 908 + 3078 + 80 + 1800 = 5866 of the 6000 samples; longer
        // steps need a longer signal.
        for (int k = 0; k < 12; ++k) {
            const int n = step.blocks[k % step.blocks.size()];
            std::vector<double> y(n);
            const double* in[] = {x.data() + done};
            double* out[] = {y.data()};
            model.process(in, out, n);
            for (int j = 0; j < n; ++j)
                ASSERT_NEAR(y[j], expected[done + j], 1e-6) << "sample " << done + j;
            done += n;
        }
        // Processing must not resize the histories, not even for blocks of 150 when the largest is
        // set to 10.
        EXPECT_EQ(model.input_buffers[0].size(), step.length);
        EXPECT_LE(model.input_buffer_offset, static_cast<int>(step.length));
    }
}

TEST(Linear, SecondChannelOfMonoInputIsZero)
{
    auto model = load_linear(1, false, {2}, {{"out_channels", 2}});
    model->reset(48000.0, 4);
    // y1 starts out as 7, so the zeros expected below must have been written by the model.
    std::vector<double> x = {1, 2, 3, 4}, y0(4), y1(4, 7);
    const double* in[] = {x.data()};
    double* out[] = {y0.data(), y1.data()};
    model->process(in, out, 4);
    EXPECT_EQ(y0, (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(y1, std::vector<double>(4, 0.0));
}

TEST(Linear, RefusesBadConfigurations)
{
    struct Case {
        const char* name;
        json config;
        std::vector<float> weights;
        const char* message;
    };
    // The weight lists matter too: the field of 1 << 27 comes with no weights, yet the length
    // limit is what must be reported, not the count mismatch.
    const Case cases[] = {
        {"bias without its weight",
         {{"receptive_field", 2}, {"bias", true}},
         {1, 2},
         "Params vector does not match expected size based on architecture parameters"},
        {"extra weight",
         {{"receptive_field", 1}, {"bias", false}},
         {1, 2},
         "Params vector does not match expected size based on architecture parameters"},
        {"no receptive field", {{"bias", false}}, {}, "Linear config is missing 'receptive_field'"},
        {"negative receptive field",
         {{"receptive_field", -1}, {"bias", false}},
         {},
         "Linear config: receptive_field must not be negative"},
        {"history too long",
         {{"receptive_field", 1 << 27}, {"bias", false}},
         {},
         "Receptive field (134217728) must be between 0 and 1048576"},
        {"beyond 32 bits",
         {{"receptive_field", 1e12}, {"bias", false}},
         {},
         "receptive_field (1000000000000.0) is outside the 32-bit integer range"},
        {"no bias key", {{"receptive_field", 1}}, {1}, "[json.exception.out_of_range.403] key 'bias' not found"},
        {"bias not boolean",
         {{"receptive_field", 1}, {"bias", 1}},
         {1},
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"zero outputs",
         {{"receptive_field", 1}, {"bias", false}, {"out_channels", 0}},
         {1},
         "Channel counts must be positive"},
        {"config not an object", json::array(), {}, "Linear config must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches the common base class because some messages come from the JSON library. The text
        // is compared in full, so rewording a message means updating this table.
        try {
            ryk::load_model_from_json(ryk::test::model_document("Linear", c.config, c.weights));
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Linear, FractionalReceptiveFieldIsCut)
{
    // 2.9 is cut to 2 and not rounded to 3, which is why two weights are enough.
    auto model = ryk::load_model_from_json(
        ryk::test::model_document("Linear", {{"receptive_field", 2.9}, {"bias", false}}, {1, 1}));
    EXPECT_EQ(static_cast<ryk::Linear&>(*model).history_window, 2);
}

} // namespace
