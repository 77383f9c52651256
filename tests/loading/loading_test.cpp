// Model file loading: the version policy, the order in which a document's faults are reported,
// metadata attachment, weights and loudness that are not finite, and the architecture registry.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/document.h"
#include "loading/model_config.h"
#include "loading/model_loader.h"
#include "loading/version.h"
#include "runtime/limits.h"
#include "architectures/linear.h"
#include <ryk/load.h>
#include <ryk/log.h>
#include "test_support.h"

using nlohmann::json;
using ryk::test::capture_stderr;
using ryk::test::expect_error;

namespace {

// The closing newline belongs to the text, because captured stderr is compared whole. Where a sink
// receives the line, partial_line() takes the newline off.
const char* const partial_warning = "Model config is a partially-supported version 0.7.1. The latest fully-supported "
                                    "version is 0.7.0. Continuing with partial support.\n";

// Silent means no throw and nothing on stderr, Warns means exactly the given text on stderr, and
// the other three name the standard exception that must be thrown.
enum class Outcome { Silent, Warns, Runtime, InvalidArgument, OutOfRange };

struct VersionCase {
    const char* version;
    Outcome outcome;
    const char* message; // the error, or the warning
};

// This must stay above version_cases, which keeps a pointer into it: objects in one source file
// are initialised from top to bottom, and the string has to exist, unchanged, when the table takes
// c_str().
const std::string too_old = "Model config is an unsupported version 0.4.9. The earliest supported version is 0.5.0. "
                            "Try either converting the model to a more recent version, or update your version of the "
                            "RYK plugin.";

// The entries walk the edges of the policy. A patch above 0.7.0 only warns, while a higher minor
// or major number is refused, as is anything below 0.5.0. A leading blank and a suffix after the
// patch number are accepted; two components are not. 99999999999 is made of digits but does not
// fit in a 32-bit int, hence out of range and not invalid.
const VersionCase version_cases[] = {
    {"0.5.0", Outcome::Silent, ""},
    {"0.6.3", Outcome::Silent, ""},
    {"0.7.0", Outcome::Silent, ""},
    {" 0.7.0", Outcome::Silent, ""},
    {"0.7.0-beta", Outcome::Silent, ""},
    {"0.7.1", Outcome::Warns, partial_warning},
    {"0.4.9", Outcome::Runtime, too_old.c_str()},
    {"0.8.0", Outcome::Runtime,
     "Model config is an unsupported version 0.8.0. The latest fully-supported version is 0.7.0"},
    {"1.0.0", Outcome::Runtime,
     "Model config is an unsupported version 1.0.0. The latest fully-supported version is 0.7.0"},
    {"0.7", Outcome::InvalidArgument, "Invalid version string: 0.7"},
    {"a.7.0", Outcome::InvalidArgument, "Invalid version string: a.7.0"},
    {"0.-1.0", Outcome::InvalidArgument, "Negative version component: 0.-1.0"},
    {"0.99999999999.0", Outcome::OutOfRange, "Version string out of range: 0.99999999999.0"},
};

TEST(VersionPolicy, AcceptsWarnsAndRefuses)
{
    for (const auto& c : version_cases) {
        SCOPED_TRACE(c.version);
        // Wrapped in a lambda so that each outcome can run the check once inside the helper that
        // suits it.
        auto check = [&] { ryk::check_model_version(c.version); };
        switch (c.outcome) {
        case Outcome::Silent:
            // An exception would escape capture_stderr and fail the test too, so this covers both
            // halves of being silent.
            EXPECT_EQ(capture_stderr(check), "");
            break;
        case Outcome::Warns:
            EXPECT_EQ(capture_stderr(check), c.message);
            break;
        case Outcome::Runtime:
            expect_error<std::runtime_error>(check, c.message);
            break;
        case Outcome::InvalidArgument:
            expect_error<std::invalid_argument>(check, c.message);
            break;
        case Outcome::OutOfRange:
            expect_error<std::out_of_range>(check, c.message);
            break;
        }
    }
}

TEST(VersionPolicy, ParsesComponents)
{
    // Reading stops after the digits of the patch number, so the suffix and even a second line are
    // ignored.
    const auto v = ryk::parse_model_version("0.7.0-beta\nrest");
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 7);
    EXPECT_EQ(v.patch, 0);
}

