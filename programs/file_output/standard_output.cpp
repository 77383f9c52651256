#include "file_output/standard_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ryk::file_output {
namespace {

std::string file_error(const std::string& file, int error_number)
{
    return file + ": " + std::strerror(error_number);
}

} // namespace

int open_unlinked_temporary()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
    const int unnamed = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (unnamed >= 0)
        return unnamed;
#endif
    // A file system without unnamed files: a name, removed at once.
    std::string name = folder + "/ryk-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(file_error(folder, errno));
    ::unlink(name.c_str());
    return fd;
}

bool copy_all(int from, int to, std::uint64_t most, const std::string& path)
{
    std::uint64_t total = 0;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error(file_error(path, errno));
        if (got == 0)
            return true;
        if ((total += static_cast<std::uint64_t>(got)) > most)
            return false;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                throw std::runtime_error(file_error(path, put < 0 ? errno : ENOSPC));
            done += put;
        }
    }
}

StandardOutput::StandardOutput()
{
    // One opened for appending (">>") cannot be written in place: every write lands at its end, the
    // header's rewrite too, and where it "began" is offset 0. It is spooled like a pipe and appended whole.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const bool appends = flags >= 0 && (flags & O_APPEND) != 0;
    start = appends ? -1 : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    struct stat st {};
    regular = start >= 0 && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    if (start < 0)
        spool = open_unlinked_temporary();
}

StandardOutput::~StandardOutput()
{
    if (spool >= 0)
        ::close(spool);
    if (regular && !committed && ::ftruncate(STDOUT_FILENO, start) != 0) {
        // nothing more to do: the failure is reported already
    }
}

int StandardOutput::descriptor() const
{
    return spool >= 0 ? spool : STDOUT_FILENO;
}

void StandardOutput::commit()
{
    committed = true;
    if (spool < 0)
        return;
    ::lseek(spool, 0, SEEK_SET);
    copy_all(spool, STDOUT_FILENO, UINT64_MAX, "-");
}

} // namespace ryk::file_output
