#pragma once

#include <functional>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Turns.h"

namespace mirvalo {

// The one lock of the operations that change the installed platform (its swap, its rollback, its
// removal): they run one at a time, in the order they came, each seeing the tree the previous one
// left. Their blocking work runs on the pool for blocking calls, and those waiting for their turn
// hold none of its threads meanwhile.
class PlatformOperationLock : public SerialObject {
public:
    explicit PlatformOperationLock(const Executor& executor);

    // Runs `work` on the pool for blocking calls once every operation asked before has ended, and
    // gives its value or rethrows its failure. Once its turn came, `work` runs to its end whatever
    // happens to the awaiting task.
    Awaitable<JSONValue> run(std::function<JSONValue()> work) const;

private:
    Awaitable<JSONValue> runInTurn(std::function<JSONValue()> work) const;

    mutable Turns turns_; // used on the strand only
};

} // namespace mirvalo
