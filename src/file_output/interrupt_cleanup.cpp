#include "file_output/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace ryk::file_output {
namespace {

enum SlotState : int { FREE, FILLING, ARMED };

struct Slot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads slot states without locks");

// render writes one file at a time, but the tool writes one per job running side by side, and a
// job count may exceed the cores. Untouched slots cost address space only, never memory; files past
// the last slot are still written, just not cleaned up on a signal.
Slot slots[256];

const int cleaned_up_on[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporaries_and_reraise(int signal_number)
{
    for (Slot& slot : slots)
        if (slot.state.load() == ARMED)
            unlink(slot.path);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    raise(signal_number);
}

} // namespace

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int s : cleaned_up_on)
        sigaddset(&action.sa_mask, s); // one handler at a time
    for (int s : cleaned_up_on) {
        struct sigaction previous {};
        sigaction(s, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

int register_temporary(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX)
        return -1;
    for (int i = 0; i < static_cast<int>(sizeof slots / sizeof slots[0]); ++i) {
        int expected = FREE;
        if (!slots[i].state.compare_exchange_strong(expected, FILLING))
            continue;
        std::memcpy(slots[i].path, path, length + 1);
        slots[i].state.store(ARMED);
        return i;
    }
    return -1;
}

void unregister_temporary(int slot)
{
    if (slot >= 0)
        slots[slot].state.store(FREE);
}

SignalsHeld::SignalsHeld()
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : cleaned_up_on)
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
}

SignalsHeld::~SignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace ryk::file_output
