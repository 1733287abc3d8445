/*
 * Picks the wording by rethrowing the failure and letting the first matching handler answer.
 */
#include "MirvaloBus/FailureText.h"

#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

std::string failureText(const std::exception_ptr& failure)
{
    try {
        // The pointer must not be null: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "error desconocido";
    }
}

} // namespace mirvalo
