// `ryk info`, and the command line that info, bench and plot share: help and version on standard
// output, usage errors as one line plus a pointer to --help (status 2), unreadable or refused model
// files named with the reason (status 1); the JSON is the library's description to the byte, and the
// tree shows every figure of it, nested models under their holder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ryk/load.h>
#include <ryk/version.h>

#include "architectures/describe.h"
#include "report_fixtures.h"
#include "test_support.h"

namespace ryk::test {
namespace {

using nlohmann::json;

// One run of the program and what it must leave behind. Standard output is matched by fragments
// because help texts and descriptions are long, while standard error must match to the last
// character.
struct InvocationCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has; // substrings of standard output; empty: standard output is empty
    std::string err;                  // the whole of standard error
};

// Prepares one file for each way a model can be refused, then runs a table of command lines
// against them. The paths are built first because the expected messages quote them.
TEST(ReportCommandLine, StatusAndOutputOfEachInvocation)
{
    // Only the name is made; no file is written there, so opening it fails.
    const std::string missing = temp_path("missing.ryk");
    // Cutting a temporary path at its last slash leaves a directory that exists, which gives the
    // "Is a directory" case without creating one.
    const std::string missing_path = temp_path("folder");
    const std::string folder = missing_path.substr(0, missing_path.rfind('/')); // the tests' own folder
    // Everything but the weights is present, so the file parses as JSON and is refused for its
    // content.
    const std::string corrupt =
        model_file("corrupt", {{"version", "0.5.0"}, {"architecture", "Linear"}, {"config", json::object()}});
    const std::string not_json = temp_path("a_wav.ryk");
    write_text_file(not_json, "RIFF");
    const std::string oversized = model_file("oversized", gain_model(1.0f)); // sparse past the limit
    // 32u << 20 is 33554432, so the file is exactly one byte over the limit. The expected message
    // gives the size, not a JSON error about the padding, so the size has to be checked before the
    // content is parsed.
    std::filesystem::resize_file(oversized, (32u << 20) + 1);
    const std::string model = example_model();
    const std::string png = temp_path("x.png");
    const std::string version = std::string("ryk ") + RYK_VERSION_STRING + "\n";
    // Builds both lines of a usage error. The command appears in each, so a message that names the
    // wrong subcommand fails.
    const auto usage = [](const std::string& command, const std::string& reason) {
        return "ryk " + command + ": " + reason + "\nTry 'ryk " + command + " --help' for more information.\n";
    };
    // Status 2 marks a command line that is wrong in itself, status 1 one that is well formed but
    // whose model cannot be used. The case with a missing file followed by a good one shows that
    // info carries on: the good model is still described, and the status is 1 all the same.
    // Describing the same file twice shows that a blank line separates two descriptions.
    const InvocationCase cases[] = {
        {{"info", "--help"}, 0, {"Usage: ryk info [OPTIONS] MODEL", "--json"}, ""},
        {{"bench", "--help"}, 0, {"Usage: ryk bench [OPTIONS] MODEL", "--seconds", "--block"}, ""},
        {{"plot", "--help"}, 0, {"Usage: ryk plot [OPTIONS] MODEL", "-o,--output"}, ""},
        {{"info", "--version"}, 0, {version}, ""},
        {{"bench", "--version"}, 0, {version}, ""},
        {{"plot", "--version"}, 0, {version}, ""},
        {{"info"}, 2, {}, usage("info", "MODEL is required")},
        {{"info", model, "--bogus"}, 2, {}, usage("info", "The following argument was not expected: --bogus")},
        {{"info", model, model}, 0, {model + ": WaveNet\n  sample rate", "\n\n" + model + ": WaveNet\n"}, ""},
        {{"info", missing, model},
         1,
         {model + ": WaveNet\n"},
         "ryk info: " + missing + ": No such file or directory\n"},
        {{"info", model, "--size", "nan"}, 2, {}, usage("info", "--size: Value nan is not a size from 0 to 1")},
        {{"bench", model, "--size", "2"}, 2, {}, usage("bench", "--size: Value 2 is not a size from 0 to 1")},
        {{"plot", model, "-o", "-", "--size", "-0.5"},
         2,
         {},
         usage("plot", "--size: Value -0.5 is not a size from 0 to 1")},
        {{"info", model, "--size", "0.5"},
         1,
         {},
         "ryk info: " + model + ": this model has no cheaper forms (it is not slimmable)\n"},
        {{"bench", model, "--seconds", "0"},
         2,
         {},
         usage("bench", "--seconds: Value 0 is not a number of seconds above 0")},
        {{"bench", model, "--seconds", "1s"},
         2,
         {},
         usage("bench", "--seconds: Value 1s is not a number of seconds above 0")},
        {{"bench", model, "--block", "0"}, 2, {}, usage("bench", "--block: Value 0 not in range 1 to 65536")},
        {{"bench", model, "--block", "1048576"},
         2,
         {},
         usage("bench", "--block: Value 1048576 not in range 1 to 65536")},
        {{"plot", model, "-o", png},
         2,
         {},
         usage("plot", "-o " + png + ": only SVG can be written (a name ending in .svg, or - for standard output)")},
        {{"plot", model}, 2, {}, usage("plot", "--output is required")},
        {{"info", missing}, 1, {}, "ryk info: " + missing + ": No such file or directory\n"},
        {{"bench", missing}, 1, {}, "ryk bench: " + missing + ": No such file or directory\n"},
        {{"plot", missing, "-o", temp_path("never.svg")},
         1,
         {},
         "ryk plot: " + missing + ": No such file or directory\n"},
        {{"info", folder}, 1, {}, "ryk info: " + folder + ": Is a directory\n"},
        {{"info", corrupt}, 1, {}, "ryk info: " + corrupt + ": Corrupted model file is missing weights.\n"},
        {{"info", not_json},
         1,
         {},
         "ryk info: " + not_json +
             ": not a model file (JSON expected): line 1, column 1: syntax error while parsing value - invalid "
             "literal; last read: 'R'\n"},
        {{"info", oversized},
         1,
         {},
         "ryk info: " + oversized + ": Model file is 33554433 bytes, more than the limit of 33554432\n"},
    };
    for (const InvocationCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        // Names the command line in any failure, as all cases share the same checks.
        SCOPED_TRACE(line);
        const ProgramResult r = run_ryk(c.args);
        // These checks do not stop the test, so one run reports every mismatch of a case and still
        // goes on to the next case.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // An empty list has to be checked by itself: the loop below would run zero times and let
        // unexpected output pass.
        if (c.out_has.empty()) {
            EXPECT_EQ(r.out, "");
        }
        for (const std::string& part : c.out_has)
            EXPECT_NE(r.out.find(part), std::string::npos) << r.out;
    }
}

// The loader's warnings are whole lines that name the tool and the file; the description still follows.
TEST(Info, LoaderWarningsNameTheFile)
{
    // Takes a model that loads without complaint and changes only its version, so the warning can
    // come from nothing else.
    json newer = gain_model(1.0f);
    newer["version"] = "0.7.9";
    const std::string path = model_file("partly_supported", newer);
    const ProgramResult r = run_ryk({"info", path, "--json"});
    EXPECT_EQ(r.status, 0);
    // Parsing the whole of standard output also shows that the warning did not get into it, since
    // text around the JSON would make the parser throw.
    EXPECT_EQ(json::parse(r.out)["architecture"], "Linear");
    const std::string warning = "ryk info: " + path +
                                ": Model config is a partially-supported version 0.7.9. The latest fully-supported "
                                "version is 0.7.0. Continuing with partial support.\n";
    EXPECT_EQ(r.err, warning); // once
}

// Loads each file in the test process as well and compares the library's description with what the
// program prints, so no expected figures are written down here.
TEST(Info, JsonIsTheLibraryDescription)
{
    const std::vector<std::string> models = {
        example_model(),
        model_file("lstm", lstm_model()),
        model_file("slimmable", slimmable_wavenet_model()),
        model_file("container", container_model()),
    };
    for (const std::string& path : models) {
        SCOPED_TRACE(path);
        const ProgramResult r = run_ryk({"info", path, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // No size is set on this copy, so it describes the form that is active after loading,
        // which is what the program must show without --size.
        const json expected = describe_json(*load_model(path));
        EXPECT_EQ(json::parse(r.out), expected);
        // Stricter than the parsed comparison above: it also fixes the two-space indent, the key
        // order and the single newline at the end.
        EXPECT_EQ(r.out, expected.dump(2) + "\n");
    }
    // Several files: an array of their descriptions, in order.
    std::vector<std::string> args = {"info", "--json"};
    // The flag stands before the paths here and after the path above, so both orders are covered.
    args.insert(args.end(), models.begin(), models.end());
    const ProgramResult all = run_ryk(args);
    ASSERT_EQ(all.status, 0) << all.err;
    json expected = json::array();
    for (const std::string& path : models)
        expected.push_back(describe_json(*load_model(path)));
    // Compares content only; the layout of the array is left open.
    EXPECT_EQ(json::parse(all.out), expected);
}

// --size sets the model's size before it is described, as render and render-slim set it.
TEST(Info, SizeChoosesTheActiveForm)
{
    for (const std::string& path :
         {model_file("container", container_model()), model_file("slimmable", slimmable_wavenet_model())}) {
        // The container changes submodel at 0.5, so 0 and 0.4 pick the first and 1 the second. The
        // WaveNet steps at one third and two thirds, so the same sizes give 1, 2 and 4 channels.
        for (const double size : {0.0, 0.4, 1.0}) {
            SCOPED_TRACE(path + " at " + std::to_string(size));
            // std::to_string writes six decimals, so 0.4 is passed as 0.400000 and reads back as
            // the same double.
            const ProgramResult r = run_ryk({"info", path, "--json", "--size", std::to_string(size)});
            ASSERT_EQ(r.status, 0) << r.err;
            // Loaded afresh for each size, so no earlier setting can carry over.
            const std::unique_ptr<DSP> model = load_model(path);
            // The cast is to a reference, so a model that cannot be resized throws here and fails
            // the test.
            dynamic_cast<SlimmableModel&>(*model).set_slimmable_size(size);
            EXPECT_EQ(json::parse(r.out), describe_json(*model));
        }
    }
}

// Rebuilds the entire text and compares it in one piece, so a missing, extra or misplaced line
// fails. Counts come from the library's JSON, while labels, units and order are spelled out.
TEST(Info, TreeShowsEveryFigureWithNestedModelsIndented)
{
    const std::string path = model_file("container", container_model());
    const ProgramResult r = run_ryk({"info", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const json d = describe_json(*load_model(path));
    const json lstm = d["children"][1]["model"];
    // Indents by two spaces per depth and pads the name to 26 columns: "multiply-adds per sample"
    // has 24 characters and gets 2 spaces. A name must not exceed 26, or the unsigned subtraction
    // wraps and building the string throws.
    const auto field = [](int depth, const std::string& name, const std::string& value) {
        return std::string(2 * depth, ' ') + name + std::string(26 - name.size(), ' ') + value + "\n";
    };
    // Sample rate, channels and latency are literals because they are the same for the container
    // and both submodels. Receptive field, recurrence and metadata differ, so the caller passes
    // them in.
    const auto figures = [&](int depth, const json& m, const std::string& field_text, const std::string& recurrent,
                             const std::string& metadata) {
        return field(depth, "sample rate", "48000 Hz") + field(depth, "channels", "1 in, 1 out") +
               field(depth, "weights", m["weight_count"].dump()) + field(depth, "receptive field", field_text) +
               field(depth, "recurrent", recurrent) +
               field(depth, "warm-up", m["warm_up_samples"].dump() + " samples") +
               field(depth, "latency", "0 samples") +
               field(depth, "multiply-adds per sample", m["multiply_adds_per_sample"].dump()) + metadata;
    };
    // For the nested models, which carry no levels of their own: the tree must say so and not
    // repeat those of the container.
    const auto no_metadata = [&](int depth) {
        return field(depth, "loudness", "not given") + field(depth, "input calibration level", "not given") +
               field(depth, "output calibration level", "not given");
    };
    // The container is at depth 1 and its submodels at depth 2. It reports an unbounded field and
    // recurrence as its LSTM does, though the Linear submodel has neither. The "(active)" mark is
    // on the last size, the one in use when none was asked for.
    const std::string expected =
        path + ": SlimmableContainer\n" +
        figures(1, d, "unbounded", "yes",
                field(1, "loudness", "-20.5 dB") + field(1, "input calibration level", "12.5 dBu") +
                    field(1, "output calibration level", "-3 dBu")) +
        "  submodel up to size 0.5: Linear\n" +
        figures(2, d["children"][0]["model"], "1 sample", "no", no_metadata(2)) + "  submodel up to size 1: LSTM\n" +
        figures(2, lstm, "unbounded", "yes", no_metadata(2)) + "  sizes:\n" +
        field(2, "from 0", "submodel 0; 1 multiply-adds per sample") +
        field(2, "from 0.5",
              "submodel 1; " + lstm["multiply_adds_per_sample"].dump() + " multiply-adds per sample (active)");
    EXPECT_EQ(r.out, expected);
}

TEST(Info, TreeShowsTheChannelsOfEachSizeAndTheConditioningModel)
{
    const std::string path = model_file("slimmable", slimmable_wavenet_model());
    const ProgramResult r = run_ryk({"info", path});
    EXPECT_EQ(r.status, 0);
    const json forms = describe_json(*load_model(path))["forms"];
    // Stops the test on a different count, because the loop below indexes an array of three
    // labels.
    ASSERT_EQ(forms.size(), 3u);
    // The newlines and spaces in the pattern fix the depth: the heading is indented by two and its
    // first figure by four.
    EXPECT_NE(r.out.find("\n  condition_dsp: Linear\n    sample rate"), std::string::npos) << r.out;
    const char* const from_sizes[] = {"from 0", "from 0.333333", "from 0.666667"}; // 1, 2, 4 channels
    std::string sizes = "\n  sizes:\n";
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const json& f = forms[i];
        const std::string from = from_sizes[i];
        // Padded to the same 26 columns as the figures: "from 0.333333" has 13 characters and gets
        // 13 spaces.
        sizes += "    " + from + std::string(26 - from.size(), ' ') + "channels " + f["channels"][0].dump() + "; " +
                 f["multiply_adds_per_sample"].dump() + " multiply-adds per sample" +
                 (f["active"].get<bool>() ? " (active)" : "") + "\n";
    }
    // Searches for the size table as one block, so its rows must be adjacent and in order, while
    // the rest of the tree may change without breaking this test.
    EXPECT_NE(r.out.find(sizes), std::string::npos) << r.out << "\nwanted:" << sizes;
}

} // namespace
} // namespace ryk::test
