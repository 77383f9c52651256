// The VST3 bundle in a host built on JUCE's plug-in hosting, as JUCE-based DAWs load it: the
// parameters matched by name against the processor's table (the framework puts its own first), the
// model and impulse response set through the component state, the output against the LV2
// plug-in's, allocations counted across processBlock, state saved and restored, a bad model.
#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "format_rows.h"
#include "parameters.h"
#include "test_support.h"

namespace ryk::test {
namespace {

// Owns one hosted instance for the length of a test. The constructor leaves it prepared and past
// its first block, so a test can set the state, turn a parameter, run audio through process() and
// then read status() or saved(). Each test builds its own, so nothing carries over between them
// except through a state passed on by hand.
struct Vst3Plugin {
    std::unique_ptr<juce::AudioPluginInstance> instance;
    double rate;
    int channels;

    explicit Vst3Plugin(double sample_rate, int channel_count = 2, int max_block = 512)
        : rate(sample_rate), channels(channel_count)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        // A count of 1 picks the mono bundle and any other the second one; process() has room for
        // two channels at most.
        const juce::String bundle = channels == 1 ? module_path("RYK_TEST_VST3_MONO_BUNDLE", RYK_VST3_MONO_BUNDLE)
                                                  : module_path("RYK_TEST_VST3_BUNDLE", RYK_VST3_BUNDLE);
        format.findAllTypesForFile(types, bundle);
        // An exception leaving a test body is reported by googletest as a failure with its
        // message, so a bundle without a plug-in names its path. It also guards types[0] below.
        if (types.isEmpty())
            throw std::runtime_error("no plug-in in " + bundle.toStdString());
        juce::String error;
        instance = format.createInstanceFromDescription(*types[0], rate, max_block, error);
        if (instance == nullptr)
            throw std::runtime_error(error.toStdString());
        // The layout and rate are fixed before prepareToPlay. Inputs and outputs get the same
        // count because process() works in place on one buffer.
        instance->setPlayConfigDetails(channels, channels, rate, max_block);
        // max_block is the promise made to the plug-in: no entry of a later plan may be longer.
        instance->prepareToPlay(rate, max_block);
        // JUCE's host grows its own channel lists in its first block: an empty one does it. (The
        // framework drops parameter changes that come with an empty block: none are pending yet.)
        juce::AudioBuffer<float> empty(channels, 0);
        juce::MidiBuffer midi;
        instance->processBlock(empty, midi);
    }
    // Pairs with prepareToPlay and has to run before the unique_ptr destroys the instance.
    ~Vst3Plugin()
    {
        if (instance != nullptr)
            instance->releaseResources();
    }

    // Returns the first parameter with exactly this name, still owned by the instance, or null
    // when there is none, so callers check before use.
    juce::AudioProcessorParameter* parameter(const std::string& name) const
    {
        for (auto* p : instance->getParameters())
            if (p->getName(256).toStdString() == name)
                return p;
        return nullptr;
    }

