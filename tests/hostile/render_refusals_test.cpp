// Hostile model files as users meet them: the built render program refuses each before it reads
// any audio, with its message and status 1, and without first taking what the file asks for.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

using nlohmann::json;

// `status` is the exit code, or -1 when the program did not exit by itself, for example when a
// signal killed it.
struct ProgramRun {
    int status;
    std::string err;
    long peak_kib; // the child's largest resident set
};

// Runs the program in a child process, so that a crash or a huge allocation there cannot take the
// test down and its peak memory can be read. Its stderr goes to a file, which needs no reader
// while the parent waits.
ProgramRun run_render(const std::vector<std::string>& args)
{
    const std::string err_path = ryk::test::temp_path("render_stderr");
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(RYK_RENDER_PROGRAM)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. `_exit` skips the exit handlers and buffered output copied
        // from the test process, and 127 cannot be mistaken for the expected 1.
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    // Waiting comes before reading the file, so the error text is complete.
    wait4(child, &raw, 0, &usage);
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str(), usage.ru_maxrss};
}

// Takes the weights as json because a vector of floats could not hold a value such as 1e39.
json linear(const json& weights, const json& metadata = nullptr)
{
    json doc = ryk::test::model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {});
    doc["weights"] = weights;
    if (!metadata.is_null())
        doc["metadata"] = metadata;
    return doc;
}

TEST(RenderRefusals, HostileModelFiles)
{
    // The 33 KB ConvNet whose warm-up took 4.3 GB: depthwise stages of 2048 channels.
    json convnet = ryk::test::model_document("ConvNet",
                                             {{"channels", 2048},
                                              {"dilations", {1}},
                                              {"batchnorm", false},
                                              {"activation", "ReLU"},
                                              {"groups", 2048},
                                              {"in_channels", 2048}},
                                             std::vector<float>(4 * 2048 + 1, 0.0f));
    struct Case {
        const char* name;
        json model;
        const char* message;
    };
    // The histories' 1073745920 floats are 2048 x 524290, about 4.3 GB at 4 bytes each and four
    // times the limit. 1e39 fits a double but not a float, whose largest value is about 3.4e38.
    const Case cases[] = {
        {"ConvNet histories", convnet,
         "ConvNet: the histories would hold 1073745920 floats, more than the limit of 268435456"},
        {"weight beyond the float range", linear({0.5, 1e39}),
         "Weight 1 of the model (1e+39) is not a finite 32-bit float"},
        {"loudness", linear({0.5, 0.5}, {{"loudness", -1e308}}),
         "Model metadata 'loudness' (-1e+308) must be between -200 and 200 dB"},
    };
    // Neither file is created here. A program that opened the input before checking the model
    // would report something else.
    const std::string input = ryk::test::temp_path("never_read.wav");
    const std::string output = ryk::test::temp_path("never_written.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = ryk::test::temp_path("hostile.ryk");
        ryk::test::write_text_file(model, c.model.dump());
        const ProgramRun run = run_render({model, input, output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Loading model [" + model + "]\n" + c.message + "\nFailed to load model\n");
        // 256 MiB, far below what the ConvNet asks for.
        EXPECT_LT(run.peak_kib, 256 * 1024);
    }
}

} // namespace
