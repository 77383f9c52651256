// A preloaded library that makes the disk fail under a program, for the output-safety tests. Only
// regular files on descriptors above 2 are affected (standard error stays intact):
//   RYK_FAIL_WRITE_AFTER=<n>  the first n bytes are written, later writes fail with ENOSPC
//   RYK_FAIL_SYNC=1           fsync and fdatasync fail with EIO
// Built without the sanitizers: it is loaded into programs built either way.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool is_target(int fd)
{
    struct stat st {};
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

long long write_budget()
{
    static const long long budget = [] {
        const char* text = std::getenv("RYK_FAIL_WRITE_AFTER");
        return text ? std::atoll(text) : -1;
    }();
    return budget;
}

long long bytes_written = 0;

bool sync_fails(int fd)
{
    if (std::getenv("RYK_FAIL_SYNC") == nullptr || !is_target(fd))
        return false;
    errno = EIO;
    return true;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (write_budget() >= 0 && is_target(fd)) {
        const long long left = write_budget() - bytes_written;
        if (left <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<long long>(size) > left)
            size = static_cast<size_t>(left);
    }
    const ssize_t written = real_write(fd, data, size);
    if (written > 0 && is_target(fd))
        bytes_written += written;
    return written;
}

int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real_fsync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
    return sync_fails(fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real_fdatasync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    return sync_fails(fd) ? -1 : real_fdatasync(fd);
}
}
