#pragma once

#include "MirvaloProtocol/Error.h"

#include <exception>

namespace mirvalo {

// What an operation of the async kit fails with when the task that awaits it is cancelled.
class CancelledError : public Error {
public:
    CancelledError() : Error("cancelado") {}
};

// True when `error` says that a task was cancelled: a CancelledError, or an Asio
// operation ended with operation_aborted (what a cancelled socket read or an await of a
// task that is already cancelled throws). False for a null pointer and anything else.
bool isCancellation(const std::exception_ptr& error) noexcept;

} // namespace mirvalo
