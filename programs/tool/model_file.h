// The subcommands that take one model file: their common command line, and loading the file. Every
// failure to load is one line that starts with the path: the system's reason when the file cannot
// be read at all, the loader's own message otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include <ryk/dsp.h>

namespace ryk::tool {

// A subcommand `name` with --version and a required positional MODEL stored in `model_path`.
CLI::App* add_model_command(CLI::App& app, const std::string& name, const std::string& description,
                            std::string& model_path);

// --size S on `command`: the size of a slimmable model or container, 0 (cheapest) to 1 (full).
void add_size_option(CLI::App* command, std::optional<double>& size);

// The loaded model; its warnings go to standard error as whole lines, "ryk COMMAND: PATH: WARNING".
// With a size, at that size; "PATH: this model has no cheaper forms (it is not slimmable)" otherwise.
std::unique_ptr<DSP> load_model_file(const std::string& path, const std::string& command,
                                     const std::optional<double>& size = std::nullopt);

} // namespace ryk::tool