json linear_document()
{
    // A receptive field of 2 without bias takes exactly two weights, so the document loads as it
    // stands and each case below can spoil it in a chosen way.
    return ryk::test::model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {1.0f, 0.5f});
}

// The document is taken by value, so the caller's copy is untouched and calls can be nested, as in
// without(with(doc, ...), ...). Erasing a key that is absent does nothing.
json without(json doc, const char* key)
{
    doc.erase(key);
    return doc;
}

json with(json doc, const char* key, json value)
{
    // Indexing adds the key when it is absent and replaces its value otherwise, so the same helper
    // serves for metadata and for version.
    doc[key] = std::move(value);
    return doc;
}

struct DocumentCase {
    const char* name;
    json document;
    const char* message; // what() of the error raised
};

TEST(Loader, ReportsFaultsInOrder)
{
    // The first two cases hold two faults each, and the message shows which check comes first: the
    // version before the weights, and the weights before the architecture's type. The others hold
    // a single fault. Messages that begin with json.exception are the JSON library's own text, so
    // they depend on its wording.
    const DocumentCase cases[] = {
        {"bad version before missing weights", without(with(linear_document(), "version", "0.4.0"), "weights"),
         "Model config is an unsupported version 0.4.0. The earliest supported version is 0.5.0. Try either "
         "converting the model to a more recent version, or update your version of the RYK plugin."},
        {"missing weights before architecture type", without(with(linear_document(), "architecture", 5), "weights"),
         "Corrupted model file is missing weights."},
        {"version not a string", with(linear_document(), "version", 5),
         "[json.exception.type_error.302] type must be string, but is number"},
        {"weights not an array", with(linear_document(), "weights", "x"),
         "[json.exception.type_error.302] type must be array, but is string"},
        {"weight not a number", with(linear_document(), "weights", json::array({1, "x"})),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"architecture not a string", with(linear_document(), "architecture", 5),
         "[json.exception.type_error.302] type must be string, but is number"},
        {"sample rate null", with(linear_document(), "sample_rate", nullptr),
         "[json.exception.type_error.302] type must be number, but is null"},
        {"metadata value not a number", with(linear_document(), "metadata", {{"loudness", "loud"}}),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"architecture in lower case", with(linear_document(), "architecture", "linear"),
         "No config parser registered for architecture: linear"},
        {"missing version", without(linear_document(), "version"), "Model file is missing the required key 'version'"},
        {"missing architecture", without(linear_document(), "architecture"),
         "Model file is missing the required key 'architecture'"},
        {"missing config", without(linear_document(), "config"), "Model file is missing the required key 'config'"},
        {"document not an object", json::array({1, 2}), "[json.exception.type_error.304] cannot use at() with array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The errors are a mix of standard and JSON library exceptions, so only their common base
        // is caught and the text decides.
        try {
            ryk::load_model_from_json(c.document);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Loader, AttachesMetadataAndRate)
{
    // One document covers three kinds of value: an integer loudness that must read back as a
    // double, a fractional level, and a null level that counts as absent. The sample rate is taken
    // out to show the fallback.
    auto model =
        ryk::load_model_from_json(with(without(linear_document(), "sample_rate"), "metadata",
                                       {{"loudness", -20}, {"input_level_dbu", 12.3}, {"output_level_dbu", nullptr}}));
    EXPECT_TRUE(model->has_loudness());
    EXPECT_EQ(model->get_loudness(), -20.0);
    EXPECT_TRUE(model->metadata().input_level);
    // The expected value is a float on purpose: 12.3 rounded to 32 bits is not equal to the double
    // 12.3.
    EXPECT_EQ(model->metadata().input_level, 12.3f);
    EXPECT_FALSE(model->metadata().output_level);
    // Without a sample_rate key the model reports -1, so callers have to test for it before using
    // the rate.
    EXPECT_EQ(model->expected_sample_rate(), -1.0);
    EXPECT_EQ(model->max_block_size(), 4096); // the loader's warm-up sized it

    // A null loudness is treated as not given, unlike a string, which ReportsFaultsInOrder shows
    // being refused.
    auto plain = ryk::load_model_from_json(with(linear_document(), "metadata", {{"loudness", nullptr}}));
    EXPECT_FALSE(plain->has_loudness());
    EXPECT_EQ(plain->expected_sample_rate(), 48000.0);
    // Metadata that is not an object is passed over without an error.
    auto array_metadata = ryk::load_model_from_json(with(linear_document(), "metadata", json::array({1})));
    EXPECT_FALSE(array_metadata->has_loudness());
}

// A WaveNet of one channel and one layer, conditioned by `condition` when it is not null.
json small_wavenet(const json& condition = nullptr, const json& slimmable = nullptr)
{
    // The kernel has size 1, so the layer looks back at no earlier frame and the weight count
    // stays at 8.
    json layer = {{"input_size", 1},    {"condition_size", 1}, {"channels", 1},    {"head_size", 1},
                  {"head_bias", false}, {"kernel_size", 1},    {"dilations", {1}}, {"activation", "Tanh"}};
    // For a null argument the key is left out altogether instead of being written as null, and the
    // same goes for condition_dsp below.
    if (!slimmable.is_null())
        layer["slimmable"] = slimmable;
    json config = {{"layers", {layer}}, {"head_scale", 1.0}};
    if (!condition.is_null())
        config["condition_dsp"] = condition;
    // rechannel 1, conv 1 + bias, input mixin 1, layer 1x1 1 + bias, head rechannel 1, head scale
    return ryk::test::model_document("WaveNet", config, std::vector<float>(8, 0.25f));
}

json container_of(const std::vector<json>& models, const json& own_weights = json::array())
{
    // Created as an array explicitly, because a default JSON value is null and would be written as
    // null if models were empty.
    json submodels = json::array();
    // The max_value thresholds rise with the index, giving 1.0, 2.0 and 3.0 for three models.
    for (std::size_t i = 0; i < models.size(); ++i)
        submodels.push_back({{"max_value", 1.0 + static_cast<double>(i)}, {"model", models[i]}});
    json doc = ryk::test::model_document("SlimmableContainer", {{"submodels", submodels}}, {});
    // The container's own list is set separately so that a case can put a bad number there without
    // touching a submodel.
    doc["weights"] = own_weights;
    return doc;
}

// `doc` with weight `index` replaced by a JSON number of the given value.
json with_weight(json doc, std::size_t index, double value)
{
    // The number stays a double in the document, so 1e39 reaches the loader unrounded. The index
    // must lie inside the list, since writing past its end would fill the gap with nulls.
    doc["weights"][index] = value;
    return doc;
}

TEST(Loader, RefusesWeightsThatAreNotFiniteFloats)
{
    // The largest float is 2^128 - 2^104 and the midpoint is 2^128 - 2^103. A double between them
    // still rounds down to the largest float and is accepted, so the rule concerns the rounded
    // value, not a plain comparison with the largest float.
    const double largest = std::numeric_limits<float>::max();
    const double midpoint = 0x1.ffffffp127; // halfway from the largest float to 2^128: rounds to infinity
    const json linear = linear_document();
    // Used alone and nested in other models, where the reported path must change with the nesting.
    const json bad_linear = with_weight(linear, 1, 1e39);
    struct Case {
        const char* name;
        json document;
        const char* message; // nullptr: loads
    };
    // The message gives the index within the faulty list and the path to its model, built up level
    // by level: a bad conditioning model in the third submodel is
    // submodels[2].model.condition_dsp. Six digits are printed, so the midpoint reads 3.40282e+38
    // just as the largest float would. Index 7 is the last of the small WaveNet's 8 weights.
    const Case cases[] = {
        {"the largest float", with_weight(linear, 0, -largest), nullptr},
        {"just below the midpoint", with_weight(linear, 1, std::nextafter(midpoint, 0.0)), nullptr},
        {"the midpoint", with_weight(linear, 1, midpoint),
         "Weight 1 of the model (3.40282e+38) is not a finite 32-bit float"},
        {"beyond the float range", bad_linear, "Weight 1 of the model (1e+39) is not a finite 32-bit float"},
        {"negative", with_weight(linear, 0, -1e39), "Weight 0 of the model (-1e+39) is not a finite 32-bit float"},
        {"beyond the double range", with_weight(linear, 0, HUGE_VAL),
         "Weight 0 of the model (inf) is not a finite 32-bit float"},
        {"a submodel", container_of({linear, bad_linear}),
         "Weight 1 of submodels[1].model (1e+39) is not a finite 32-bit float"},
        {"a conditioning model", small_wavenet(bad_linear),
         "Weight 1 of condition_dsp (1e+39) is not a finite 32-bit float"},
        {"a submodel's conditioning model", container_of({linear, linear, small_wavenet(bad_linear)}),
         "Weight 1 of submodels[2].model.condition_dsp (1e+39) is not a finite 32-bit float"},
        {"a slimmable WaveNet's conditioning model",
         small_wavenet(bad_linear, {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1}}}}}),
         "Weight 1 of condition_dsp (1e+39) is not a finite 32-bit float"},
        {"the WaveNet itself", with_weight(small_wavenet(linear), 7, -1e300),
         "Weight 7 of the model (-1e+300) is not a finite 32-bit float"},
        {"a container's own list, which no model reads", container_of({linear}, {1e39}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null message marks a document that has to load.
        if (c.message)
            expect_error<std::runtime_error>([&] { ryk::load_model_from_json(c.document); }, c.message);
        else
            EXPECT_NO_THROW(ryk::load_model_from_json(c.document));
    }

    // Direct callers hand floats over: the float itself is reported.
    for (const float value : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        // Here the weights are already floats, so a number beyond the range can only arrive as
        // infinity. The same check must therefore hold in build_model, without a JSON document to
        // read from.
        ryk::ModelData data;
        data.version = "0.5.0";
        data.architecture = "Linear";
        data.config = {{"receptive_field", 2}, {"bias", false}};
        data.weights = {0.5f, value};
        expect_error<std::runtime_error>([&] { ryk::build_model(data); }, std::string("Weight 1 of the model (") +
                                                                              (std::isnan(value) ? "nan" : "inf") +
                                                                              ") is not a finite 32-bit float");
    }
}

TEST(Loader, LoudnessWithinTwoHundredDecibels)
{
    struct Case {
        json loudness;
        const char* message; // nullptr: loads
    };
    // Both ends belong to the range, so -200 and 200 load while -200.0001 does not. Values such as
    // 1e308 are finite doubles and still refused. The message repeats the number with enough
    // digits to show why it failed.
    const Case cases[] = {
        {-200, nullptr},
        {200.0, nullptr},
        {-200.0001, "Model metadata 'loudness' (-200.0001) must be between -200 and 200 dB"},
        {-1000, "Model metadata 'loudness' (-1000) must be between -200 and 200 dB"},
        {1e308, "Model metadata 'loudness' (1e+308) must be between -200 and 200 dB"},
        {-1e308, "Model metadata 'loudness' (-1e+308) must be between -200 and 200 dB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loudness.dump());
        const json doc = with(linear_document(), "metadata", {{"loudness", c.loudness}});
        if (c.message)
            expect_error<std::runtime_error>([&] { ryk::load_model_from_json(doc); }, c.message);
        else
            EXPECT_EQ(ryk::load_model_from_json(doc)->get_loudness(), c.loudness.get<double>());
    }
}

// Once per description, wherever the load begins; render's sink still asks for the warning at
// both of the loader's checks, and a fault found between them shows only the first.
TEST(Loader, PartialVersionWarnsOncePerDescription)
{
    const json partial = with(linear_document(), "version", "0.7.1");
    // The version is checked before the weights are looked for, so this document still warns once
    // before it is refused.
    json no_weights = partial;
    no_weights.erase("weights");
    // Two descriptions are outdated here, the container and the model inside it, and each warns in
    // its own right.
    const json both_partial =
        with(ryk::test::model_document("SlimmableContainer",
                                       {{"submodels", {{{"max_value", 1.0}, {"model", partial}}}}}, {}),
             "version", "0.7.1");
    // The two counts are the lines expected from the same document with different sinks.
    struct Case {
        const char* name;
        json document;
        int once;          // warnings with any other sink
        int at_each_check; // with render's
    };
    // With two checks per description, one model gives 2 lines and the nested pair 2 * 2 = 4.
    // Missing weights stop the load before the second check, so both counts are 1.
    const Case cases[] = {
        {"one model", partial, 1, 2},
        {"a container and its submodel", both_partial, 2, 4},
        {"missing weights", no_weights, 1, 1},
    };
    const auto repeated = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += partial_warning;
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without weights throws std::runtime_error, which is swallowed because only the
        // printed lines matter here. An exception of another kind still fails the test.
        const auto load = [&](const ryk::LogSink& sink) {
            try {
                ryk::load_model_from_json(c.document, sink);
            } catch (const std::runtime_error&) {
            }
        };
        // An empty sink stands for the default one, which writes to stderr.
        EXPECT_EQ(capture_stderr([&] { load({}); }), repeated(c.once));
        EXPECT_EQ(capture_stderr([&] { load(ryk::WarningAtEachCheck{}); }), repeated(c.at_each_check));
    }
    // Building from parts skips the loader and its document, yet the version is still checked and
    // must warn once.
    ryk::ModelData data;
    data.version = "0.7.1";
    data.architecture = "Linear";
    data.config = {{"receptive_field", 1}, {"bias", false}};
    data.weights = {1.0f};
    EXPECT_EQ(capture_stderr([&] { ryk::build_model(data); }), partial_warning); // built from its parts
}

// The warning without its newline: a sink receives whole lines.
std::string partial_line()
{
    const std::string text = partial_warning;
    // Dropping one character is right only as long as partial_warning ends in a newline.
    return text.substr(0, text.size() - 1);
}

TEST(Loader, LogsToTheSinkOfItsLoad)
{
    // Only the nested model is outdated, so a single line proves that the sink given for the
    // container is handed on to its submodels.
    const json sub = with(linear_document(), "version", "0.7.1");
    const json container =
        ryk::test::model_document("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", sub}}}}}, {});
    std::vector<std::string> lines;
    // The sink writes into lines by reference, so lines has to outlive the load.
    const ryk::LogSink sink = [&](const std::string& line) { lines.push_back(line); };
    // Nothing may reach stderr: a sink given for a load takes the place of the default instead of
    // adding to it.
    EXPECT_EQ(capture_stderr([&] { ryk::load_model_from_json(container, sink); }), "");
    EXPECT_EQ(lines, std::vector<std::string>(1, partial_line())); // the nested model's
}

