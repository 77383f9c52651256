/*
 * Gives subcommands their shared command-line pieces and turns a path into a loaded model. The
 * options are bound to variables the caller owns, which the parse fills in; the runner then hands
 * them to load_model_file, which probes the file, loads it and last applies the size. A failed
 * probe or load is thrown, which info catches for each file and plot lets through to main.
 */
#include "tool/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <ryk/float_stream.h>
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
    // Opening a directory read-only succeeds, so its type has to be checked as well. The error is
    // saved before close(), which may change errno.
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
    command->add_option("MODEL", model_path, "The model file")->required();
    return command;
}

// `size` must outlive the parse, and stays empty when the option is not given.
void add_size_option(CLI::App* command, std::optional<double>& size)
{
    const CLI::Validator zero_to_one(
        [](std::string& text) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // Empty text needs its own test: strtod stops at once on the terminator and returns 0,
            // which would pass as a size. "0.5x" fails because `end` stops at the x.
            const bool valid = !text.empty() && *end == '\0' && value >= 0.0 && value <= 1.0; // NaN fails too
            return valid ? std::string() : "Value " + text + " is not a size from 0 to 1";
        },
        "SIZE");
    command->add_option("--size", size, "Size of a slimmable model or container, 0 (cheapest) to 1 (full)")
        ->check(zero_to_one);
}

std::unique_ptr<DSP> load_model_file(const std::string& path, const std::string& command,
                                     const std::optional<double>& size)
{
    check_readable(path);
    std::unique_ptr<DSP> model;
    try {
        model = load_model(path,
                           [&](const std::string& line) { error_line("ryk " + command + ": " + path + ": " + line); });
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(path, e));
    }
    // An absent size leaves the model as loaded, while an explicit one, even 1, requires a
    // slimmable model.
    if (size) {
        auto* slimmable = dynamic_cast<SlimmableModel*>(model.get());
        if (slimmable == nullptr)
            throw std::runtime_error(path + ": " + no_cheaper_forms);
        slimmable->set_slimmable_size(*size);
    }
    return model;
}

} // namespace ryk::tool
