// The render program run on WaveNet model files: its exit status, its report on standard error
// and the samples it writes, checked against a naive double-precision evaluation of the model.
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "wav_bytes.h"

namespace ryk {
namespace {

using nlohmann::json;

// One array of one channel, one NONE layer (kernel 2, Tanh, no layer 1x1), head kernel 1 with bias.
// Weights: rechannel r, conv taps a0 (one frame back) and a1 with bias c, input mixin m,
// head rechannel h with bias hb, head scale s.
json wavenet_config()
{
    // The kernel of 2 with dilation 1 looks one frame back, so a single remembered value is enough
    // for `reference`. Any change of shape here alters the number or order of the weights and must
    // be matched in `reference` and in the fixture's `weights`.
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", 1},
                  {"dilations", {1}},
                  {"kernel_size", 2},
                  {"activation", "Tanh"},
                  {"layer1x1", {{"active", false}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", true}}}};
    // `reference` scales by the last weight, w[7], and does not read this `head_scale`.
    return {{"layers", json::array({layer})}, {"head_scale", 1.0}};
}

// Evaluates the model frame by frame with the eight weights in file order: r, a0, a1, c, m, h, hb,
// s. If the first sample is 0, both `u` and `previous_u` are 0, so the first result is w[7] *
// (w[5] * tanh(w[3]) + w[6]): biases alone make the output nonzero for silence.
std::vector<double> reference(const std::vector<float>& w, const std::vector<float>& x)
{
    std::vector<double> y;
    double previous_u = 0.0; // the model has heard silence before x
    for (float sample : x) {
        const double u = w[0] * double(sample);
        // The mixin weight w[4] takes the raw sample as the condition, while the convolution taps
        // take the rechannelled `u`.
        const double g = std::tanh(w[1] * previous_u + w[2] * u + w[3] + w[4] * double(sample));
        y.push_back(w[7] * (w[5] * g + w[6]));
        // Stored only after the frame is computed; done earlier, w[1] would act on the current
        // frame instead of the one before.
        previous_u = u;
    }
    return y;
}

// The exit status and both streams of one run, kept whole so that the tests can compare complete
// texts.
struct RenderRun {
    int status;
    std::string stderr_text;
    std::string stdout_text;
};

// Runs the built program through the shell with all three paths given, so the default output name
// is not exercised here. The paths stand in single quotes and must not contain one.
RenderRun render(const std::string& model, const std::string& input, const std::string& output)
{
    const std::string out = test::temp_path("render_stdout.txt");
    const std::string err = test::temp_path("render_stderr.txt");
    const std::string command = std::string("'") + RYK_RENDER_PROGRAM + "' '" + model + "' '" + input + "' '" + output +
                                "' > '" + out + "' 2> '" + err + "'";
    const int raw = std::system(command.c_str());
    const std::vector<unsigned char> err_text = test::read_binary_file(err);
    const std::vector<unsigned char> out_text = test::read_binary_file(out);
    // The exit code is taken out of the wait status; -1 stands for a shell that did not exit
    // normally.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(err_text.begin(), err_text.end()),
            std::string(out_text.begin(), out_text.end())};
}

// Holds one input signal and one set of weights, used both for the files given to the program and
// for `reference`, so the two evaluations start from the same numbers.
class WaveNetRender : public testing::Test {
  protected:
    void SetUp() override
    {
        for (std::size_t t = 0; t < 200; ++t) // 200 frames: three full blocks and one of 8
            input.push_back(static_cast<float>(0.7 * std::sin(0.07 * double(t)) + 0.2 * std::cos(0.5 * double(t))));
        // The input is written as floats, not 16-bit samples, so the program reads the very values
        // that `reference` gets and no quantisation error enters the comparison.
        test::write_binary_file(input_path, test::float_wav(input, 48000));
    }

    std::string write_model(const json& config, const json& metadata = nullptr) const
    {
        // The model's rate equals that of the input file, so the program's rate check passes.
        json document = test::model_document("WaveNet", config, weights, 48000.0);
        // With the default null the key is left out, which leads to the "no loudness metadata"
        // line.
        if (!metadata.is_null())
            document["metadata"] = metadata;
        const std::string path = test::temp_path("wavenet_model.ryk");
        test::write_text_file(path, document.dump());
        return path;
    }

    // The output file's samples after checking its header.
    std::vector<float> read_output() const
    {
        const std::vector<unsigned char> bytes = test::read_binary_file(output_path);
        // An `ASSERT_` macro can't be used in a function that returns a value, so a wrong size is
        // recorded here and the early return below keeps the unsigned subtraction from wrapping.
        EXPECT_EQ(bytes.size(), 44 + 4 * input.size());
        if (bytes.size() < 44)
            return {};
        std::vector<float> samples((bytes.size() - 44) / 4);
        std::memcpy(samples.data(), bytes.data() + 44, 4 * samples.size());
        // The header stores the rate at byte 24 in little-endian order; copying it straight into
        // an integer relies on a host with the same order.
        std::uint32_t rate;
        std::memcpy(&rate, bytes.data() + 24, 4);
        EXPECT_EQ(rate, 48000u);
        return samples;
    }

    // The count of 8 has to match the weights that the model of `wavenet_config` takes and the
    // indices that `reference` reads.
    const std::vector<float> weights = test::random_weights(8, 11);
    std::vector<float> input;
    const std::string input_path = test::temp_path("wavenet_input.wav");
    const std::string output_path = test::temp_path("wavenet_output.wav");
};

TEST_F(WaveNetRender, WritesTheModelsOutput)
{
    // Removes any earlier output, so the samples checked below can only come from this run.
    std::filesystem::remove(output_path);
    const std::string model = write_model(wavenet_config());
    const RenderRun run = render(model, input_path, output_path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "Loading model [" + model +
                                   "]\nModel loaded successfully\n"
                                   "Model has no loudness metadata; output left at raw level.\n"
                                   "Wrote 200 samples to " +
                                   output_path + "\n");
    const std::vector<float> got = read_output();
    const std::vector<double> expected = reference(weights, input);
    // Stops on different lengths, because the loop indexes both vectors by the size of the first.
    ASSERT_EQ(got.size(), expected.size());
    // The file holds floats and the reference is in double, so they are compared within a
    // tolerance and not for equality.
    for (std::size_t t = 0; t < got.size(); ++t)
        ASSERT_NEAR(got[t], expected[t], 1e-5) << "frame " << t;
}

TEST_F(WaveNetRender, NormalisesByTheModelsLoudness)
{
    std::filesystem::remove(output_path);
    const std::string model = write_model(wavenet_config(), {{"loudness", -24.0}});
    const RenderRun run = render(model, input_path, output_path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "Loading model [" + model +
                                   "]\nModel loaded successfully\n"
                                   "Loudness normalization: model=-24 dB, gain=1.99526 (6 dB)\n"
                                   "Wrote 200 samples to " +
                                   output_path + "\n");
    // The target of -18 dB less the model's -24 dB leaves 6 dB, a factor of about 1.99526.
    const double gain = std::pow(10.0, 6.0 / 20.0);
    const std::vector<float> got = read_output();
    const std::vector<double> expected = reference(weights, input);
    ASSERT_EQ(got.size(), expected.size());
    // The gain of nearly 2 enlarges rounding errors along with the signal, so the tolerance is
    // twice that of the test without normalisation.
    for (std::size_t t = 0; t < got.size(); ++t)
        ASSERT_NEAR(got[t], expected[t] * gain, 2e-5) << "frame " << t;
}

TEST_F(WaveNetRender, ReportsConfigurationErrorsWithoutWriting)
{
    json no_layers = wavenet_config();
    no_layers["layers"] = json::array();
    json other_rate = wavenet_config();
    // The conditioning model is a plain one-weight Linear; what conflicts is its rate of 44100
    // against the 48000 that `write_model` gives the outer model.
    other_rate["condition_dsp"] =
        test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, 44100.0);
    const struct {
        const char* name;
        json config;
        std::string message; // the error line(s) between the loading line and "Failed to load model"
    } cases[] = {
        {"no layer array", no_layers, "WaveNet config requires at least one layer array\n"},
        {"conditioning rate", other_rate,
         "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate (48000!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output path is the same for each case, so it is cleared first to make the last check
        // meaningful.
        std::filesystem::remove(output_path);
        const std::string model = write_model(c.config);
        const RenderRun run = render(model, input_path, output_path);
        EXPECT_EQ(run.status, 1);
        // The exact match shows that the error is printed once and that no success line precedes
        // it.
        EXPECT_EQ(run.stderr_text, "Loading model [" + model + "]\n" + c.message + "Failed to load model\n");
        EXPECT_FALSE(std::filesystem::exists(output_path));
    }
}

} // namespace
} // namespace ryk
