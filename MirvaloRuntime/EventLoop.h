#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirvalo {

// An io_context run by a small pool of threads: the tasks of the program and its socket
// I/O run here. The program uses one, EventLoop::shared(); tests make their own.
class EventLoop {
public:
    // `threads` 0 picks the default: the number of processors, at least 2 and at most 4.
    explicit EventLoop(unsigned threads = 0);
    ~EventLoop(); // stop()

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the threads ("mirvalo-io-N"); they run until stop(). Later calls do nothing.
    // False once the loop has been stopped.
    bool start();

    // Stops the loop: work not yet run is left undone and the threads are joined. Called
    // from one of the loop's own threads it only stops the loop; the joining is then left
    // to the destructor. Idempotent. A stopped loop does not start again.
    void stop();

    boost::asio::io_context& context() noexcept { return context_; }
    Executor executor() noexcept { return context_.get_executor(); }
    unsigned threadCount() const noexcept { return threadCount_; }

    // Runs `operation` as a task on a new strand of this loop and blocks the calling thread
    // until it ends; returns its value or rethrows its failure. For main() and tests; never
    // call it from the loop's own threads. Starts the loop when needed; throws
    // std::logic_error on a stopped loop.
    template <class T>
    T runToCompletion(Awaitable<T> operation)
    {
        if (!start()) {
            throw std::logic_error("EventLoop: el bucle ya está parado");
        }
        auto result = boost::asio::co_spawn(
            makeStrand(context_), detail::taskBody(std::move(operation)), boost::asio::use_future);
        if constexpr (std::is_void_v<T> || std::is_same_v<detail::SpawnResult<T>, T>) {
            return result.get();
        } else {
            return std::move(*result.get());
        }
    }

    // The process-wide loop, started on first use and stopped at exit.
    static EventLoop& shared();

private:
    bool isOwnThread() const;

    boost::asio::io_context context_;
    unsigned threadCount_;
    std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

} // namespace mirvalo
