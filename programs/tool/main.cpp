// `ryk`: the companion tool. GNU habits: --help on standard output with status 0, --version, a
// usage error as one line plus a pointer to --help with status 2, any other failure status 1.
#include <exception>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include <ryk/version.h>

#include "file_output/interrupt_cleanup.h"
#include "tool/command.h"
#include "tool/messages.h"

namespace {

constexpr int usage_status = 2;

std::string command_path(const CLI::App* app)
{
    std::string path = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent())
        path = parent->get_name() + " " + path;
    return path;
}

int usage_error(const CLI::App& app, const std::string& reason)
{
    const std::string path = command_path(&app);
    ryk::tool::error_line(path + ": " + reason);
    ryk::tool::error_line("Try '" + path + " --help' for more information.");
    return usage_status;
}

// The subcommand the user named, or the tool itself when none parsed.
const CLI::App& innermost(const CLI::App& app)
{
    for (const CLI::App* sub : app.get_subcommands())
        return innermost(*sub);
    return app;
}

std::string unknown_word(const CLI::App& app, const std::string& word)
{
    if (!word.empty() && word[0] == '-')
        return "unrecognized option '" + word + "'";
    return (app.get_parent() == nullptr ? "unknown command '" : "unexpected argument '") + word + "'";
}

} // namespace

int main(int argc, char** argv)
{
    ryk::file_output::install_signal_handlers();
    CLI::App app{"Runs neural-network models of amplifiers and pedals over audio files, describes them, "
                 "measures them and draws them.",
                 "ryk"};
    const std::string version = std::string("ryk ") + RYK_VERSION_STRING;
    app.set_version_flag("--version", version);
    app.require_subcommand(1);
    app.fallthrough(false);
    std::map<const CLI::App*, ryk::tool::Runner> runners;
    for (auto add : {ryk::tool::add_render_command, ryk::tool::add_info_command, ryk::tool::add_bench_command,
                     ryk::tool::add_plot_command}) {
        ryk::tool::Runner run = add(app);
        CLI::App* command = app.get_subcommands({}).back();
        command->set_version_flag("--version", version);
        runners[command] = std::move(run);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e); // --help or --version, on standard output
        const CLI::App& failed = innermost(app);
        // CLI11 checks what is required before what is unknown: an unknown word (a misspelt
        // subcommand or option) would otherwise be reported as a missing subcommand or option.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !failed.remaining().empty())
            return usage_error(failed, unknown_word(failed, failed.remaining().front()));
        return usage_error(failed, e.what());
    }

    const CLI::App& chosen = innermost(app);
    try {
        return runners.at(&chosen)();
    } catch (const ryk::tool::UsageError& e) {
        return usage_error(chosen, e.what());
    } catch (const std::exception& e) {
        ryk::tool::error_line(command_path(&chosen) + ": " + e.what());
        return 1;
    }
}
