/*
 * Registers the plot subcommand and hands back the runner for it.
 */
#include "tool/command.h"

namespace ryk::tool {

Runner add_plot_command(CLI::App& app)
{
    app.add_subcommand("plot", "Draws a model's transfer curve and harmonic spectrum");
    return [] { return 1; };
}

} // namespace ryk::tool
