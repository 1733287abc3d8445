/*
 * Recognises a cancellation by rethrowing the stored exception and checking its type, or its code
 * for system errors.
 */
#include "MirvaloRuntime/CancelledError.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mirvalo {

bool isCancellation(const std::exception_ptr& error) noexcept
{
    // Rethrowing a null exception_ptr is undefined behaviour.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace mirvalo
