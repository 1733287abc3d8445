#include "MirvaloRuntime/Task.h"

#include <boost/asio/post.hpp>

namespace mirvalo {

namespace {

namespace asio = boost::asio;
using EntryPoint = asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor>;

EntryPoint entryPoint(Awaitable<void> operation)
{
    try {
        co_await std::move(operation);
    } catch (...) {
        // the operation reports its own failures
    }
}

// What co_spawn does without its hops: the new coroutine runs on the calling thread up to its
// first wait, and ends without a completion to deliver. Relies on Asio 1.81's awaitable
// internals, like taskBody.
void launch(const Strand& strand, Awaitable<void> operation, asio::cancellation_slot slot)
{
    asio::detail::awaitable_thread<Executor> thread(
        entryPoint(std::move(operation)), Executor(strand), slot, asio::cancellation_state(slot));
    thread.launch();
}

} // namespace

void startInPlace(const Strand& strand, Awaitable<void> operation, asio::cancellation_slot slot)
{
    if (strand.running_in_this_thread()) {
        launch(strand, std::move(operation), slot);
        return;
    }
    asio::post(strand, [strand, operation = std::move(operation), slot]() mutable {
        launch(strand, std::move(operation), slot);
    });
}

} // namespace mirvalo
