#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvalo {

namespace detail {

// Carries a caller's cancellation to an operation it runs on another strand. Both the relay
// and the operation's end happen on that strand, so a cancellation reaches the operation
// only while it still runs. (Asio 1.81's co_spawn forwards a cancellation through a pointer
// that can outlive the operation; the relay keeps co_spawn's forwarder out of the caller's
// reach and owns the signal it is installed in.)
struct CancellationRelay {
    boost::asio::cancellation_signal signal; // used on the operation's strand only
    bool ended = false;                      // likewise
};

template <class T>
Awaitable<T> relayUntilEnd(std::shared_ptr<CancellationRelay> relay, Awaitable<T> operation)
{
    struct EndMark {
        CancellationRelay& relay;
        ~EndMark() { relay.ended = true; }
    } mark{*relay};
    co_return co_await std::move(operation);
}

} // namespace detail

// Runs `operation` on `strand` and returns its outcome on the caller's executor. The
// caller's cancellation reaches the operation. Operations run this way on one strand never
// run at the same time, but at each of their co_awaits another one may run, so an
// operation re-reads the object's state after every wait. A caller already on the strand
// runs the operation directly, without a hop; a caller on the same loop hands it over
// without waking anything; only a caller on another loop crosses threads.
template <class T>
Awaitable<T> runOn(Strand strand, Awaitable<T> operation)
{
    auto current = co_await boost::asio::this_coro::executor;
    if (const Strand* own = current.template target<Strand>(); own && *own == strand) {
        co_return co_await std::move(operation);
    }
    auto relay = std::make_shared<detail::CancellationRelay>();
    boost::asio::cancellation_state callerState = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot callerSlot = callerState.slot();
    if (callerSlot.is_connected()) {
        callerSlot.assign([relay, strand](boost::asio::cancellation_type type) {
            boost::asio::post(strand, [relay, type] {
                if (!relay->ended) relay->signal.emit(type);
            });
        });
    }
    auto token = boost::asio::bind_cancellation_slot(relay->signal.slot(), boost::asio::use_awaitable);
    auto body = detail::taskBody(detail::relayUntilEnd(relay, std::move(operation)));
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(strand, std::move(body), token);
    } else if constexpr (std::is_same_v<detail::SpawnResult<T>, T>) {
        co_return co_await boost::asio::co_spawn(strand, std::move(body), token);
    } else {
        auto value = co_await boost::asio::co_spawn(strand, std::move(body), token);
        co_return std::move(*value);
    }
}

// Base of a serial object: an object whose operations run one at a time on its own strand,
// on the loop of the executor it is made with, for its whole life (EventLoop::executor()
// hands out the next loop in turn).
//
//   class Supervisor : public SerialObject {
//   public:
//       Awaitable<void> startService(std::string id) { return serialized(doStartService(std::move(id))); }
//   private:
//       Awaitable<void> doStartService(std::string id);  // runs on strand()
//   };
//
// Arguments of the operation's coroutine are copied into its frame: pass values, not
// references to the caller's temporaries.
class SerialObject {
public:
    explicit SerialObject(const Executor& executor) : strand_(makeStrand(executor)) {}

    SerialObject(const SerialObject&) = delete;
    SerialObject& operator=(const SerialObject&) = delete;

    const Strand& strand() const noexcept { return strand_; }

protected:
    ~SerialObject() = default;

    // Runs one operation of this object on its strand (see runOn).
    template <class T>
    Awaitable<T> serialized(Awaitable<T> operation) const
    {
        return runOn(strand_, std::move(operation));
    }

    // Starts a task of this object on its strand (see spawn).
    template <class T>
    Task<T> spawnSerialized(Awaitable<T> operation) const
    {
        return spawn(strand_, std::move(operation));
    }

private:
    Strand strand_;
};

// The operations every component runs on a serial object are compiled once, in the kit
// (KitInstances.cpp).
extern template Awaitable<void> runOn<void>(Strand, Awaitable<void>);
extern template Awaitable<bool> runOn<bool>(Strand, Awaitable<bool>);

} // namespace mirvalo
