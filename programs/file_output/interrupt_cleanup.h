// Temporary files that an interrupting signal must not leave behind, however many are open. A signal
// handler may only make async-signal-safe calls, so each registered path lives in a slot that is never
// freed, copied in before the slot is armed; the handler unlinks every armed path and ends the process
// by the same signal.
#pragma once

#include <signal.h>

namespace ryk::file_output {

// For a program's main, before any output is opened: SIGINT, SIGTERM and SIGHUP remove the registered
// temporaries and then end the program by that signal (a signal the program inherited as ignored stays
// ignored, as under nohup); SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE and is
// reported like any other failed write.
void install_signal_handlers();

struct TemporarySlot;

// Returns the slot that holds `path`, or nullptr when the path does not fit or no memory is left for
// more slots; the file is then simply not removed by a signal. Call within a SignalsHeld.
TemporarySlot* register_temporary(const char* path);
// Frees the slot (nullptr is ignored). Call after the file was removed or renamed.
void unregister_temporary(TemporarySlot* slot);

// Holds SIGINT, SIGTERM and SIGHUP back on this thread while it lives, so that a file created in its
// scope is registered before a signal can end the program; a signal that came meanwhile is handled
// when it ends, and a handler at work on another thread waits for the scope to end. Within it, only
// creating and registering: no allocation, no locks.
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
