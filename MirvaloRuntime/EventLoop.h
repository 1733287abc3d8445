#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirvalo {

// The event loops of a program: a few io_contexts, each run by exactly one thread
// ("mirvalo-io-N"), which are also the socket I/O loops. Whatever is made on a loop (a
// connection, a serial object, a task) stays on it for its life, so its work never changes
// threads: a request read from a socket, its handler and its answer run on one thread, and
// work one of them hands on to its own loop is queued without waking anything. Two objects
// on different loops reach each other through the kit (runOn, one-shots, streams), which
// crosses the threads for them; blocking work goes to BlockingPool, never onto a loop.
//
// executor() hands the loops out in turn, one per call: each new connection or serial
// object takes the next one. The program uses one set, EventLoop::shared(); tests make their
// own, with one loop when everything must share one thread.
class EventLoop {
public:
    // `loops` 0 picks the default: one per processor, at most 4.
    explicit EventLoop(unsigned loops = 0);
    ~EventLoop(); // stop()

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts one thread per loop; they run until stop(). Later calls do nothing. False once
    // the loops have been stopped.
    bool start();

    // Stops every loop: work not yet run is left undone and the threads are joined. Called
    // from one of the loops' own threads it only stops them; the joining is then left to the
    // destructor. Idempotent. Stopped loops do not start again.
    void stop();

    // The next loop in turn, for something that is to live on it: its executor, or its
    // io_context for an Asio object of its own.
    Executor executor() noexcept { return nextLoop().get_executor(); }
    boost::asio::io_context& context() noexcept { return nextLoop(); }

    // The number of loops, which is the number of threads.
    unsigned threadCount() const noexcept { return static_cast<unsigned>(loops_.size()); }

    // Runs `operation` as a task on a new strand of the first loop (taking no turn from the
    // objects) and blocks the calling thread until it ends; returns its value or rethrows its
    // failure. For main() and tests; never call it from the loops' own threads. Starts the
    // loops when needed; throws std::logic_error once they are stopped.
    template <class T>
    T runToCompletion(Awaitable<T> operation)
    {
        if (!start()) {
            throw std::logic_error("EventLoop: el bucle ya está parado");
        }
        auto result = boost::asio::co_spawn(
            makeStrand(loops_.front()->context), detail::taskBody(std::move(operation)), boost::asio::use_future);
        if constexpr (std::is_void_v<T> || std::is_same_v<detail::SpawnResult<T>, T>) {
            return result.get();
        } else {
            return std::move(*result.get());
        }
    }

    // The program's loops, started on first use and stopped at exit.
    static EventLoop& shared();

private:
    struct Loop {
        // Concurrency hint 1: Asio's path for a context run by one thread, where work queued
        // from that thread goes to a private queue, without a lock or a wake-up.
        Loop() : context(1), work(context.get_executor()) {}
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
    };

    boost::asio::io_context& nextLoop() noexcept;
    bool isOwnThread() const; // the lock is held

    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<unsigned> turn_{0};
    std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
};

} // namespace mirvalo
