// The render program: model file + mono input WAV -> processed mono 32-bit float WAV.
// All reports go to standard error; nothing is written to standard output. The output is opened
// before the first block and appears whole, with finite samples, or not at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ryk {

class DSP;

struct RenderJob {
    std::string model_path;
    std::string input_path;
    std::string output_path;
    std::optional<double> size; // set by prepare_stream, which refuses a model without sizes
    // Runs after prepare_stream, before the output is opened; may throw.
    std::function<void(DSP&)> prepared;
};

// One render, every step reported on standard error. Returns 0 when the output was written in
// full and 1 after a reported failure; errors raised underneath propagate to the caller.
int render_file(const RenderJob& job);
// Calls fn and turns an escaping error into its message on standard error and status 1.
int report_failures(const std::function<int()>& fn);

// args holds the program name first, as argv does. Returns the exit status (0 or 1); every error
// raised underneath is caught here, reported, and ends in status 1 without an output file.
int run_render(const std::vector<std::string>& args);

} // namespace ryk
