// What every format's host test shares: the test signal, the LV2 plug-in's output for it (the
// reference every format must match), the framework's state text with the model and impulse
// response paths, and the comparison. Equal block plans must give equal bits; other plans may
// differ by rounding only, within 1e-6 of the peak.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ryk::test {

using Channels = std::vector<std::vector<float>>;

// One row of the table every format host runs: the format, the host that loads it, its channels,
// the host's rate and its block plan (block sizes, cycled). `lv2_plan` is the plan the LV2
// reference runs: equal plans must match bit for bit.
struct FormatRow {
    const char* format;
    const char* host;
    int channels;
    double rate;
    std::vector<int> plan;
    std::vector<int> lv2_plan;
};
const std::vector<FormatRow>& format_rows();
// The rows of one format, for a parameterised test.
std::vector<FormatRow> rows_of(const std::string& format);
std::string row_name(const FormatRow& row);
void PrintTo(const FormatRow& row, std::ostream* out);

// `frames` frames of a deterministic guitar-like signal on `channels` channels, differing per channel.
Channels test_signal(int channels, int frames, double rate);

// The knob every row turns through its format's parameters, by name, and its value.
inline constexpr const char* row_knob = "Bass";
inline constexpr const char* row_knob_symbol = "bass";
inline constexpr float row_knob_value = 6.0f;

// The LV2 plug-in's output (mono or stereo, as `input`) for `input` at `rate`, with `model` and (unless empty) `ir` set
// by patch:Set and the row's knob turned before the first block, processed in blocks cycling
// through `plan`.
Channels lv2_output(const Channels& input, double rate, const std::string& model, const std::string& ir,
                    const std::vector<int>& plan, bool turn_knob = true);

// The checks of a row's output: the LV2 plug-in's (bit for bit for equal plans, else within 1e-6
// of the peak), the model heard, and no allocation where they can be counted (`allocations`
// empty: they cannot). A host that ran the plug-in on silence before the input gives
// `settle_frames`, which the reference runs first; one that cannot turn the knob says so.
void expect_row_output(const FormatRow& row, const Channels& input, const Channels& output,
                       std::optional<std::size_t> allocations, int settle_frames = 0, bool turn_knob = true);

// The framework's saved state (as VST3 and CLAP carry it) holding the model and the impulse response.
std::string dpf_state(const std::string& model, const std::string& ir);
// The value of `key` in such a state, "" when absent.
std::string dpf_state_value(const std::string& state, const std::string& key);

// The largest difference between two outputs, divided by the reference's peak; 0 means bit for bit
// (apart from the sign of zeros). Outputs of different shapes give infinity.
double relative_difference(const Channels& output, const Channels& reference);
bool bit_equal(const Channels& output, const Channels& reference);

// The plug-in or program under test: the build tree's, or the installed one that the environment
// variable `variable` names.
std::string module_path(const char* variable, const char* built);

// The example model and impulse response shipped with the sources, and a file that is no model.
std::string example_model();
std::string example_ir();
std::string bad_model();

} // namespace ryk::test
