#include "MirvaloRuntime/BlockingPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <string>
#include <thread>

#include <pthread.h>

namespace mirvalo {

struct BlockingPool::Threads {
    explicit Threads(unsigned count) : pool(count) {}
    boost::asio::thread_pool pool;
};

namespace {

unsigned defaultThreadCount()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

} // namespace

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
    boost::asio::post(threads_->pool, [job = std::move(job)] {
        // A thread names itself the first time it takes a call.
        thread_local bool named = false;
        if (!named) {
            named = true;
            pthread_setname_np(pthread_self(), "mirvalo-block");
        }
        job();
    });
}

BlockingPool& BlockingPool::shared()
{
    // Never destroyed: a call still running at exit must not find its pool gone.
    static auto* pool = new BlockingPool();
    return *pool;
}

} // namespace mirvalo
