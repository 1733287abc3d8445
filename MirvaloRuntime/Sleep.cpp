/*
 * Waits on a timer bound to the calling coroutine's executor and turns an aborted wait into
 * CancelledError.
 */
#include "MirvaloRuntime/Sleep.h"

#include "MirvaloRuntime/CancelledError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace mirvalo {

Awaitable<void> sleepFor(std::chrono::steady_clock::duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // as_tuple returns the error as a value instead of throwing it, so the abort can be told apart
    // below.
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::operation_aborted) {
        throw CancelledError();
    }
    if (error) {
        throw boost::system::system_error(error);
    }
}

} // namespace mirvalo
