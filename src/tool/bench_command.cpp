/*
 * Registers the bench subcommand and returns a runner yielding status 1.
 */
#include "tool/command.h"

namespace ryk::tool {

Runner add_bench_command(CLI::App& app)
{
    app.add_subcommand("bench", "Measures how fast a model runs on this machine");
    return [] { return 1; };
}

} // namespace ryk::tool
