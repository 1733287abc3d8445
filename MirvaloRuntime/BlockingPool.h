#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/OneShot.h"

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace mirvalo {

// The one place where the program does blocking work: file walks, waiting for a child, SQLite,
// code-signature checks, child programs. A fixed number of threads takes the calls in the
// order they come; a caller awaits its call like any other operation of the kit, and its
// strand stays free meanwhile. Calls beyond the threads wait their turn, so a burst of them
// never starts a thread each.
class BlockingPool {
public:
    // `threads` 0 picks the default: the number of processors, at least 2 and at most 8.
    explicit BlockingPool(unsigned threads = 0);
    // Waits for the calls already queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    unsigned threadCount() const noexcept { return threadCount_; }

    // Runs `work` on one of the pool's threads and gives its value, or rethrows its failure.
    // Once queued, the call runs to its end: a cancellation of the awaiting task does not
    // stop it, and the task learns of the cancellation at its next wait.
    template <class Work>
    Awaitable<std::invoke_result_t<Work&>> run(Work work)
    {
        using T = std::invoke_result_t<Work&>;
        OneShot<T> done;
        post([work = std::move(work), done]() mutable {
            // The failure is handed on once its handler has ended here: the exception is then
            // released only through exception_ptr, whichever thread lets it go last.
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    done.setValue();
                } else {
                    done.setValue(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) done.setError(std::move(failure));
        });
        co_return co_await done.waitIgnoringCancellation();
    }

    // Queues `job` and returns at once, for a caller that is no task and waits for the job's
    // end by other means. The job must not throw.
    void start(std::function<void()> job) { post(std::move(job)); }

    // Returns once every call queued or running has ended.
    void waitForCalls();

    // The process-wide pool, its threads named "mirvalo-block", made on first use.
    static BlockingPool& shared();
    // waitForCalls() of the process-wide pool, when it was ever made.
    static void waitForSharedCalls();

private:
    void post(std::function<void()> job);

    struct Threads;
    unsigned threadCount_;
    std::unique_ptr<Threads> threads_;
};

// Runs `work` on the process-wide pool for blocking calls.
template <class Work>
Awaitable<std::invoke_result_t<Work&>> runBlocking(Work work)
{
    return BlockingPool::shared().run(std::move(work));
}

} // namespace mirvalo
