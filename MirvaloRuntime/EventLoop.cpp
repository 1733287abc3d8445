#include "MirvaloRuntime/EventLoop.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <string>

#include <pthread.h>

namespace mirvalo {

namespace {

unsigned defaultThreadCount()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

} // namespace

EventLoop::EventLoop(unsigned threads)
    : context_(static_cast<int>(threads == 0 ? defaultThreadCount() : threads)),
      threadCount_(threads == 0 ? defaultThreadCount() : threads)
{
}

EventLoop::~EventLoop()
{
    stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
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
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        context_.get_executor());
    threads_.reserve(threadCount_);
    for (unsigned index = 0; index < threadCount_; ++index) {
        threads_.emplace_back([this, index] {
            auto name = "mirvalo-io-" + std::to_string(index);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            context_.run();
        });
    }
    return true;
}

bool EventLoop::isOwnThread() const
{
    auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

void EventLoop::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        work_.reset();
        context_.stop();
        if (isOwnThread()) {
            return;
        }
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

EventLoop& EventLoop::shared()
{
    static EventLoop loop;
    loop.start();
    return loop;
}

} // namespace mirvalo
