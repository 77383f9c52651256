// The subcommands that take one model file: their common command line, and loading the file. Every
// failure to load is one line that starts with the path: the system's reason when the file cannot
// be read at all, the loader's own message otherwise.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include <ryk/dsp.h>

namespace ryk::tool {

// A subcommand `name` with --version and a required positional MODEL stored in `model_path`.
CLI::App* add_model_command(CLI::App& app, const std::string& name, const std::string& description,
                            std::string& model_path);

// The loaded model; its warnings go to standard error as whole lines, "ryk COMMAND: PATH: WARNING".
std::unique_ptr<DSP> load_model_file(const std::string& path, const std::string& command);

} // namespace ryk::tool
