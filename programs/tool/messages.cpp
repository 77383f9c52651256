/*
 * Sends finished text to standard output or standard error through one loop over write(). The
 * newline is appended before the call, so it travels with its line under the lock that both
 * streams share.
 */
#include "tool/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ryk::tool {
namespace {

std::mutex output_lock;

void write_whole(int fd, const std::string& text)
{
    const std::lock_guard<std::mutex> hold(output_lock);
    const char* p = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text; the loop then goes on from the first byte left. An
    // interrupted call is repeated.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to report it
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void print_line(const std::string& line)
{
    write_whole(STDOUT_FILENO, line + "\n");
}

void error_line(const std::string& line)
{
    write_whole(STDERR_FILENO, line + "\n");
}

void write_raw_error(const std::string& text)
{
    write_whole(STDERR_FILENO, text);
}

std::string file_error(const std::string& file, int error_number)
{
    return file + ": " + std::strerror(error_number);
}

} // namespace ryk::tool