TEST(Loader, DefaultSinkCanBeReplacedAndRestored)
{
    const json document = with(linear_document(), "version", "0.7.1");
    std::vector<std::string> lines;
    // Called under the default's lock: loads on two threads need no lock of their own here.
    ryk::set_default_log_sink([&](const std::string& line) { lines.push_back(line); });
    // Run once on each of two threads, this gives 2 * 20 = 40 warnings.
    auto load_some = [&] {
        for (int i = 0; i < 20; ++i)
            ryk::load_model_from_json(document);
    };
    // The join comes before the capture ends and before lines is read, so no load is still logging
    // at either point.
    std::string err = capture_stderr([&] {
        std::thread other(load_some);
        load_some();
        other.join();
    });
    // An empty sink brings the built-in default back. This has to happen before lines goes out of
    // scope, because the installed sink refers to it, and before later tests rely on warnings
    // reaching stderr.
    ryk::set_default_log_sink({});
    EXPECT_EQ(err, "");
    // The lines are all equal, so the order in which the two threads logged does not matter.
    EXPECT_EQ(lines, std::vector<std::string>(40, partial_line()));
    err = capture_stderr([&] { ryk::load_model_from_json(document); });
    EXPECT_EQ(err, partial_warning);
}

TEST(Loader, ReadsFiles)
{
    // The newline at the end is part of the exception's text; model_file_failure removes it for
    // display.
    expect_error<std::runtime_error>([] { ryk::load_model(ryk::test::temp_path("absent.ryk")); },
                                     "Config file doesn't exist!\n");

    const std::string trailing = ryk::test::temp_path("trailing.ryk");
    ryk::test::write_text_file(trailing, linear_document().dump() + " this text is never read {");
    // Parsing stops at the end of the first complete document, so text after it is no error.
    EXPECT_NE(ryk::load_model(trailing), nullptr);

    const std::string broken = ryk::test::temp_path("broken.ryk");
    ryk::test::write_text_file(broken, "{\"version\": ");
    // Only the type is checked, as the wording is covered by FailuresNamedForTheirFile.
    EXPECT_THROW(ryk::load_model(broken), nlohmann::json::parse_error);

    // What render prints for a folder, read through the bounded reader as before it.
    const std::string folder = ryk::test::temp_path("folder.ryk");
    // A directory can be opened as a stream on Linux and fails only at the first read, which is
    // why the error is a stream failure and not the one for an absent file.
    std::filesystem::create_directories(folder);
    expect_error<std::ios_base::failure>([&] { ryk::read_model_document(folder); },
                                         "basic_filebuf::underflow error reading the file: Is a directory");
}

