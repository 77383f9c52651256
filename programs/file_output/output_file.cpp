#include "file_output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "file_output/interrupt_cleanup.h"

namespace ryk::file_output {
namespace {

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks at the last component, as open() would, so that the rename replaces the file the
// link points to and the link stays. Directory components need no resolving: the temporary lives in
// the same directory however it is spelled. Returns false for a loop.
bool resolve_symlinks(const std::string& path, std::string& resolved)
{
    resolved = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(resolved.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        char link[PATH_MAX];
        const ssize_t length = readlink(resolved.c_str(), link, sizeof link);
        if (length <= 0 || length == static_cast<ssize_t>(sizeof link))
            return false;
        const std::string to(link, static_cast<std::size_t>(length));
        resolved = to[0] == '/' ? to : directory_of(resolved) + "/" + to;
    }
    return false;
}

// Six letters or digits, different in every call and every process.
std::string random_suffix()
{
    static std::atomic<std::uint64_t> counter{0}; // threads may create files at once
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull; // splitmix64 finaliser
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        c = letters[x % 62];
        x /= 62;
    }
    return suffix;
}

// Some file systems cannot sync a directory; the data itself is synced by then, so this is best effort
// and never turns a file that is already in place into a failure.
void sync_directory(const std::string& directory)
{
    const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}

} // namespace

OutputFile::OutputFile(const std::string& destination) : destination_path(destination)
{
    const OutputFileError open_error("Error: Failed to open output file " + destination);
    struct stat st {};
    const bool exists = stat(destination.c_str(), &st) == 0;
    struct stat resolved {};
    if (!resolve_symlinks(destination, target) && !exists)
        throw open_error;
    // Not a regular file, or a link that names none (such as /proc/self/fd/1 of a pipe or a deleted
    // file): the destination itself is written.
    if (exists && (!S_ISREG(st.st_mode) || stat(target.c_str(), &resolved) != 0 || resolved.st_ino != st.st_ino ||
                   resolved.st_dev != st.st_dev)) {
        fd = open(destination.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            throw open_error;
        direct = true;
        return;
    }
    // Replacing needs only the directory's permission; an existing file that may not be written is
    // still refused, as opening it would have been.
    if (exists && access(target.c_str(), W_OK) != 0)
        throw open_error;
    // A name at the limit still leaves room for the dot and the suffix.
    const std::string name = name_of(target).substr(0, NAME_MAX - 8);
    const std::string directory = directory_of(target);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory + "/." + name + "." + random_suffix();
        const SignalsHeld held; // no signal between creating the temporary and registering it
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); // the umask applies
        if (fd >= 0)
            cleanup_slot = register_temporary(temporary.c_str());
        else if (errno != EEXIST)
            break;
    }
    if (fd < 0) {
        temporary.clear();
        throw open_error;
    }
    if (exists)
        fchmod(fd, st.st_mode & 0777);
}

OutputFile::~OutputFile()
{
    if (fd >= 0)
        close(fd);
    if (!committed && !temporary.empty())
        unlink(temporary.c_str());
    unregister_temporary(cleanup_slot);
}

void OutputFile::fail_write(int error_number) const
{
    throw OutputFileError("Error: Failed to write output file " + destination_path + ": " +
                          std::strerror(error_number));
}

void OutputFile::write(const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail_write(written == 0 ? ENOSPC : errno);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void OutputFile::commit()
{
    if (!direct && fsync(fd) != 0)
        throw OutputFileError("Error: Failed to sync output file " + destination_path + ": " + std::strerror(errno));
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0 && errno != EINTR)
        fail_write(errno);
    if (direct) {
        committed = true;
        return;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0)
        fail_write(errno);
    committed = true;
    unregister_temporary(cleanup_slot);
    cleanup_slot = nullptr;
    sync_directory(directory_of(target));
}

} // namespace ryk::file_output
