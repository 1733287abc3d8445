/*
 * Runs jobs on a fixed set of threads and counts them, so that callers can wait until none is
 * left. The count rises before a job is queued and falls after it returns, under one mutex, and
 * reaching zero wakes the waiters.
 */
#include "MirvaloRuntime/BlockingPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace mirvalo {

struct BlockingPool::Threads {
    explicit Threads(unsigned count) : pool(count) {}
    boost::asio::thread_pool pool;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t calls = 0; // queued or running
};

namespace {

unsigned defaultThreadCount()
{
    // hardware_concurrency() may return 0 when unknown, which becomes 2; 16 processors give 8.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

} // namespace

// Relies on threadCount_ being declared before threads_, since members are initialised in that
// order.
BlockingPool::BlockingPool(unsigned threads)
    : threadCount_(threads == 0 ? defaultThreadCount() : threads), threads_(std::make_unique<Threads>(threadCount_))
{
}

BlockingPool::~BlockingPool()
{
    threads_->pool.join();
}

void BlockingPool::post(std::function<void()> job)
{
    {
        // Counting after queuing would let a quick job lower the count from 0 and wrap it.
        std::lock_guard lock(threads_->mutex);
        ++threads_->calls;
    }
    boost::asio::post(threads_->pool, [job = std::move(job), threads = threads_.get()] {
        // A thread names itself the first time it takes a call.
        thread_local bool named = false;
        if (!named) {
            named = true;
            pthread_setname_np(pthread_self(), "mirvalo-block");
        }
        job();
        std::lock_guard lock(threads->mutex);
        if (--threads->calls == 0) threads->ended.notify_all();
    });
}

void BlockingPool::waitForCalls()
{
    std::unique_lock lock(threads_->mutex);
    threads_->ended.wait(lock, [this] { return threads_->calls == 0; });
}

namespace {

std::atomic<BlockingPool*> sharedPool{nullptr};

} // namespace

BlockingPool& BlockingPool::shared()
{
    // Never destroyed: a call still running at exit must not find its pool gone.
    static auto* pool = [] {
        auto* made = new BlockingPool();
        sharedPool.store(made);
        return made;
    }();
    return *pool;
}

void BlockingPool::waitForSharedCalls()
{
    // Reads the pointer instead of calling shared(), which would create the pool.
    if (BlockingPool* pool = sharedPool.load()) pool->waitForCalls();
}

} // namespace mirvalo
