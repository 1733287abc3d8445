#pragma once

// The UI side of the tray kit. Each model is given the executor of the UI thread when it is
// made: its operations run there, its connection loop runs there between its waits, and every
// observer is called there. The executor runs one piece of work at a time, in order, on one
// thread (the application's posts into its toolkit's event loop; a strand in the tests).
// The models' asynchronous operations hop onto it themselves, so a caller elsewhere still gets
// its answer on its own executor.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

using UIExecutor = Executor;

// Runs `operation` on `ui` and hands its outcome back to the caller's executor.
template <class T>
Awaitable<T> onUI(const UIExecutor& ui, Awaitable<T> operation)
{
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(ui, std::move(operation), boost::asio::use_awaitable);
    } else {
        co_return co_await boost::asio::co_spawn(ui, std::move(operation), boost::asio::use_awaitable);
    }
}

} // namespace mirvalo
