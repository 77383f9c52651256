/*
 * Runs queued tasks on worker threads and hands out counted permits. submit() queues a task and
 * wakes one worker; work() takes tasks from the front until the pool is stopping and the queue is
 * empty. Permits::take() blocks until give() has returned a permit, while try_take() fails at
 * once.
 */
#include "tool/render/thread_pool.h"

namespace ryk::tool {

ThreadPool::ThreadPool(int threads)
{
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers)
        t.join();
}

std::future<void> ThreadPool::submit(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        const std::lock_guard<std::mutex> hold(lock);
        queue.push_back(std::move(packaged));
    }
    wake.notify_one();
    return done;
}

void ThreadPool::work()
{
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [this] { return stopping || !queue.empty(); });
            // Tests the queue rather than the stopping flag, so tasks queued before shutdown still
            // run.
            if (queue.empty())
                return;
            task = std::move(queue.front());
            queue.pop_front();
        }
        // Runs with the lock released, so other workers can fetch tasks meanwhile and a task may
        // itself submit.
        task();
    }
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
