#pragma once

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Waiter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirvalo {

// A value or an error that arrives once, from any thread, for one waiting task.
// Copies of a OneShot share one state. The first setValue/setError wins; later ones
// return false. One task waits at a time, and the value is moved out to the wait that
// receives it, so it can be received once.
template <class T = void>
class OneShot {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    OneShot() : state_(std::make_shared<State>()) {}

    bool setValue(Value value) const { return fulfil(nullptr, std::move(value), false); }
    bool setValue() const requires std::is_void_v<T> { return fulfil(nullptr, Value{}, false); }
    bool setError(std::exception_ptr error) const { return fulfil(std::move(error), std::nullopt, false); }

    // The same for a caller at the bottom of its loop's stack, such as a socket reader handing
    // an answer to the task that waits for it: a task waiting on the caller's own loop runs on
    // right here, up to its next wait, before this returns, instead of one pass of the loop
    // later. Never call these from inside an operation whose state the waiting task shares:
    // the task runs in the middle of the call, not at one of the caller's co_awaits.
    bool setValueHere(Value value) const { return fulfil(nullptr, std::move(value), true); }
    bool setErrorHere(std::exception_ptr error) const { return fulfil(std::move(error), std::nullopt, true); }

    bool isSet() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->set;
    }

    // Waits for the value, or rethrows the error. When the waiting task is cancelled the
    // wait ends with CancelledError and the one-shot stays as it is.
    Awaitable<T> wait() const { return receive(state_, true); }

    // Waits for the value, or rethrows the error, whatever happens to the waiting task:
    // a cancellation that reaches it meanwhile does not end this wait (Asio passes a
    // parent's cancellation on to what its tasks await; here it is deliberately not
    // connected). The task still counts as cancelled afterwards, so its next co_await
    // throws. Like every co_await, the call itself throws when the task was already
    // cancelled before it.
    Awaitable<T> waitIgnoringCancellation() const { return receive(state_, false); }

private:
    struct State {
        std::mutex mutex;
        bool set = false;
        bool received = false;
        std::exception_ptr error;
        std::optional<Value> value;
        detail::Waiter<std::optional<Value>> waiter;
    };

    bool fulfil(std::exception_ptr error, std::optional<Value> value, bool here) const
    {
        std::unique_lock lock(state_->mutex);
        if (state_->set) {
            return false;
        }
        state_->set = true;
        if (state_->waiter.pending()) {
            state_->received = true;
            auto waiter = state_->waiter.take();
            lock.unlock();
            if (here) {
                std::move(waiter).resumeHere(std::move(error), std::move(value));
            } else {
                std::move(waiter).resume(std::move(error), std::move(value));
            }
        } else {
            state_->error = std::move(error);
            state_->value = std::move(value);
        }
        return true;
    }

    // Takes the stored outcome; the lock is held.
    static std::pair<std::exception_ptr, std::optional<Value>> takeOutcome(State& state)
    {
        if (state.received) {
            return {std::make_exception_ptr(std::logic_error("OneShot: el valor ya fue recibido")), std::nullopt};
        }
        state.received = true;
        return {std::exchange(state.error, nullptr), std::exchange(state.value, std::nullopt)};
    }

    // Holds the state itself, so the wait does not depend on the handle it came from.
    static Awaitable<T> receive(std::shared_ptr<State> state, bool cancellable)
    {
        std::optional<Value> value;
        {
            std::unique_lock lock(state->mutex);
            if (state->set) {
                auto [error, stored] = takeOutcome(*state);
                lock.unlock();
                if (error) {
                    std::rethrow_exception(error);
                }
                value = std::move(stored);
            }
        }
        if (!value) {
            auto initiation = [state, cancellable](auto handler) { park(state, cancellable, std::move(handler)); };
            value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                typename detail::Waiter<std::optional<Value>>::Signature>(initiation, boost::asio::use_awaitable);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

    template <class Handler>
    static void park(const std::shared_ptr<State>& state, bool cancellable, Handler handler)
    {
        std::unique_lock lock(state->mutex);
        if (state->set || state->waiter.pending()) {
            auto [error, value] = state->set
                ? takeOutcome(*state)
                : std::pair{std::make_exception_ptr(std::logic_error("OneShot: ya hay una tarea esperando")),
                      std::optional<Value>()};
            lock.unlock();
            detail::resumeSoon(std::move(handler), std::move(error), std::move(value));
            return;
        }
        if (cancellable) {
            detail::whenCancelled(handler, [weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type) {
                if (auto state = weak.lock()) {
                    std::unique_lock lock(state->mutex);
                    auto waiter = state->waiter.take();
                    lock.unlock();
                    std::move(waiter).resume(std::make_exception_ptr(CancelledError()), std::nullopt);
                }
            });
        }
        state->waiter.park(std::move(handler));
    }

    std::shared_ptr<State> state_;
};

// The one-shots every component uses are compiled once, in the kit (KitInstances.cpp).
extern template class OneShot<void>;
extern template class OneShot<bool>;

} // namespace mirvalo
