// Running a built program as a user would: a process of its own with standard input from /dev/null,
// standard output and error captured, default signal dispositions, and the status or the signal
// that ended it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ryk::test {

struct ProgramCall {
    std::string program;
    std::vector<std::string> args; // after the program name
    std::string cwd;               // empty: the test's own
    std::vector<std::string> env;  // NAME=value entries added to the test's environment
};

struct ProgramResult {
    int status = -1; // exit status; -1 when a signal ended the program
    int signal = 0;  // the signal that ended it, 0 otherwise
    std::string out;
    std::string err;
};

// A program started in the background; destroying it unwaited kills it.
class RunningProgram {
  public:
    explicit RunningProgram(const ProgramCall& call);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return child; }
    // True once the program has ended; wait() then reports how.
    bool ended();
    ProgramResult wait();

  private:
    pid_t child = -1;
    int raw_status = 0;
    bool reaped = false;
    std::string out_path;
    std::string err_path;
};

ProgramResult run_program(const ProgramCall& call);

} // namespace ryk::test
