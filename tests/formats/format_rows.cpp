// The shared part of the format hosts' tests; the LV2 reference runs in the lilv host of the LV2 tests.
#include "format_rows.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "lv2_host.h"
#include "test_support.h"

namespace ryk::test {

// Holds the table of host runs and the checks that judge a host's recording against the LV2
// plug-in's. A test takes its rows from the table, makes one deterministic signal, plays it
// through its host and passes input and output to the row check, which renders the same input
// through LV2 and compares the two. Helpers build and read the saved-state text and supply the
// model files. Apart from the constant table, the functions share no state.
const std::vector<FormatRow>& format_rows()
{
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<FormatRow> rows = {
        // clang-format off
        // format  host           channels rate      plan          LV2's plan
        {"vst3", "juce",        2, 48000.0, {64},         {64}},
        {"vst3", "juce",        2, 48000.0, {16},         {16}},
        {"vst3", "juce",        2, 44100.0, {16},         {16}},
        {"vst3", "juce",        2, 48000.0, {37, 64, 5},  {64}},
        {"vst3", "juce",        1, 48000.0, {64},         {64}},
        {"clap", "ours",        2, 48000.0, {64},         {64}},
        {"clap", "ours",        2, 48000.0, {16},         {16}},
        {"clap", "ours",        2, 96000.0, {128, 7},     {64}},
        {"clap", "ours",        1, 44100.0, {16},         {16}},
        {"jack", "jackd_dummy", 2, 48000.0, {64},         {64}},
        // clang-format on
    };
    return rows;
}

std::vector<FormatRow> rows_of(const std::string& format)
{
    std::vector<FormatRow> rows;
    // `format` is a std::string, so this compares text, not pointers. An unknown format gives an
    // empty vector, on which front() must not be called.
    for (const FormatRow& row : format_rows())
        if (row.format == format)
            rows.push_back(row);
    return rows;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in FormatRow's namespace.
void PrintTo(const FormatRow& row, std::ostream* out)
{
    *out << row.format << " in " << row_name(row);
}

std::string row_name(const FormatRow& row)
{
    // The plan {37, 64, 5} at 48000 Hz gives "juce_2ch_48000Hz_37_64_5". The format and `lv2_plan`
    // are left out, so two rows of one format that differ only in `lv2_plan` would clash as test
    // names.
    std::string name = std::string(row.host) + "_" + std::to_string(row.channels) + "ch_" +
                       std::to_string(static_cast<int>(row.rate)) + "Hz";
    for (int block : row.plan)
        name += "_" + std::to_string(block);
    return name;
}

Channels test_signal(int channels, int frames, double rate)
{
    Channels signal(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    uint32_t noise = 12345;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) {
            // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. It
            // carries on from one channel to the next, giving each its own noise.
            noise = noise * 1664525u + 1013904223u;
            const double t = i / rate;
            // Channel 0 sounds at 110 Hz, channel 1 at 165 Hz; both decay to about 5% after one
            // second.
            const double pluck = std::exp(-3.0 * t) * std::sin(2.0 * M_PI * (110.0 + 55.0 * c) * t);
            signal[c][i] = static_cast<float>(0.4 * pluck + 0.01 * (noise / 4294967296.0 - 0.5));
        }
    return signal;
}

Channels lv2_output(const Channels& input, double rate, const std::string& model, const std::string& ir,
                    const std::vector<int>& plan, bool turn_knob)
{
    // Any channel count but one selects the stereo plug-in.
    Lv2Host host(input.size() == 1 ? mono_plugin_uri : stereo_plugin_uri, rate);
    if (turn_knob)
        host.set_control(row_knob_symbol, row_knob_value);
    host.set_model(model);
    if (!ir.empty())
        host.set_ir(ir);
    return host.process(input, plan);
}

void expect_row_output(const FormatRow& row, const Channels& input, const Channels& output,
                       std::optional<std::size_t> allocations, int settle_frames, bool turn_knob)
{
    Channels settled = input;
    // With 48000 settle frames and 4800 of input, the reference runs 52800 frames and then drops
    // the first 48000, so it lines up with `output` again.
    for (auto& channel : settled)
        channel.insert(channel.begin(), static_cast<std::size_t>(settle_frames), 0.0f);
    Channels reference = lv2_output(settled, row.rate, example_model(), example_ir(), row.lv2_plan, turn_knob);
    for (auto& channel : reference)
        channel.erase(channel.begin(), channel.begin() + settle_frames);
    // After silence of a length the host chose, the state may differ by rounding.
    if (row.plan == row.lv2_plan && settle_frames == 0) {
        EXPECT_TRUE(bit_equal(output, reference)) << relative_difference(output, reference);
    } else {
        EXPECT_LE(relative_difference(output, reference), 1e-6);
    }
    // Output equal to the input would give 0 here, so a plug-in that merely passes sound through
    // fails.
    EXPECT_GT(relative_difference(output, input), 0.01); // the model played
    if (allocations.has_value() && NoAllocationScope::available()) {
        EXPECT_EQ(*allocations, 0u);
    }
}

std::string dpf_state(const std::string& model, const std::string& ir)
{
    std::string state = "__dpf_state_begin__";
    // Appended as a char: the literal "\0" would count as an empty string and add nothing.
    state += '\0';
    for (const auto& [key, value] : {std::pair{"ir", ir}, std::pair{"model", model}}) {
        state += key;
        state += '\0';
        state += value;
        state += '\0';
    }
    state += "__dpf_state_end__";
    state += '\0';
    state += '\xfe';
    state += '\0';
    return state;
}

std::string dpf_state_value(const std::string& state, const std::string& key)
{
    // Strings separated by zeros: the state's keys and values alternate after its opening key.
    std::vector<std::string> words;
    for (std::size_t at = 0; at < state.size();) {
        const std::size_t end = state.find('\0', at);
        // An empty value still yields a word, which keeps keys and values in step.
        words.push_back(state.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // Stepping by two tests keys only, so a path that happens to equal a key is not mistaken for
    // one. The bound on `i + 1` covers a state cut off after a key.
    for (std::size_t i = 1; i + 1 < words.size() && words[i] != "__dpf_state_end__"; i += 2)
        if (words[i] == key)
            return words[i + 1];
    return {};
}

double relative_difference(const Channels& output, const Channels& reference)
{
    if (output.size() != reference.size())
        return std::numeric_limits<double>::infinity();
    double peak = 0.0;
    double worst = 0.0;
    for (std::size_t c = 0; c < reference.size(); ++c) {
        if (output[c].size() != reference[c].size())
            return std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < reference[c].size(); ++i) {
            peak = std::max(peak, std::fabs(static_cast<double>(reference[c][i])));
            const double difference = std::fabs(static_cast<double>(output[c][i]) - reference[c][i]);
            // std::max(worst, NaN) would return `worst` and hide the NaN, so it becomes infinity,
            // which later samples cannot lower.
            worst = std::isnan(difference) ? std::numeric_limits<double>::infinity() : std::max(worst, difference);
        }
    }
    // For a silent reference the absolute difference is returned, avoiding a division by zero.
    return peak > 0.0 ? worst / peak : worst;
}

bool bit_equal(const Channels& output, const Channels& reference)
{
    if (output.size() != reference.size())
        return false;
    for (std::size_t c = 0; c < reference.size(); ++c) {
        if (output[c].size() != reference[c].size())
            return false;
        // Float comparison would call 0.0f and -0.0f equal, and a NaN unequal to itself.
        for (std::size_t i = 0; i < reference[c].size(); ++i)
            if (bits_of(output[c][i]) != bits_of(reference[c][i]))
                return false;
    }
    return true;
}

std::string module_path(const char* variable, const char* built)
{
    const char* installed = std::getenv(variable);
    // A variable set to an empty string counts as unset.
    return installed != nullptr && installed[0] != '\0' ? installed : built;
}

std::string example_model()
{
    return RYK_SOURCE_DIR "/examples/example.ryk";
}

std::string example_ir()
{
    return RYK_SOURCE_DIR "/examples/example_cabinet.wav";
}

std::string bad_model()
{
    const std::string path = temp_path("not_a_model.ryk");
    // The JSON breaks off inside the weights array, so it cannot be parsed.
    write_text_file(path, "{\"architecture\": \"Linear\", \"weights\": [1, 2");
    return path;
}

} // namespace ryk::test
