// The subcommands of the `ryk` tool. Each registers its options on its own CLI11 subcommand and
// returns the function that runs it once the command line has parsed; that function returns the
// exit status (0 every job succeeded, 1 some failed) and throws UsageError for a usage error
// found after parsing (status 2).
#pragma once

#include <functional>
#include <stdexcept>

#include <CLI/CLI.hpp>

namespace ryk::tool {

using Runner = std::function<int()>;

// A command line that parsed but asks for something impossible (two jobs to one output, ...).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Runner add_render_command(CLI::App& app);
Runner add_info_command(CLI::App& app);
Runner add_bench_command(CLI::App& app);
Runner add_plot_command(CLI::App& app);

} // namespace ryk::tool
