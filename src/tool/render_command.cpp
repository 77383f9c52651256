/*
 * Registers the `render` subcommand and hands back a runner that returns 1.
 */
#include "tool/command.h"

namespace ryk::tool {

Runner add_render_command(CLI::App& app)
{
    app.add_subcommand("render", "Renders audio files through models");
    return [] { return 1; };
}

} // namespace ryk::tool
