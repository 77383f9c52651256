// `ryk-jack`: the plug-in as a JACK client. Our command line (GNU habits: --help and --version on
// standard output with status 0, usage errors on standard error with status 2) in front of the
// framework's JACK program, which it runs with the files it names.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include <ryk/version.h>

#include "startup.h"

// The framework's own main(), renamed when its JACK program is compiled.
int ryk_dpf_jack_main(int argc, char* argv[]);

int main(int argc, char* argv[])
{
    CLI::App app{"Plays a neural-network model of an amplifier or pedal as a JACK client, with ports "
                 "audio_in_1, audio_in_2, audio_out_1 and audio_out_2, unconnected. Runs until interrupted."};
    app.name("ryk-jack");
    app.set_version_flag("--version", std::string("ryk-jack ") + RYK_VERSION_STRING);
    ryk::dpf::StartupFiles& files = ryk::dpf::startup_files();
    app.add_option("--model", files.model, "The model file to play")->type_name("PATH");
    app.add_option("--ir", files.ir, "The cabinet impulse response to play")->type_name("PATH");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        std::fprintf(stderr, "ryk-jack: %s\nTry 'ryk-jack --help' for more information.\n", e.what());
        return 2;
    }
    for (const std::string* path : {&files.model, &files.ir}) {
        std::error_code error;
        if (!path->empty() && !std::filesystem::is_regular_file(*path, error)) {
            std::fprintf(stderr, "ryk-jack: No such file: %s\n", path->c_str());
            return 1;
        }
    }
    char* framework_arguments[] = {argv[0], nullptr};
    return ryk_dpf_jack_main(1, framework_arguments);
}