// A file of the limit's size loads; one byte more is refused from its size, before a byte is read
// (the files are sparse: zeros after a whole document, which the parser never reaches).
TEST(Loader, RefusesModelFilesAboveTheLimit)
{
    const std::string document = linear_document().dump();
    // The document is written first and the file enlarged afterwards, so the JSON stays at the
    // front and the added zeros take almost no disk space.
    const auto sparse = [&](const std::string& name, long long bytes) {
        const std::string path = ryk::test::temp_path(name);
        ryk::test::write_text_file(path, document);
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
        return path;
    };
    // The limit is 32 * 1024 * 1024 = 33554432 bytes, so the first refused size is 33554433.
    constexpr long long limit = ryk::limits::max_model_file_bytes;
    EXPECT_NE(ryk::load_model(sparse("at_limit.ryk", limit)), nullptr);
    expect_error<std::runtime_error>([&] { ryk::load_model(sparse("above_limit.ryk", limit + 1)); },
                                     "Model file is 33554433 bytes, more than the limit of 33554432");

    // A pipe has no size: it is cut off at the limit. Blanks are parsed without being kept.
    int ends[2];
    // An assertion that ends the test is needed, because everything below would use descriptors
    // that were never set.
    ASSERT_EQ(::pipe(ends), 0);
    // Writing needs its own thread: a pipe buffers far less than 32 MiB, so the writer blocks
    // until the reader on this thread takes the data.
    std::thread writer([&] { // one byte more than the limit, all of which the reader takes
        // One block of 1 MiB is sent again and again: 32 full blocks and then a single byte make
        // up limit + 1.
        const std::string blanks(1 << 20, ' ');
        for (long long left = limit + 1; left > 0;) {
            const ssize_t sent =
                ::write(ends[1], blanks.data(), static_cast<std::size_t>(std::min<long long>(left, blanks.size())));
            if (sent <= 0)
                break;
            // A write to a pipe may send less than was asked for, so the loop counts what was
            // really sent.
            left -= sent;
        }
        ::close(ends[1]);
    });
    // The path /dev/fd/N names the open read end, which lets a function that takes a file name
    // read from the pipe. The message cannot give a size, unlike the one for a regular file.
    expect_error<std::runtime_error>([&] { ryk::read_model_document("/dev/fd/" + std::to_string(ends[0])); },
                                     "Model file holds more than the limit of 33554432 bytes");
    ::close(ends[0]);
    // A std::thread that is destroyed while still joinable ends the program.
    writer.join();

    // Text in memory follows the rule for files: what comes after the first complete document is
    // ignored.
    const ryk::Document parsed = ryk::parse_model_text(document + " {");
    EXPECT_EQ(ryk::json_of(parsed), linear_document());
    // Its text reads back as the same document, and loads as the document does.
    EXPECT_EQ(ryk::json_of(ryk::parse_model_text(parsed.text())), linear_document());
    EXPECT_EQ(ryk::load_model(parsed)->weight_count(), ryk::load_model_from_json(linear_document())->weight_count());
    EXPECT_TRUE(ryk::Document().is_null());
    EXPECT_EQ(ryk::Document().text(), "null");
    // The limit applies to text as well, and since the size is known here, the message states it.
    expect_error<std::runtime_error>([&] { ryk::parse_model_text(std::string(limit + 1, ' ')); },
                                     "Model text is 33554433 bytes, more than the limit of 33554432");
}

