// The render program: model file + mono input WAV -> processed mono 32-bit float WAV.
// All reports go to standard error; nothing is written to standard output.
#pragma once

#include <string>
#include <vector>

namespace ryk {

// args holds the program name first, as argv does. Returns the exit status (0 or 1); every error
// raised underneath is caught here, reported, and ends in status 1 without an output file.
int run_render(const std::vector<std::string>& args);

} // namespace ryk
