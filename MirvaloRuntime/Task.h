#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/OneShot.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvalo {

namespace detail {

// co_spawn needs a default-constructible result; other results travel in an optional.
template <class T>
using SpawnResult = std::conditional_t<std::is_void_v<T> || std::is_default_constructible_v<T>, T, std::optional<T>>;

// The body of every coroutine the kit starts with co_spawn. co_spawn ends a coroutine that
// never suspended with a hop posted as a fork; this body ends it instead with a hop deferred
// on its own executor, as a continuation of the current work. The hop is made even when the
// task was cancelled meanwhile (co_spawn's own hop would then throw out of the task). Relies
// on Asio 1.81's awaitable internals.
template <class T>
Awaitable<SpawnResult<T>> taskBody(Awaitable<T> operation)
{
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (!(co_await boost::asio::detail::awaitable_thread_has_context_switched{})) {
        co_await boost::asio::defer(boost::asio::use_awaitable);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return SpawnResult<T>(std::move(*value));
    }
}

} // namespace detail

// The handle of a task started by spawn(): it can cancel the task, tell whether it has
// ended and wait for its outcome. Copies share the task; releasing every handle neither
// cancels nor stops it.
template <class T = void>
class Task {
public:
    Task() = default;

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    // Asks the task to stop: what it awaits at that moment ends with a cancellation error
    // (CancelledError from the kit, operation_aborted from Asio), and so does each of its
    // later co_awaits. Thread-safe and idempotent; nothing happens once the task has ended.
    // A task that must still finish a step after its cancellation (send an answer, say)
    // first does co_await boost::asio::this_coro::throw_if_cancelled(false).
    void cancel() const
    {
        boost::asio::post(state_->strand, [state = state_] {
            if (!state->done.load()) {
                state->signal.emit(boost::asio::cancellation_type::terminal);
            }
        });
    }

    bool isDone() const noexcept { return state_->done.load(); }

    // The task's value, or its failure rethrown. One task waits for it, once. When the
    // waiting task is cancelled, this wait ends with CancelledError; the task goes on.
    Awaitable<T> wait() const { return state_->outcome.wait(); }

private:
    template <class U>
    friend Task<U> spawn(const Strand& strand, Awaitable<U> operation);

    struct State {
        explicit State(Strand s) : strand(std::move(s)) {}
        Strand strand;
        boost::asio::cancellation_signal signal; // used on `strand` only
        std::atomic<bool> done{false};
        OneShot<T> outcome;
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// Starts `operation` as a task of its own on `strand` and returns at once. A serial
// object starts the tasks that must run on its strand with its own strand.
template <class T>
Task<T> spawn(const Strand& strand, Awaitable<T> operation)
{
    using State = typename Task<T>::State;
    auto state = std::make_shared<State>(strand);

    // Runs on the strand when the task ends. The state (which holds the signal that the
    // task's cancellation machinery lives in) is released only after the task's frames.
    auto finish = [](std::shared_ptr<State>& state, std::exception_ptr error, auto&&... value) {
        state->done.store(true);
        if (error) {
            state->outcome.setError(std::move(error));
        } else if constexpr (std::is_void_v<T>) {
            state->outcome.setValue();
        } else if constexpr (std::is_same_v<detail::SpawnResult<T>, T>) {
            state->outcome.setValue(std::forward<decltype(value)>(value)...);
        } else {
            state->outcome.setValue(std::move(*(value, ...)));
        }
        auto strand = state->strand;
        boost::asio::defer(strand, [keep = std::move(state)] {});
    };

    auto slot = state->signal.slot();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(strand, detail::taskBody(std::move(operation)),
            boost::asio::bind_cancellation_slot(slot,
                [state, finish](std::exception_ptr error) mutable { finish(state, std::move(error)); }));
    } else {
        boost::asio::co_spawn(strand, detail::taskBody(std::move(operation)),
            boost::asio::bind_cancellation_slot(slot,
                [state, finish](std::exception_ptr error, detail::SpawnResult<T> value) mutable {
                    finish(state, std::move(error), std::move(value));
                }));
    }
    return Task<T>(std::move(state));
}

// Starts `operation` as a task on a new strand of the loop that `executor` belongs to.
template <class T>
Task<T> spawn(const Executor& executor, Awaitable<T> operation)
{
    return spawn(makeStrand(executor), std::move(operation));
}

// Starts `operation` on `strand` without a Task: for the many short pieces of work a
// connection starts per message, where a Task's shared state and its closing hop would cost
// more than the work. Called from inside `strand` it runs at once, on the caller's stack, up
// to its first wait (or its end) before this returns; from anywhere else it starts from a
// post to the strand. `operation` handles its own failures (one that escapes is dropped).
// Its cancellation comes from `slot`; the signal behind it is emitted on `strand` only and
// must outlive the operation (an operation can hold it in one of its own arguments).
void startInPlace(const Strand& strand, Awaitable<void> operation, boost::asio::cancellation_slot slot = {});

// The tasks every component starts are compiled once, in the kit (KitInstances.cpp).
namespace detail {
extern template Awaitable<void> taskBody<void>(Awaitable<void>);
extern template Awaitable<bool> taskBody<bool>(Awaitable<bool>);
} // namespace detail
extern template class Task<void>;
extern template class Task<bool>;
extern template Task<void> spawn<void>(const Strand&, Awaitable<void>);
extern template Task<bool> spawn<bool>(const Strand&, Awaitable<bool>);
extern template Task<void> spawn<void>(const Executor&, Awaitable<void>);
extern template Task<bool> spawn<bool>(const Executor&, Awaitable<bool>);

} // namespace mirvalo
