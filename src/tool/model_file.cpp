/*
 * Adds subcommands that take a model path and loads the model they name. Loading first opens the
 * path itself, so that the system's reason is reported, and only then calls the loader, whose
 * exceptions are rethrown as model_file_failure's text.
 */
#include "tool/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <ryk/load.h>

#include "tool/messages.h"

namespace ryk::tool {
namespace {

// The loader cannot tell a missing file from an unreadable one or a folder: ask the system first.
void check_readable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(file_error(path, errno));
    struct stat info {};
    // errno is saved before close() can overwrite it. Opening a folder read-only succeeds, so the
    // mode is tested too and gives EISDIR.
    const int error_number = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    ::close(fd);
    if (error_number != 0)
        throw std::runtime_error(file_error(path, error_number));
}

} // namespace

CLI::App* add_model_command(CLI::App& app, const std::string& name, const std::string& description,
                            std::string& model_path)
{
    CLI::App* command = app.add_subcommand(name, description);
    // CLI11 keeps a reference to model_path, so the string must outlive parsing.
    command->add_option("MODEL", model_path, "The model file")->required();
    return command;
}

std::unique_ptr<DSP> load_model_file(const std::string& path, const std::string& command)
{
    check_readable(path);
    try {
        return load_model(path,
                          [&](const std::string& line) { error_line("ryk " + command + ": " + path + ": " + line); });
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(path, e));
    }
}

} // namespace ryk::tool
