// The container of graded submodels: which submodel a size selects, what construction refuses,
// the order in which reset and size changes reach the submodels, and end-to-end processing.
// Linear submodels with one tap act as gains, so an output names the submodel that produced it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/container.h"
#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"

namespace ryk::container {
namespace {

using nlohmann::json;
using test::expect_error;
using test::model_document;

// Passed explicitly where a document must carry no rate, since gain_model() and
// container_document() default to 48000.
constexpr double no_rate = -1.0; // model_document leaves "sample_rate" out

// One tap and no bias make a single weight, so the output is the input times `gain`, with no
// dependence on earlier samples.
json gain_model(float gain, double sample_rate = 48000.0)
{
    return model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {gain}, sample_rate);
}

// `max_value` is a json rather than a double so that a test can also store a wrong type, such as
// the string "1".
json entry(json max_value, json model)
{
    return {{"max_value", std::move(max_value)}, {"model", std::move(model)}};
}

// Wrapping the vector in json() gives an array for any length, an empty one included. The elements
// go in as they are, so a test can place a bare number where an entry belongs.
json container_document(const std::vector<json>& submodels, double sample_rate = 48000.0)
{
    return model_document("SlimmableContainer", {{"submodels", json(submodels)}}, {}, sample_rate);
}

// Throws instead of returning null, so a document that loads as another type fails the test with a
// message rather than a null dereference.
ContainerModel& as_container(DSP& model)
{
    auto* container = dynamic_cast<ContainerModel*>(&model);
    if (container == nullptr)
        throw std::logic_error("not a container");
    return *container;
}

// The output for one sample of 1.0: the gain of whichever submodel ran.
double response(DSP& model)
{
    // One frame is enough to identify a one-tap submodel, and repeated calls give the same answer
    // because no past sample enters the result.
    const double in = 1.0;
    double out = 0.0;
    const double* inputs[] = {&in};
    double* outputs[] = {&out};
    model.process(inputs, outputs, 1);
    return out;
}

TEST(ContainerSelection, SizeSelectsFirstSubmodelWithGreaterMaxValue)
{
    // The gains are each submodel's index plus one, which lets the loop below derive the expected
    // output from the expected index.
    auto model = load_model_from_json(
        container_document({entry(0.3, gain_model(1)), entry(0.6, gain_model(2)), entry(1.0, gain_model(3))}));
    ContainerModel& container = as_container(*model);
    EXPECT_EQ(container.num_input_channels(), 1);
    EXPECT_EQ(container.num_output_channels(), 1);
    EXPECT_EQ(container.active_index, 2u) << "the largest submodel is active before any size is set";
    EXPECT_EQ(response(container), 3.0);

    // The comparison is strict: 0.3 is not below the first max_value of 0.3, so it moves on to
    // index 1, while 0.59 is still below 0.6 and stays there. At 1.0 and above no max_value is
    // greater and the last submodel is used. NaN compares false with everything and ends in the
    // same place.
    struct Case {
        double size;
        std::size_t index;
    };
    const Case cases[] = {
        {0.0, 0},
        {0.3, 1},
        {0.59, 1},
        {0.6, 2},
        {1.0, 2},
        {1.5, 2},
        {0.1, 0},
        {-0.5, 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), 2},
        {std::numeric_limits<double>::quiet_NaN(), 2}, // NaN keeps the full model
    };
    // All rows run on one container, so each size is applied on top of the previous choice; going
    // from 1.5 back to 0.1 shows that a large size does not stick.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        container.set_slimmable_size(c.size);
        EXPECT_EQ(container.active_index, c.index);
        // Exact equality holds because the input is 1.0 and small whole gains are represented
        // exactly in 32-bit floats.
        EXPECT_EQ(response(container), static_cast<double>(c.index + 1));
    }
}

// Names the exception type a row expects. The two JSON kinds do not derive from
// std::runtime_error, so RUNTIME cannot stand in for them.
enum class ErrorKind { NONE, RUNTIME, KEY, TYPE };

// `message` is unused when `kind` is NONE. It is a plain pointer, so whatever text it points to
// must outlive the table.
struct ConstructionCase {
    const char* name;
    json document;
    ErrorKind kind;
    const char* message;
};

