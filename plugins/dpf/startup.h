// The files the standalone's command line names, loaded when the plug-in is made. Plug-in hosts
// never set them: they stay empty there, and the state holds the files.
#pragma once

#include <string>

namespace ryk::dpf {

struct StartupFiles {
    std::string model;
    std::string ir;
};
StartupFiles& startup_files();

} // namespace ryk::dpf
