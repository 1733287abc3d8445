#pragma once

// Internal piece of the async kit: a coroutine parked inside an asynchronous operation of
// the kit (a stream read, a one-shot wait, a wait for room), to be resumed later from any
// thread. The owner keeps the waiter under its own lock and resumes it after unlocking.

#include "MirvaloRuntime/Executor.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace mirvalo::detail {

template <class Value>
class Waiter {
public:
    using Signature = void(std::exception_ptr, Value);

private:
    struct Erased {
        // Parked coroutines come and go all the time; their holders reuse Asio's per-thread
        // memory instead of the general heap.
        static void* operator new(std::size_t size)
        {
            return boost::asio::recycling_allocator<unsigned char>().allocate(size);
        }
        static void operator delete(void* pointer, std::size_t size)
        {
            boost::asio::recycling_allocator<unsigned char>().deallocate(static_cast<unsigned char*>(pointer), size);
        }

        virtual ~Erased() = default;
        virtual void call(std::exception_ptr error, Value value) = 0;
    };

    template <class Handler>
    struct Holder final : Erased {
        explicit Holder(Handler h) : handler(std::move(h)) {}
        void call(std::exception_ptr error, Value value) override { std::move(handler)(std::move(error), std::move(value)); }
        Handler handler;
    };

public:
    // A waiter taken out of its owner, ready to be resumed once the owner's lock is released.
    class Resumption {
    public:
        Resumption() = default;

        explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

        // Resumes the coroutine on its own executor, never inside the caller's stack; from
        // its own loop's thread, as a continuation of that thread's current work.
        void resume(std::exception_ptr error, Value value) &&
        {
            std::move(*this).hand(false, std::move(error), std::move(value));
        }

        // The same, but inside the caller's stack, before this returns, when the caller runs
        // on the coroutine's loop and its strand is free (or is the caller's own); from
        // anywhere else as resume().
        void resumeHere(std::exception_ptr error, Value value) &&
        {
            std::move(*this).hand(true, std::move(error), std::move(value));
        }

    private:
        friend class Waiter;

        void hand(bool here, std::exception_ptr error, Value value) &&
        {
            if (!handler_) {
                return;
            }
            auto call = [handler = std::move(handler_), error = std::move(error), value = std::move(value)]() mutable {
                handler->call(std::move(error), std::move(value));
            };
            if (here) {
                boost::asio::dispatch(executor_, std::move(call));
            } else {
                boost::asio::defer(executor_, std::move(call));
            }
        }

        Executor executor_;
        std::unique_ptr<Erased> handler_;
    };

    bool pending() const noexcept { return static_cast<bool>(parked_.handler_); }

    template <class CompletionHandler>
    void park(CompletionHandler&& handler)
    {
        using Handler = std::decay_t<CompletionHandler>;
        parked_.executor_ = boost::asio::get_associated_executor(handler);
        parked_.handler_.reset(new Holder<Handler>(std::forward<CompletionHandler>(handler)));
    }

    Resumption take() noexcept { return std::exchange(parked_, Resumption()); }

private:
    Resumption parked_;
};

// Resumes a coroutine that has not been parked (its operation could complete at once), on
// its own executor.
template <class CompletionHandler, class Value>
void resumeSoon(CompletionHandler&& handler, std::exception_ptr error, Value value)
{
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::defer(executor,
        [handler = std::forward<CompletionHandler>(handler), error = std::move(error),
            value = std::move(value)]() mutable { std::move(handler)(std::move(error), std::move(value)); });
}

// Installs `onCancel` in the cancellation slot of `handler` (when it has one) so that the
// cancellation of the awaiting task calls it, on that task's executor.
template <class CompletionHandler, class OnCancel>
void whenCancelled(CompletionHandler& handler, OnCancel&& onCancel)
{
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.template emplace<std::decay_t<OnCancel>>(std::forward<OnCancel>(onCancel));
    }
}

} // namespace mirvalo::detail