TEST(ContainerConstruction, AcceptsAndRefuses)
{
    // Several rows keep this string's c_str(), so it has to stay alive and unmodified until the
    // loop has finished.
    const std::string bad_submodels = "SlimmableContainer: 'submodels' must be a non-empty array";
    json no_max_value = {{"model", gain_model(1)}};
    json no_model = {{"max_value", 1.0}};
    // One weight suffices for this two-output Linear: its row expects the container's complaint
    // about channels, not a weight count error from the submodel.
    json two_outputs =
        model_document("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}}, {1.0f}, 48000.0);
    json two_inputs =
        model_document("Linear", {{"receptive_field", 1}, {"bias", false}, {"in_channels", 2}}, {1.0f}, 48000.0);
    // Two taps without a bias need two weights, and one is given, so the failure arises while the
    // submodel loads and reaches the caller with its own text.
    json short_weights = model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {1.0f}, 48000.0);

    // Some rows also pin the order of checks. The equal pair 0.5, 0.5 breaks two rules, as it
    // isn't strictly ascending and ends below 1.0, and the ordering error must be the one
    // reported. Rates clash only when both are given and differ: a missing rate on either side is
    // accepted. A null config counts as lacking submodels, whereas an array config fails inside
    // the JSON library with a type error.
    const ConstructionCase cases[] = {
        {"single submodel at 1.0", container_document({entry(1.0, gain_model(1))}), ErrorKind::NONE, ""},
        {"submodel without rate", container_document({entry(1.0, gain_model(1, no_rate))}), ErrorKind::NONE, ""},
        {"container without rate", container_document({entry(1.0, gain_model(1, 44100))}, no_rate), ErrorKind::NONE,
         ""},
        {"equal max_values", container_document({entry(0.5, gain_model(1)), entry(0.5, gain_model(2))}),
         ErrorKind::RUNTIME, "ContainerModel: submodels must be sorted by ascending max_value"},
        {"descending max_values",
         container_document({entry(0.6, gain_model(1)), entry(0.3, gain_model(2)), entry(1.0, gain_model(3))}),
         ErrorKind::RUNTIME, "ContainerModel: submodels must be sorted by ascending max_value"},
        {"last below 1.0", container_document({entry(0.5, gain_model(1)), entry(0.9, gain_model(2))}),
         ErrorKind::RUNTIME, "ContainerModel: last submodel max_value must be >= 1.0"},
        {"rate mismatch", container_document({entry(1.0, gain_model(1, 44100))}, 48000), ErrorKind::RUNTIME,
         "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)"},
        {"fractional rate mismatch", container_document({entry(1.0, gain_model(1, 22050.5))}, 48000),
         ErrorKind::RUNTIME, "ContainerModel: submodel sample rate mismatch (expected 48000, got 22050.5)"},
        {"submodels object", model_document("SlimmableContainer", {{"submodels", json::object()}}, {}),
         ErrorKind::RUNTIME, bad_submodels.c_str()},
        {"submodels absent", model_document("SlimmableContainer", json::object(), {}), ErrorKind::RUNTIME,
         bad_submodels.c_str()},
        {"submodels empty", container_document({}), ErrorKind::RUNTIME, bad_submodels.c_str()},
        {"submodels number", model_document("SlimmableContainer", {{"submodels", 3}}, {}), ErrorKind::RUNTIME,
         bad_submodels.c_str()},
        {"config null", model_document("SlimmableContainer", nullptr, {}), ErrorKind::RUNTIME, bad_submodels.c_str()},
        {"config array", model_document("SlimmableContainer", json::array({1}), {}), ErrorKind::TYPE,
         "[json.exception.type_error.304] cannot use at() with array"},
        {"element without max_value", container_document({no_max_value}), ErrorKind::KEY,
         "[json.exception.out_of_range.403] key 'max_value' not found"},
        {"element without model", container_document({no_model}), ErrorKind::KEY,
         "[json.exception.out_of_range.403] key 'model' not found"},
        {"max_value a string", container_document({entry("1", gain_model(1))}), ErrorKind::TYPE,
         "[json.exception.type_error.302] type must be number, but is string"},
        {"element a number", container_document({1.0}), ErrorKind::TYPE,
         "[json.exception.type_error.304] cannot use at() with number"},
        {"submodel error passes through", container_document({entry(1.0, short_weights)}), ErrorKind::RUNTIME,
         "Params vector does not match expected size based on architecture parameters"},
        {"submodel with two outputs", container_document({entry(0.5, gain_model(1)), entry(1.0, two_outputs)}),
         ErrorKind::RUNTIME,
         "ContainerModel: submodel 1 has 1 input and 2 output channels; every submodel must have 1 input and 1 "
         "output channel"},
        {"submodel with two inputs", container_document({entry(1.0, two_inputs)}), ErrorKind::RUNTIME,
         "ContainerModel: submodel 0 has 2 input and 1 output channels; every submodel must have 1 input and 1 "
         "output channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = [&] { load_model_from_json(c.document); };
        // The expected exception type is a template argument, so the row's runtime `kind` has to
        // be mapped to it by hand.
        switch (c.kind) {
        case ErrorKind::NONE:
            EXPECT_NO_THROW(load());
            break;
        case ErrorKind::RUNTIME:
            expect_error<std::runtime_error>(load, c.message);
            break;
        case ErrorKind::KEY:
            expect_error<json::out_of_range>(load, c.message);
            break;
        case ErrorKind::TYPE:
            expect_error<json::type_error>(load, c.message);
            break;
        }
    }
}

// Logs every call that reaches it, with the arguments that matter here.
class RecordingDSP : public DSP {
  public:
    // Keeps a reference to `journal`, not a copy, so the vector must outlive this object. Several
    // recorders can share one journal, which preserves the order of calls between submodels.
    RecordingDSP(std::string label, std::vector<std::string>& journal, double sample_rate = 48000.0, int inputs = 1,
                 int outputs = 1)
        : DSP(inputs, outputs, sample_rate), name(std::move(label)), log(journal)
    {
    }
    // Logs before delegating, as the other overrides do, so that an entry precedes whatever the
    // base class calls in turn.
    void warm_up() override
    {
        log.push_back(name + " warm_up");
        DSP::warm_up();
    }
    // The base reset warms the model up through the virtual warm_up(), so one reset leaves two
    // entries: the reset, then the warm-up.
    void reset(double sample_rate, int largest_block) override
    {
        log.push_back(name + " reset " + test_number(sample_rate) + " " + std::to_string(largest_block));
        DSP::reset(sample_rate, largest_block);
    }
    void process(const double* const* inputs, double* const* outputs, int frames) override
    {
        log.push_back(name + " process " + std::to_string(frames));
        DSP::process(inputs, outputs, frames);
    }

    std::string name;
    std::vector<std::string>& log;

  private:
    // Cutting the rate to a whole number gives "48000", where std::to_string on a double would
    // give "48000.000000". Fractions are lost, so expected entries must use whole rates.
    static std::string test_number(double value) { return std::to_string(static_cast<long long>(value)); }
};

struct RecordedContainer {
    // Declared before `container` so that it is constructed first and destroyed last; the
    // recorders inside the container hold references to it.
    std::vector<std::string> log;
    // Both raw pointers are views into objects the container owns, valid for as long as it lives.
    RecordingDSP* small = nullptr;
    RecordingDSP* large = nullptr;
    std::unique_ptr<ContainerModel> container;

    explicit RecordedContainer(double sample_rate = 44100.0)
    {
        auto a = std::make_unique<RecordingDSP>("small", log, sample_rate);
        auto b = std::make_unique<RecordingDSP>("large", log, sample_rate);
        // The addresses must be taken before the moves below, after which `a` and `b` are null.
        small = a.get();
        large = b.get();
        std::vector<Submodel> graded;
        // Pushed one at a time because Submodel owns its model through a move-only pointer, and a
        // vector's initializer list would have to copy it.
        graded.push_back({0.5, std::move(a)});
        graded.push_back({1.0, std::move(b)});
        container = std::make_unique<ContainerModel>(std::move(graded), sample_rate);
    }
};

using Log = std::vector<std::string>;

// Each submodel is warmed twice. The container first warms both at their old settings, then resets
// them one by one, and each reset warms its model again.
TEST(ContainerLifecycle, ResetWarmsEverySubmodelThenResetsEach)
{
    RecordedContainer r;
    r.container->reset(48000, 64);
    EXPECT_EQ(r.log, (Log{"small warm_up", "large warm_up", "small reset 48000 64", "small warm_up",
                          "large reset 48000 64", "large warm_up"}));
    // The container must hold the rate and block size itself as well as pass them on, because a
    // later size change resets the chosen submodel with them.
    EXPECT_TRUE(r.container->has_external_sample_rate());
    EXPECT_EQ(r.container->external_sample_rate(), 48000.0);
    EXPECT_EQ(r.container->max_block_size(), 64);
    EXPECT_EQ(r.small->max_block_size(), 64);
    EXPECT_EQ(r.large->max_block_size(), 64);

    // A direct warm_up() reaches both submodels, the inactive one too, and resets neither.
    r.log.clear();
    r.container->warm_up();
    EXPECT_EQ(r.log, (Log{"small warm_up", "large warm_up"}));
}

TEST(ContainerLifecycle, SizeChangeResetsOnlyTheChosenSubmodelOnEveryCall)
{
    RecordedContainer r(44100.0);
    // Before any reset: the container's own expected rate and a block size of 0, which the
    // submodel's base warm-up then turns into 4096.
    r.container->set_slimmable_size(0.9);
    // The first warm-up belongs to the submodel's own reset and the second comes from the size
    // change. The small submodel gets no call at all, so its block size is still 0.
    EXPECT_EQ(r.log, (Log{"large reset 44100 0", "large warm_up", "large warm_up"}));
    EXPECT_EQ(r.large->max_block_size(), 4096);
    EXPECT_EQ(r.small->max_block_size(), 0);

    // Gives the container a known rate and block size, then clears the journal so that the next
    // expectation covers the size changes alone.
    r.container->reset(48000, 64);
    r.log.clear();
    // The same size twice, on purpose: the second call repeats the full reset and warm-up instead
    // of returning early because the choice is unchanged.
    r.container->set_slimmable_size(0.2);
    r.container->set_slimmable_size(0.2);
    EXPECT_EQ(r.log, (Log{"small reset 48000 64", "small warm_up", "small warm_up", "small reset 48000 64",
                          "small warm_up", "small warm_up"}));

    r.log.clear();
    double in[16] = {}, out[16] = {};
    const double* inputs[] = {in};
    double* outputs[] = {out};
    r.container->process(inputs, outputs, 16);
    // The choice made by the last size change persists into processing, and the large submodel
    // receives no audio.
    EXPECT_EQ(r.log, (Log{"small process 16"}));
}

TEST(ContainerLifecycle, DirectConstructionRefusesNoSubmodelsAndOtherChannelCounts)
{
    // Building the container directly bypasses the loader, which refuses an empty list earlier
    // with a message of its own; this reaches the constructor's check.
    expect_error<std::runtime_error>([] { ContainerModel(std::vector<Submodel>{}, 48000.0); },
                                     "ContainerModel: no submodels provided");
    // Declared ahead of `graded` so that it outlives the recorder, which keeps a reference to it.
    std::vector<std::string> log;
    std::vector<Submodel> graded;
    graded.push_back({1.0, std::make_unique<RecordingDSP>("stereo", log, 48000.0, 2, 2)});
    expect_error<std::runtime_error>(
        [&] { ContainerModel(std::move(graded), 48000.0); },
        "ContainerModel: submodel 0 has 2 input and 2 output channels; every submodel must have 1 input and 1 output "
        "channel");
}

TEST(ContainerNesting, NestedContainerLoadsAndIsSelected)
{
    // Three distinct gains, 1 and 2 inside and 5 outside, let one output value show both levels of
    // selection.
    const json inner = container_document({entry(0.5, gain_model(1)), entry(1.0, gain_model(2))});
    auto model = load_model_from_json(container_document({entry(0.5, inner), entry(1.0, gain_model(5))}));
    ContainerModel& outer = as_container(*model);
    outer.reset(48000, 64);
    EXPECT_EQ(response(outer), 5.0);

    // 0.25 lies below 0.5 at both levels, yet the outer container does not hand the size down: it
    // selects and resets the inner one, which still runs its gain of 2.
    outer.set_slimmable_size(0.25);
    EXPECT_EQ(outer.active_index, 0u);
    EXPECT_EQ(response(outer), 2.0) << "the inner container keeps its own (largest) choice";
    // Setting the inner container directly moves it to its gain of 1, and the outer one needs no
    // further call to use it.
    as_container(*outer.submodels[0].model).set_slimmable_size(0.25);
    EXPECT_EQ(response(outer), 1.0);
}

// Naive double-precision FIR: taps[i] multiplies x[n - i].
std::vector<double> reference_fir(const std::vector<float>& taps, const std::vector<double>& x)
{
    std::vector<double> y(x.size(), 0.0);
    // Samples before the start count as zero, hence the bound i <= n. With taps {2, 3} and x {1,
    // 10}, y[0] = 2 * 1 = 2 and y[1] = 2 * 10 + 3 * 1 = 23.
    for (std::size_t n = 0; n < x.size(); ++n)
        for (std::size_t i = 0; i < taps.size() && i <= n; ++i)
            y[n] += static_cast<double>(taps[i]) * x[n - i];
    return y;
}

TEST(ContainerProcessing, LoadedFromFileMatchesReferenceUnderEveryBlockSplit)
{
    // Different lengths and seeds give the two submodels different responses, so running the wrong
    // one would not match the reference.
    const std::vector<float> small_taps = test::random_weights(2, 11);
    const std::vector<float> large_taps = test::random_weights(5, 12);
    json small = model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, small_taps, 48000.0);
    // Leaves the rate out while the container states 48000, a mix that has to load without a
    // mismatch error.
    json large = model_document("Linear", {{"receptive_field", 5}, {"bias", false}}, large_taps, no_rate);
    // Loudness is set on the large submodel and, with another value, on the container, so the
    // checks below can tell whether either leaks into the other.
    large["metadata"] = {{"loudness", -10.0}};
    json document = container_document({entry(0.5, small), entry(1.0, large)});
    document["metadata"] = {{"loudness", -20.0}, {"input_level_dbu", 12.3}};
    const std::string path = test::temp_path("container.ryk");
    test::write_text_file(path, document.dump());

    auto model = load_model(path);
    ContainerModel& container = as_container(*model);
    EXPECT_EQ(container.expected_sample_rate(), 48000.0);
    ASSERT_TRUE(container.metadata().loudness);
    // The container reports its own -20, not the -10 of its active submodel.
    EXPECT_EQ(container.get_loudness(), -20.0);
    EXPECT_TRUE(container.metadata().input_level);
    // The f suffix matters: 12.3 has no exact binary form, and the double nearest to it differs
    // from the nearest float.
    EXPECT_EQ(container.metadata().input_level, 12.3f);
    ASSERT_TRUE(container.submodels[1].model->metadata().loudness);
    EXPECT_EQ(container.submodels[1].model->metadata().loudness, -10.0);
    // The small submodel's document has no metadata, and the container's values are not copied
    // down to it.
    EXPECT_FALSE(container.submodels[0].model->metadata().loudness);

    std::vector<double> x(300);
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = std::sin(0.05 * static_cast<double>(n)) + 0.25 * std::cos(0.31 * static_cast<double>(n));
    // `taps` points at the vectors above, which stay in place for the whole test.
    struct Pick {
        double size;
        const std::vector<float>* taps;
    };
    const Pick picks[] = {{1.0, &large_taps}, {0.0, &small_taps}};
    // Uneven blocks start at the largest: a Linear clears its history when a block outgrows it.
    const std::vector<std::vector<int>> patterns = {{64}, {1}, {64, 1, 7, 13, 33, 2, 64, 5}};
    for (const auto& pick : picks) {
        // Computed once per pick over the whole signal, without blocks, so every split is held to
        // the same answer.
        const std::vector<double> expected = reference_fir(*pick.taps, x);
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const std::vector<int>& pattern = patterns[p];
            SCOPED_TRACE(testing::Message() << "size " << pick.size << ", block pattern " << p);
            // A Linear keeps its history across reset, so each run starts from a fresh load.
            auto fresh = load_model(path);
            // The reset comes before the size because set_slimmable_size() passes the stored rate
            // and block size on; without it the submodel would be set up for the default of 4096
            // frames instead of 64.
            fresh->reset(48000, 64);
            as_container(*fresh).set_slimmable_size(pick.size);
            const std::vector<double> y = test::process_in_blocks(*fresh, x, pattern);
            for (std::size_t n = 0; n < x.size(); ++n)
                ASSERT_NEAR(y[n], expected[n], 1e-5) << "sample " << n; // 32-bit arithmetic inside
        }
    }
}

} // namespace
} // namespace ryk::container
