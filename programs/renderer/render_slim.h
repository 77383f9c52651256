// The companion program render-slim: renders like render, with a slimmable model set to a chosen
// size between 0 (cheapest) and 1 (full), and reports which form of the model was chosen.
#pragma once

#include <string>
#include <vector>

namespace ryk {

class DSP;

// args holds the program name first. Returns the exit status (0 or 1).
int run_render_slim(const std::vector<std::string>& args);
// Describes the form that `size` chose on a slimmable model (prepare_stream sets it).
std::string slimmable_size_report(const DSP& model, double size);

} // namespace ryk
