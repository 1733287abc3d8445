#pragma once

// The vocabulary of the async kit: every asynchronous operation of the system is an
// Awaitable coroutine that runs on an Executor; a serial object runs its operations on
// a Strand of one of the program's event loops (EventLoop), each an io_context run by one
// thread. An object keeps its loop for its life, so its work never changes threads; what
// one object asks of another on the same loop is queued there without a wake-up, and only
// a call to an object of another loop crosses threads.
//
// A trap of g++ 12: a temporary made by aggregate initialisation (a lambda with captures,
// a braced struct, an initializer list) inside a full expression that holds a co_await is
// destroyed twice. Name such values before the statement that awaits:
//
//   auto onEnd = [state] { ... };          // not: co_await f([state] { ... });
//   co_await f(onEnd);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace mirvalo {

using Executor = boost::asio::any_io_executor;

// Small enough to sit inside an Executor without a heap allocation.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

// A new strand of the loop (io_context) that `executor` belongs to: work given to it runs
// one piece at a time, in order, on that loop's thread. `executor` is an io_context's
// executor or a Strand; anything else throws std::invalid_argument. (A new object that is to
// share a loop with another makes its strand from the other's.)
Strand makeStrand(const Executor& executor);
Strand makeStrand(boost::asio::io_context& context);

} // namespace mirvalo