    // The component state, as a JUCE host stores it, with the framework's state text inside.
    void set_component_state(const std::string& text)
    {
        juce::XmlElement state("VST3PluginState");
        // MemoryBlock's base64 is JUCE's own form with the byte count in front, not the standard
        // one, so component_text() decodes it with the same class.
        juce::MemoryBlock bytes(text.data(), text.size());
        state.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
        juce::MemoryBlock binary;
        juce::AudioProcessor::copyXmlToBinary(state, binary);
        instance->setStateInformation(binary.getData(), static_cast<int>(binary.getSize()));
    }
    juce::MemoryBlock saved() const
    {
        juce::MemoryBlock binary;
        instance->getStateInformation(binary);
        return binary;
    }
    // The reverse of set_component_state(). Returns an empty string when the data is not JUCE's
    // binary XML, has no IComponent child or does not decode.
    static std::string component_text(const juce::MemoryBlock& binary)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary(binary.getData(), static_cast<int>(binary.getSize()));
        juce::MemoryBlock bytes;
        if (xml == nullptr || xml->getChildByName("IComponent") == nullptr ||
            !bytes.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText()))
            return {};
        return std::string(static_cast<const char*>(bytes.getData()), bytes.getSize());
    }

    // Runs `input` in blocks cycling through `plan`; `allocations` gets the heap allocations seen
    // inside processBlock.
    Channels process(const Channels& input, const std::vector<int>& plan, std::size_t* allocations = nullptr)
    {
        // The first channel sets the length, so there must be one and the others must be at least
        // as long.
        const int frames = static_cast<int>(input[0].size());
        Channels output(input.size(), std::vector<float>(static_cast<std::size_t>(frames)));
        juce::MidiBuffer midi;
        std::size_t counted = 0;
        for (int at = 0, k = 0; at < frames; ++k) {
            // The last block is cut to what is left: 300 frames with a plan of {100, 28} run as
            // 100, 28, 100, 28 and 44. The plan must not be empty, as k is taken modulo its size.
            const int n = std::min(plan[static_cast<std::size_t>(k) % plan.size()], frames - at);
            float* pointers[2] = {};
            for (std::size_t c = 0; c < output.size(); ++c) {
                // processBlock overwrites its input, so the block is first copied into the output
                // and processed there. The buffer below only refers to that memory, and nothing
                // needs copying back.
                std::copy_n(input[c].data() + at, n, output[c].data() + at);
                pointers[c] = output[c].data() + at;
            }
            juce::AudioBuffer<float> buffer(pointers, static_cast<int>(output.size()), n);
            {
                // Opened after the copies and the buffer's set-up and closed right after the call,
                // so the test's own work is not counted.
                const NoAllocationScope scope;
                instance->processBlock(buffer, midi);
                counted += scope.count();
            }
            at += n;
        }
        if (allocations != nullptr)
            *allocations = counted;
        return output;
    }

    // The status as a host shows it: output parameters reach the edit controller (JUCE hands them
    // over on its message thread, or when it reads the state), which names the value.
    std::string status() const
    {
        // Called for its effect, with the result dropped: no message loop runs in this program, so
        // reading the state is what brings the output parameters to the controller.
        saved();
        struct Visitor : juce::ExtensionsVisitor {
            Steinberg::Vst::IComponent* component = nullptr;
            void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
        } visitor;
        instance->getExtensions(visitor);
        // Asking the component for the controller works when one object implements both. Success
        // adds a reference, which the release() at the end gives back.
        Steinberg::Vst::IEditController* controller = nullptr;
        if (visitor.component == nullptr ||
            visitor.component->queryInterface(Steinberg::Vst::IEditController::iid,
                                              reinterpret_cast<void**>(&controller)) != Steinberg::kResultOk)
            return "(no edit controller)";
        std::string text = "(no status parameter)";
        for (Steinberg::int32 i = 0; i < controller->getParameterCount(); ++i) {
            Steinberg::Vst::ParameterInfo info{};
            controller->getParameterInfo(i, info);
            if (juce::String(juce::CharPointer_UTF16(
                    reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(info.title))) != "Status")
                continue;
            // A failed expectation here is recorded against the running test, and the text is
            // still returned.
            EXPECT_NE(info.flags & Steinberg::Vst::ParameterInfo::kIsReadOnly, 0);
            Steinberg::Vst::String128 shown{};
            // The plug-in itself turns the normalized value into text, so the tests compare the
            // words a user would see.
            controller->getParamStringByValue(info.id, controller->getParamNormalized(info.id), shown);
            text =
                juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(shown)))
                    .toStdString();
        }
        controller->release();
        return text;
    }
};

constexpr int signal_frames = 4800;

class Vst3Row : public ::testing::TestWithParam<FormatRow> {};

TEST_P(Vst3Row, PlaysTheModelAndCabinetAsTheLv2PluginDoesWithoutAllocating)
{
    const FormatRow& row = GetParam();
    const Channels input = test_signal(row.channels, signal_frames, row.rate);
    Vst3Plugin plugin(row.rate, row.channels);
    plugin.set_component_state(dpf_state(example_model(), example_ir()));
    auto* knob = plugin.parameter(row_knob);
    ASSERT_NE(knob, nullptr);
    const processor::ParameterInfo& bass = processor::info(processor::Parameter::bass);
    // Hosts see parameters as 0 to 1, so the plain value is mapped over the table's range: in a
    // range of -10 to 10, a value of 5 would become 15 / 20 = 0.75.
    knob->setValueNotifyingHost((row_knob_value - bass.minimum) / (bass.maximum - bass.minimum));
    // Starts away from zero so that a count never written cannot pass for no allocations.
    std::size_t allocations = 99;
    const Channels output = plugin.process(input, row.plan, &allocations);
    expect_row_output(row, input, output, allocations);
    EXPECT_EQ(plugin.status(), "Loaded");
}

