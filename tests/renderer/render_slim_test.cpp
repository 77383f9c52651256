// render-slim: the size flag, the report of the chosen form, and render's own behaviour otherwise.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "renderer/render_slim.h"
#include "test_support.h"
#include "wav_bytes.h"

using nlohmann::json;

namespace {

// With a receptive field of 1, no bias and one weight, the output is the input times `gain`, so a
// rendered sample shows which model produced it.
json linear(float gain)
{
    return ryk::test::model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {gain});
}

json container()
{
    // The two submodels differ in gain, 0.25 against 1, so their outputs can't be confused. They
    // are listed in rising order of `max_value`.
    json submodels = json::array();
    submodels.push_back({{"max_value", 0.5}, {"model", linear(0.25f)}});
    submodels.push_back({{"max_value", 1.0}, {"model", linear(1.0f)}});
    return ryk::test::model_document("SlimmableContainer", {{"submodels", submodels}}, {});
}

// A 16-bit mono file of a few samples.
std::string input_wav(const std::string& dir)
{
    const std::string path = dir + "/in.wav";
    // The first sample is 16384 / 32768 = 0.5, which the last check of the first test relies on.
    // The count of four appears in the expected "Wrote 4 samples" line.
    ryk::test::write_binary_file(path, ryk::test::pcm16_wav({16384, -16384, 8192, 0}));
    return path;
}

struct SlimRun {
    int status;
    std::string err;
};

// Calls the entry point in this process, not through a built binary. `status` is set inside the
// captured call, so it must be read after `capture_stderr` returns.
SlimRun run(const std::vector<std::string>& args)
{
    int status = -1;
    const std::string err = ryk::test::capture_stderr([&] { status = ryk::run_render_slim(args); });
    return {status, err};
}

TEST(RenderSlim, ReportsTheChosenForm)
{
    const std::string dir = ryk::test::temp_path("slim");
    std::filesystem::create_directories(dir);
    const std::string in = input_wav(dir);
    struct Case {
        json model;
        std::string size;
        std::string report;
    };
    // Size 0.2 lies under the first submodel's limit of 0.5 and picks it, while size 1 needs the
    // second.
    const Case cases[] = {
        {container(), "0.2", "Slimmable size 0.2: submodel 1 of 2 (max_value 0.5)\n"},
        {container(), "1", "Slimmable size 1: submodel 2 of 2 (max_value 1)\n"},
        {ryk::test::small_slimmable_wavenet(), "0", "Slimmable size 0: layer array channels 2 of 4\n"},
        {ryk::test::small_slimmable_wavenet(), "0.75", "Slimmable size 0.75: layer array channels 4 of 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const std::string model = dir + "/model.ryk", out = dir + "/out.wav";
        ryk::test::write_text_file(model, c.model.dump());
        const SlimRun r = run({"render-slim", "--size", c.size, model, in, out});
        EXPECT_EQ(r.status, 0) << r.err;
        // Searching for the two lines joined together also fixes their order: the report comes
        // directly after the load message.
        EXPECT_NE(r.err.find("Model loaded successfully\n" + c.report), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Wrote 4 samples to " + out + "\n"), std::string::npos);
    }
    // The smaller submodel is the one that ran: 0.5 * 0.25.
    const std::string model = dir + "/small.ryk", out = dir + "/small.wav";
    ryk::test::write_text_file(model, container().dump());
    // This uses the joined `--size=0` spelling, where the cases above pass the value as a separate
    // argument. A failure stops the test here, since the output is read next.
    ASSERT_EQ(run({"render-slim", "--size=0", model, in, out}).status, 0);
    const auto bytes = ryk::test::read_binary_file(out);
    float first = 0;
    // The samples start after the 44-byte header.
    std::memcpy(&first, bytes.data() + 44, 4);
    EXPECT_EQ(first, 0.125f);
}

TEST(RenderSlim, RefusesBadArgumentsAndPlainModels)
{
    const char* const usage = "Usage: render-slim --size <0..1> <model.ryk> <input.wav> [output.wav]\n";
    // Each list breaks one rule: no size, a size above 1, a size that is no number, no input, an
    // unknown option, and one argument too many.
    for (const auto& args : {std::vector<std::string>{"render-slim", "m", "i"},
                             std::vector<std::string>{"render-slim", "--size", "1.5", "m", "i"},
                             std::vector<std::string>{"render-slim", "--size", "x", "m", "i"},
                             std::vector<std::string>{"render-slim", "--size", "0.5", "m"},
                             std::vector<std::string>{"render-slim", "--size", "0.5", "--fast", "m", "i"},
                             std::vector<std::string>{"render-slim", "--size", "0.5", "m", "i", "o", "x"}}) {
        const SlimRun r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
    }
    const std::string dir = ryk::test::temp_path("plain");
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/linear.ryk";
    ryk::test::write_text_file(model, linear(1.0f).dump());
    // The arguments are well formed, so the refusal must come from the model itself.
    const SlimRun r = run({"render-slim", "--size", "0.5", model, input_wav(dir), dir + "/never.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: this model has no cheaper forms (it is not slimmable)\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir + "/never.wav"));
}

} // namespace
