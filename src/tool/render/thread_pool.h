// A fixed set of worker threads taking tasks in submission order. A task's future carries its
// exception; destroying the pool finishes the queued tasks first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ryk::tool {

class ThreadPool {
  public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::future<void> submit(std::function<void()> task);
    int size() const { return static_cast<int>(workers.size()); }

  private:
    void work();

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
};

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
