/*
 * Runs queued tasks on a pool that grows with demand, and separately runs one body on a group of
 * threads released together. submit() queues a task and may add a worker; each worker loops in
 * work(), taking tasks under the pool's lock and running them outside it. Permits is a counting
 * semaphore that callers can use to limit work in flight.
 */
#include "tool/render/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ryk::tool {

unsigned available_cpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        return static_cast<unsigned>(CPU_COUNT(&mask));
    // Reached when the mask cannot be read; hardware_concurrency() may return 0, hence the floor
    // of one.
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(int threads) : ceiling(std::max(1, threads))
{
    // Holds the new worker at its own lock in work() until idle counts it.
    const std::lock_guard<std::mutex> hold(lock);
    try {
        workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("cannot start a thread: ") + e.code().message());
    }
    idle = 1;
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        // Set under the lock, so a worker about to sleep cannot miss the wake-up.
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers)
        t.join();
}

int ThreadPool::size()
{
    const std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(workers.size());
}

bool ThreadPool::start_worker()
{
    try {
        workers.emplace_back([this] { work(); });
        ++idle; // from its start: it will take a task without a thread of its own
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::future<void> ThreadPool::submit(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        const std::lock_guard<std::mutex> hold(lock);
        // With one idle worker, a first task starts no thread; a second queued before the first is
        // taken makes two against one and starts another.
        queue.push_back(std::move(packaged));
        // The workers who are waiting take the queue from its front: a new one only when it outgrows them.
        if (queue.size() > static_cast<std::size_t>(idle) && static_cast<int>(workers.size()) < ceiling &&
            !start_worker())
            ceiling = static_cast<int>(workers.size()); // the system's limit: no use trying each time
    }
    wake.notify_one();
    return done;
}

void ThreadPool::work()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [this] { return stopping || !queue.empty(); });
        // The wait ends with an empty queue only when stopping, so queued tasks are finished
        // before a worker leaves.
        if (queue.empty())
            return;
        std::packaged_task<void()> task = std::move(queue.front());
        queue.pop_front();
        --idle;
        hold.unlock();
        // An exception goes into the task's future, so the lock and the idle count are always
        // restored.
        task();
        hold.lock();
        ++idle;
    }
}

void run_on_threads(unsigned count, const std::function<void()>& body)
{
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    bool cancelled = false;
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::string failure;
    for (unsigned k = 0; k < count; ++k) {
        try {
            threads.emplace_back([&] {
                {
                    std::unique_lock<std::mutex> hold(gate_lock);
                    gate.wait(hold, [&] { return open; });
                    if (cancelled)
                        return;
                }
                // An exception leaving body would end the whole program, as it has no future to
                // carry it.
                body();
            });
        } catch (const std::system_error& e) {
            failure = "cannot start thread " + std::to_string(k + 1) + " of " + std::to_string(count) + ": " +
                      e.code().message();
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> hold(gate_lock);
        open = true;
        // Set together with open under one lock, so no thread can pass the gate without seeing the
        // cancellation.
        cancelled = !failure.empty();
    }
    gate.notify_all();
    // Joined before any throw: the threads use this function's locals, and destroying an unjoined
    // thread terminates the program.
    for (std::thread& t : threads)
        t.join();
    if (!failure.empty())
        throw std::runtime_error(failure);
}

bool Permits::try_take()
{
    const std::lock_guard<std::mutex> hold(lock);
    if (available == 0)
        return false;
    --available;
    return true;
}

void Permits::take()
{
    std::unique_lock<std::mutex> hold(lock);
    // The count is checked again on waking, since another caller may have taken the permit first.
    freed.wait(hold, [this] { return available > 0; });
    --available;
}

void Permits::give()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++available;
    }
    freed.notify_one();
}

} // namespace ryk::tool
