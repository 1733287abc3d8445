// The kit's templates for the results nearly every operation has (none, and a yes or no),
// instantiated once here instead of in every file that awaits an operation: their coroutine
// frames and Asio's co_spawn machinery are the costliest code the compiler makes for them.

#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

template class OneShot<void>;
template class OneShot<bool>;

namespace detail {
template Awaitable<void> taskBody<void>(Awaitable<void>);
template Awaitable<bool> taskBody<bool>(Awaitable<bool>);
} // namespace detail

template class Task<void>;
template class Task<bool>;
template Task<void> spawn<void>(const Strand&, Awaitable<void>);
template Task<bool> spawn<bool>(const Strand&, Awaitable<bool>);
template Task<void> spawn<void>(const Executor&, Awaitable<void>);
template Task<bool> spawn<bool>(const Executor&, Awaitable<bool>);

template Awaitable<void> runOn<void>(Strand, Awaitable<void>);
template Awaitable<bool> runOn<bool>(Strand, Awaitable<bool>);

} // namespace mirvalo
