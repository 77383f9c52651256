// Threads for a batch: a pool of workers taking tasks in submission order, grown on demand up to its
// ceiling so that it never holds more threads than tasks; a group started as a whole or not at all.
// A task's future carries its exception; destroying the pool finishes the queued tasks first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ryk::tool {

// The threads this process may run on: the CPUs of its affinity mask, as nproc counts them.
unsigned available_cpus();

class ThreadPool {
  public:
    // Starts one worker (throws "cannot start a thread: <reason>" when it cannot) and at most
    // `threads` in all: another starts when a task finds every worker busy. A worker that cannot
    // start then leaves the work to those that did.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::future<void> submit(std::function<void()> task);
    // The workers started so far.
    int size();

  private:
    void work();
    bool start_worker(); // with `lock` held

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> queue;
    bool stopping = false;
    int ceiling;
    int idle = 0; // workers not running a task, those still starting among them
    std::vector<std::thread> workers;
};

// Runs `body` on `count` threads at once and returns when all have returned. The threads start
// behind a gate: if one cannot, none runs `body`, and this throws "cannot start thread K of N: <reason>".
void run_on_threads(unsigned count, const std::function<void()>& body);

// A count of permits, for bounding how much work is held in memory at once.
class Permits {
  public:
    explicit Permits(int count) : available(count) {}
    bool try_take();
    void take();
    void give();

  private:
    std::mutex lock;
    std::condition_variable freed;
    int available;
};

} // namespace ryk::tool
