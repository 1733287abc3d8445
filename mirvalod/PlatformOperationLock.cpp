/*
 * Runs blocking work one piece at a time: `run` enters the strand, and `runInTurn` waits there for
 * its turn before using the pool.
 */
#include "mirvalod/PlatformOperationLock.h"

#include <utility>

#include "MirvaloRuntime/BlockingPool.h"

namespace mirvalo {

PlatformOperationLock::PlatformOperationLock(const Executor& executor) : SerialObject(executor) {}

Awaitable<JSONValue> PlatformOperationLock::run(std::function<JSONValue()> work) const
{
    return serialized(runInTurn(std::move(work)));
}

Awaitable<JSONValue> PlatformOperationLock::runInTurn(std::function<JSONValue()> work) const
{
    co_await turns_.take();
    // Stays in scope across the await, so the turn lasts until the work has ended.
    const Turns::Held held(turns_);
    co_return co_await runBlocking(std::move(work));
}

} // namespace mirvalo
