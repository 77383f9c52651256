// Standard output as a file's destination, and the unnamed temporary that carries data needing
// seeks on its way from or to a pipe. Like OutputFile, the destination holds the whole file or, after
// a failure, nothing of it: a regular file is cut back to where it began.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ryk::file_output {

// An unnamed file in $TMPDIR (or /tmp), for data that needs seeking on its way from or to a pipe;
// it is gone once closed, however the program ends. Throws "<folder>: <reason>".
int open_unlinked_temporary();
// Copies what is left of `from` to `to`; returns false, having stopped, once more than `most` bytes
// came. Throws "<path>: <reason>" when reading or writing fails.
bool copy_all(int from, int to, std::uint64_t most, const std::string& path);

// Most formats need to seek back to complete their header, which a pipe cannot: the file is then
// spooled to an unnamed temporary and copied out whole by commit(), and so is a file opened for
// appending. A regular file is written in place, and cut back to where it began if the output is
// destroyed uncommitted.
class StandardOutput {
  public:
    StandardOutput();
    ~StandardOutput();
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // Where the file's bytes go.
    int descriptor() const;
    void commit();

  private:
    int spool = -1;
    off_t start = -1;
    bool regular = false;
    bool committed = false;
};

} // namespace ryk::file_output