TEST(Loader, FailuresNamedForTheirFile)
{
    const std::string broken = ryk::test::temp_path("not_json.ryk");
    ryk::test::write_text_file(broken, "{ not a model");
    // A plain try block is used because the caught exception itself is needed: model_file_failure
    // builds its line from the path and that object. For the text written above, the parser reads
    // the n as the start of null and stops at the o, the fourth character, hence column 4.
    try {
        ryk::read_model_document(broken);
        FAIL() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(ryk::model_file_failure(broken, e),
                  broken + ": not a model file (JSON expected): line 1, column 4: syntax error while parsing object "
                           "key - invalid literal; last read: '{ no'; expected string literal");
    }
    // For an exception that is not a parse error the line is just the path, a colon and the
    // message, with the trailing newline removed.
    EXPECT_EQ(ryk::model_file_failure("m.ryk", std::runtime_error("Config file doesn't exist!\n")),
              "m.ryk: Config file doesn't exist!");
}

TEST(Registry, RefusesDuplicatesAndUnknownNames)
{
    // The registry is one object shared by the whole process, so whatever a test added would
    // remain for the others. Both calls below fail and add nothing.
    auto& registry = ryk::ConfigParserRegistry::instance();
    expect_error<std::runtime_error>([&] { registry.register_parser("Linear", ryk::linear::parse_config); },
                                     "Config parser already registered for: Linear");
    // The refused second registration must leave the first one in place.
    EXPECT_TRUE(registry.has("Linear"));
    // The text is the one a model file with an unknown architecture gives, since the loader looks
    // names up here.
    expect_error<std::runtime_error>([&] { registry.parse_config("Nope", json::object(), 48000.0); },
                                     "No config parser registered for architecture: Nope");
}

TEST(Registry, HashIsFnv1a)
{
    EXPECT_EQ(ryk::Fnv1aHash{}(""), 14695981039346656037ull);
    // FNV-1a XORs each byte in before it multiplies by 1099511628211 modulo 2^64. Multiplying
    // first would be the older FNV-1 and give another value for this one-letter name, so the
    // constant pins down the order of the two steps.
    EXPECT_EQ(ryk::Fnv1aHash{}("a"), 0xaf63dc4c8601ec8cull);
}

} // namespace
