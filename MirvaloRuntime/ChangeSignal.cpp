#include "MirvaloRuntime/ChangeSignal.h"

#include "MirvaloRuntime/CancelledError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace mirvalo {

// A parked wait: its timer runs to the wait's deadline, and notify() ends it early.
struct ChangeSignal::Parked {
    Parked(const Executor& executor, Clock::time_point deadline) : timer(executor, deadline) {}
    boost::asio::steady_timer timer;
};

void ChangeSignal::notify()
{
    for (Parked* parked : std::exchange(parked_, {})) parked->timer.cancel();
}

Awaitable<bool> ChangeSignal::waitFor(std::function<bool()> condition, Clock::time_point deadline)
{
    const Executor executor = co_await boost::asio::this_coro::executor;
    Parked parked(executor, deadline);
    for (;;) {
        if (condition()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        parked_.push_back(&parked);
        // Ends at the deadline, on a notify() (operation_aborted) or on the task's cancellation.
        co_await parked.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::erase(parked_, &parked); // still listed when the deadline or a cancellation ended it
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) throw CancelledError();
    }
}

} // namespace mirvalo
