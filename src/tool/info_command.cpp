/*
 * Registers the info subcommand and returns a runner yielding status 1.
 */
#include "tool/command.h"

namespace ryk::tool {

Runner add_info_command(CLI::App& app)
{
    app.add_subcommand("info", "Describes a model file");
    return [] { return 1; };
}

} // namespace ryk::tool
