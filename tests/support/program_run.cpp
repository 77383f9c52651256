/*
 * Starts a program with fork and execve and gathers how it ended together with what it wrote. The
 * constructor forks and sends the child's two output streams to temporary files. ended() polls
 * without blocking and wait() blocks; both record the result in the same fields, so the child is
 * waited for successfully just once. wait() reads the files last, when an ended program has
 * nothing left to write.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "test_support.h"

extern char** environ;

namespace ryk::test {
namespace {

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

RunningProgram::RunningProgram(const ProgramCall& call) : out_path(temp_path("stdout")), err_path(temp_path("stderr"))
{
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> env_text(call.env);
    for (char** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e); // the first entry of a name wins, so the additions come first
    std::vector<char*> argv{const_cast<char*>(call.program.c_str())};
    for (const auto& a : call.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers refer to the strings in env_text, so they are taken only once that vector is
    // complete: a later push_back could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    child = fork();
    // The parent leaves here, and so does a failed fork with child at -1. In that case ended()
    // stays false and wait() returns the default status -1 and signal 0.
    if (child != 0)
        return;
    // An ignored signal stays ignored across execve, so the dispositions are reset in the child.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        signal(s, SIG_DFL);
    // The directory changes before execve, so a relative program path is resolved against cwd.
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0)
        _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    execve(call.program.c_str(), argv.data(), envp.data());
    _exit(127);
}

RunningProgram::~RunningProgram()
{
    if (child > 0 && !reaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

bool RunningProgram::ended()
{
    if (!reaped && child > 0 && waitpid(child, &raw_status, WNOHANG) == child)
        reaped = true;
    return reaped;
}

ProgramResult RunningProgram::wait()
{
    ProgramResult result;
    // A status already collected by ended() is kept: a second waitpid on the same child would
    // fail.
    if (!reaped && child > 0)
        reaped = waitpid(child, &raw_status, 0) == child;
    if (reaped) {
        if (WIFEXITED(raw_status))
            result.status = WEXITSTATUS(raw_status);
        if (WIFSIGNALED(raw_status))
            result.signal = WTERMSIG(raw_status);
    }
    // With the pid forgotten, the destructor cannot signal an unrelated process that has since
    // been given the same number.
    child = -1;
    result.out = read_all(out_path);
    result.err = read_all(err_path);
    return result;
}

ProgramResult run_program(const ProgramCall& call)
{
    return RunningProgram(call).wait();
}

} // namespace ryk::test
