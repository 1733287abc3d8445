#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirvalo {

namespace detail {

// The outcome of EventLoop::runToCompletion, handed from the loop to the waiting thread. The
// loop keeps nothing of it once handed over, so a failure is released by the thread that
// receives it.
template <class T>
class Completion {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    void finish(std::exception_ptr error, std::optional<Value> value)
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        value_ = std::move(value);
        done_ = true;
        ready_.notify_one(); // under the lock: the waiting thread may drop this at once after
    }

    T take()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_; });
        if (error_) {
            std::rethrow_exception(error_);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value_);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;
    std::exception_ptr error_;
    std::optional<Value> value_;
};

template <class T>
Awaitable<void> completeInto(Awaitable<T> operation, Completion<T>& completion)
{
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        error = std::current_exception();
    }
    completion.finish(std::move(error), std::move(value));
}

} // namespace detail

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
        detail::Completion<T> completion;
        boost::asio::co_spawn(makeStrand(loops_.front()->context),
            detail::completeInto(std::move(operation), completion), boost::asio::detached);
        return completion.take();
    }

    // The program's loops, started on first use and stopped at exit.
    static EventLoop& shared();

private:
    // An io_context whose work can be dropped before it is destroyed: work left on one loop may
    // hold an object of another loop (a waiting task holds a serial object whose strand lives
    // elsewhere), so every loop drops its work before any loop's services go.
    class Context : public boost::asio::io_context {
    public:
        using io_context::io_context;
        using io_context::shutdown;
    };

    struct Loop {
        // Concurrency hint 1: Asio's path for a context run by one thread, where work queued
        // from that thread goes to a private queue, without a lock or a wake-up.
        Loop() : context(1), work(context.get_executor()) {}
        Context context;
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
