#pragma once

// The vocabulary of the async kit: every asynchronous operation of the system is an
// Awaitable coroutine that runs on an Executor; a serial object runs its operations on
// a Strand of the process-wide event loop.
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

// A new strand of the io_context that `executor` belongs to: work given to it runs one
// piece at a time, in order. Work it hands on from one of the loop's threads is queued as
// a continuation of that thread's current work, so a call to another serial object and
// its answer usually stay on one thread instead of waking another. `executor` is an
// io_context's executor or a Strand; anything else throws std::invalid_argument.
Strand makeStrand(const Executor& executor);
Strand makeStrand(boost::asio::io_context& context);

} // namespace mirvalo
