#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// Runs `operation` on `strand` (directly when the caller is already there) and returns its
// outcome to the caller, without passing the caller's cancellation on: the operation runs
// to its end: the bus's serialised steps are short and must not stop half-way.
template <class T>
Awaitable<T> runUncancelled(Strand strand, Awaitable<T> operation)
{
    auto current = co_await boost::asio::this_coro::executor;
    if (const Strand* own = current.template target<Strand>(); own && *own == strand) {
        co_return co_await std::move(operation);
    }
    co_return co_await boost::asio::co_spawn(strand, std::move(operation),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

} // namespace mirvalo
