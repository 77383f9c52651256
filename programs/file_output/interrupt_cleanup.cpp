#include "file_output/interrupt_cleanup.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

namespace ryk::file_output {

enum SlotState : int { FREE, FILLING, ARMED };

struct TemporarySlot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads slot states without locks");

namespace {

using Slot = TemporarySlot;

// render writes one file at a time, the tool one per job running side by side, and a job count may
// exceed the cores many times: slots come in blocks, a new block linked in front when every slot is
// taken. Blocks are never freed, so the handler may walk them at any moment, and come from mmap, not
// the heap: a creator must not wait for a lock that the thread running the handler may hold.
struct Block {
    Slot slots[64];
    Block* next = nullptr;
};
Block first_block;
std::atomic<Block*> blocks{&first_block};
static_assert(std::atomic<Block*>::is_always_lock_free, "the handler walks the blocks without locks");

// A temporary is created and then registered: a signal handled on another thread between the two
// would miss it. Creators count themselves in; the handler waits for them to finish, and a creator
// that comes after the handler began waits for the end (the counter and flag are sequentially
// consistent, so one of the two always sees the other).
std::atomic<int> creating{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handler reads the counter and flag without locks");

const int cleaned_up_on[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporaries_and_reraise(int signal_number)
{
    ending.store(true);
    while (creating.load() > 0)
        ; // a creator holds the signals back only for an open() and a copy
    for (Block* b = blocks.load(); b != nullptr; b = b->next)
        for (Slot& slot : b->slots)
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

Slot* take_free_slot()
{
    for (Block* b = blocks.load(); b != nullptr; b = b->next)
        for (Slot& slot : b->slots) {
            int expected = FREE;
            if (slot.state.compare_exchange_strong(expected, FILLING))
                return &slot;
        }
    return nullptr;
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

TemporarySlot* register_temporary(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX)
        return nullptr;
    Slot* slot = take_free_slot();
    if (slot == nullptr) {
        void* memory = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return nullptr;
        Block* fresh = new (memory) Block;
        fresh->slots[0].state.store(FILLING);
        fresh->next = blocks.load();
        while (!blocks.compare_exchange_weak(fresh->next, fresh))
            ;
        slot = &fresh->slots[0];
    }
    std::memcpy(slot->path, path, length + 1);
    slot->state.store(ARMED);
    return slot;
}

void unregister_temporary(TemporarySlot* slot)
{
    if (slot != nullptr)
        slot->state.store(FREE);
}

SignalsHeld::SignalsHeld()
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : cleaned_up_on)
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    creating.fetch_add(1);
    if (ending.load()) {
        // The handler is at work on another thread and the program is ending: create nothing more.
        creating.fetch_sub(1);
        for (;;)
            pause();
    }
}

SignalsHeld::~SignalsHeld()
{
    creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace ryk::file_output
