// Temporary files that an interrupting signal must not leave behind. A signal handler may only make
// async-signal-safe calls, so each registered path lives in a fixed static slot, copied in before
// the slot is armed; the handler unlinks every armed path and ends the process by the same signal.
#pragma once

#include <signal.h>

namespace ryk::file_output {

// For a program's main, before any output is opened: SIGINT, SIGTERM and SIGHUP remove the registered
// temporaries and then end the program by that signal (a signal the program inherited as ignored stays
// ignored, as under nohup); SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE and is
// reported like any other failed write.
void install_signal_handlers();

// Returns the slot that holds `path`, or -1 when every slot is taken or the path does not fit; the file
// is then simply not removed by a signal.
int register_temporary(const char* path);
// Frees the slot (-1 is ignored). Call after the file was removed or renamed.
void unregister_temporary(int slot);

// Holds SIGINT, SIGTERM and SIGHUP back on this thread while it lives, so that a file created in its
// scope is registered before a signal can end the program; a signal that came meanwhile is handled
// when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous;
};

} // namespace ryk::file_output
