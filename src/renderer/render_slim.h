// The companion program render-slim: renders like render, with a slimmable model set to a chosen
// size between 0 (cheapest) and 1 (full), and reports which form of the model was chosen.
#pragma once

#include <string>
#include <vector>

namespace ryk {

class DSP;

// args holds the program name first. Returns the exit status (0 or 1).
int run_render_slim(const std::vector<std::string>& args);
// Sets the size on a slimmable model and describes the chosen form; throws for other models.
std::string apply_slimmable_size(DSP& model, double size);

} // namespace ryk
