// A file that appears at its destination complete or not at all. The data goes to a temporary
// `.<name>.XXXXXX` beside the destination (after its symlinks are resolved), which commit() syncs and
// renames over it; an OutputFile destroyed uncommitted removes the temporary, so an existing file at
// the destination is untouched. A destination that is not a regular file (a FIFO, a character device,
// a socket, /dev/stdout on a pipe) is written directly.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ryk::file_output {

struct TemporarySlot;

// A failed open, write or sync; what() is the whole line to report, "Error: " included.
class OutputFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
  public:
    // Creates the temporary (mode 0666 & ~umask, or the mode of the file it will replace) or opens the
    // destination for direct writing. Throws "Error: Failed to open output file <destination>" when
    // that fails or the destination exists and is not writable.
    explicit OutputFile(const std::string& destination);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The open descriptor, for writers of their own (libsndfile's sf_open_fd without closing it);
    // valid until commit() or destruction. Such a writer reports its failures with fail_write().
    int descriptor() const { return fd; }
    const std::string& destination() const { return destination_path; }
    bool writes_directly() const { return direct; }

    // Writes all of `size` bytes or throws "Error: Failed to write output file <destination>: <reason>".
    void write(const void* data, std::size_t size);
    // Syncs the data and renames the temporary over the destination (a direct destination is only
    // closed). Throws "Error: Failed to sync output file <destination>: <reason>" or the write message.
    void commit();
    [[noreturn]] void fail_write(int error_number) const;

  private:
    std::string destination_path;
    std::string target;    // the destination with its symlinks resolved
    std::string temporary; // empty when writing directly
    int fd = -1;
    TemporarySlot* cleanup_slot = nullptr;
    bool direct = false;
    bool committed = false;
};

} // namespace ryk::file_output
