/*
 * Creates the io_contexts, runs each on its own named thread and takes them down in a fixed order.
 * start() and stop() share one mutex and two flags, and a stop is final: start() then returns
 * false. Destruction joins the threads first, then drops the work left on every loop before any
 * context is destroyed.
 */
#include "MirvaloRuntime/EventLoop.h"

#include "MirvaloRuntime/BlockingPool.h"

#include <algorithm>
#include <string>

#include <pthread.h>

namespace mirvalo {

namespace {

unsigned defaultLoopCount()
{
    // hardware_concurrency() may return 0 when the number is unknown; the clamp turns that into 1,
    // and 16 processors into 4.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

} // namespace

EventLoop::EventLoop(unsigned loops)
{
    const unsigned count = loops == 0 ? defaultLoopCount() : loops;
    loops_.reserve(count);
    for (unsigned index = 0; index < count; ++index) {
        loops_.push_back(std::make_unique<Loop>());
    }
}

EventLoop::~EventLoop()
{
    stop();
    // A blocking call still running resumes its caller on a loop's strand when it ends: it must end while
    // the loops' services are there to take (and drop) that resumption.
    BlockingPool::waitForSharedCalls();
    std::lock_guard lock(mutex_);
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) {
            loop->thread.join();
        }
    }
    for (auto& loop : loops_) {
        loop->context.shutdown();
    }
}

boost::asio::io_context& EventLoop::nextLoop() noexcept
{
    // With 3 loops, turns 0 to 4 give loops 0, 1, 2, 0, 1.
    const unsigned turn = turn_.fetch_add(1, std::memory_order_relaxed);
    return loops_[turn % loops_.size()]->context;
}

bool EventLoop::start()
{
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return false;
    }
    if (started_) {
        return true;
    }
    started_ = true;
    for (std::size_t index = 0; index < loops_.size(); ++index) {
        Loop& loop = *loops_[index];
        loop.thread = std::thread([&loop, index] {
            auto name = "mirvalo-io-" + std::to_string(index);
            // Linux takes at most 15 characters for a thread name and refuses a longer one, hence
            // the cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            loop.context.run();
        });
    }
    return true;
}

bool EventLoop::isOwnThread() const
{
    const auto self = std::this_thread::get_id();
    return std::any_of(
        loops_.begin(), loops_.end(), [self](const std::unique_ptr<Loop>& loop) { return loop->thread.get_id() == self; });
}

void EventLoop::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& loop : loops_) {
            loop->work.reset();
            loop->context.stop();
        }
        // A thread cannot join itself, so the threads stay in their loops for a later join.
        if (isOwnThread()) {
            return;
        }
        for (auto& loop : loops_) {
            if (loop->thread.joinable()) {
                // Moved out under the lock but joined after it, so a handler that is itself
                // calling start() or stop() can get the mutex and finish.
                threads.push_back(std::move(loop->thread));
            }
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

EventLoop& EventLoop::shared()
{
    static EventLoop loops;
    loops.start();
    return loops;
}

} // namespace mirvalo