// googletest needs unique test names of letters, digits and underscores, which row_name has to
// supply.
INSTANTIATE_TEST_SUITE_P(Formats, Vst3Row, ::testing::ValuesIn(rows_of("vst3")),
                         [](const auto& test) { return row_name(test.param); });

TEST(Vst3, ShowsEveryParameterOfTheTableWithItsRangeDefaultAndUnit)
{
    Vst3Plugin plugin(48000.0);
    for (const processor::ParameterInfo& info : processor::parameters) {
        auto* p = plugin.parameter(info.name);
        // Fatal, unlike the checks after it, because p is dereferenced next.
        ASSERT_NE(p, nullptr) << info.name;
        const float span = info.maximum - info.minimum;
        EXPECT_NEAR(p->getDefaultValue(), (info.fallback - info.minimum) / span, 1e-6) << info.name;
        // Nothing has touched this instance, so each value must still be at its default.
        EXPECT_NEAR(p->getValue(), p->getDefaultValue(), 1e-6) << info.name;
        const std::string unit = p->getLabel().toStdString();
        const char* expected = info.unit == processor::Unit::db    ? "dB"
                               : info.unit == processor::Unit::dbu ? "dBu"
                               : info.unit == processor::Unit::ms  ? "ms"
                                                                   : "";
        EXPECT_EQ(unit, expected) << info.name;
    }
    for (const processor::MeterInfo& meter : processor::meters)
        EXPECT_NE(plugin.parameter(meter.name), nullptr) << meter.name;
    EXPECT_EQ(plugin.status(), "No model");
}

TEST(Vst3, SavesThePathsAndARestoredInstancePlaysAlike)
{
    const Channels input = test_signal(2, 2048, 48000.0);
    Vst3Plugin first(48000.0);
    first.set_component_state(dpf_state(example_model(), example_ir()));
    // The same plan is used for both instances, so the bit-exact comparison does not depend on how
    // blocks are split.
    const Channels played = first.process(input, {64});
    const juce::MemoryBlock saved = first.saved();
    const std::string text = Vst3Plugin::component_text(saved);
    EXPECT_EQ(dpf_state_value(text, "model"), example_model());
    EXPECT_EQ(dpf_state_value(text, "ir"), example_ir());

    Vst3Plugin second(48000.0);
    // Passes on the whole saved block rather than its text, so the host's wrapping is covered by
    // the round trip too.
    second.instance->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_TRUE(bit_equal(second.process(input, {64}), played));
    EXPECT_EQ(Vst3Plugin::component_text(second.saved()), text);
}

TEST(Vst3, ABadModelIsReportedAndTheInputPassesThrough)
{
    const Channels input = test_signal(2, 1024, 48000.0);
    Vst3Plugin plugin(48000.0);
    // Only the state call is captured, so the message must appear while the state is being set,
    // before any audio runs.
    const std::string log = capture_stderr([&] { plugin.set_component_state(dpf_state(bad_model(), "")); });
    EXPECT_NE(log.find("Failed to load model"), std::string::npos) << log;
    // Bit equality also rules out any delay or gain on the way through.
    EXPECT_TRUE(bit_equal(plugin.process(input, {64}), input));
    EXPECT_EQ(plugin.status(), "Failed");
    // The path that failed to load is not kept in the saved state.
    EXPECT_EQ(dpf_state_value(Vst3Plugin::component_text(plugin.saved()), "model"), "");
}

} // namespace
} // namespace ryk::test

int main(int argc, char** argv)
{
    // The message thread that VST3 hosting asks for, with no display.
    juce::MessageManager::getInstance();
    ::testing::InitGoogleTest(&argc, argv);
    // The result is held back so that JUCE is torn down before main returns.
    const int status = RUN_ALL_TESTS();
    // Objects registered for deletion at shutdown go first, while the message manager still
    // exists.
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
    return status;
}
