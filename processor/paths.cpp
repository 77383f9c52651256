/*
 * Judges a path by its file type alone and never opens it; an empty answer means a regular file.
 */
#include "paths.h"

#include <filesystem>
#include <system_error>

namespace ryk::processor {

std::string unusable_file_path(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(path, error).type();
    switch (type) {
    case std::filesystem::file_type::regular:
        return "";
    case std::filesystem::file_type::directory:
        return "a directory, not a regular file";
    case std::filesystem::file_type::fifo:
        return "a FIFO, not a regular file";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
        return "a device, not a regular file";
    case std::filesystem::file_type::socket:
        return "a socket, not a regular file";
    default:
        // A missing path lands here too: status() reports it through `error` instead of throwing,
        // so the text is the system's own.
        return error ? error.message() : "not a regular file";
    }
}

} // namespace ryk::processor
