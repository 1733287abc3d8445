/*
 * Makes strands on an io_context, which it finds by unwrapping the type-erased executor.
 */
#include "MirvaloRuntime/Executor.h"

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/require.hpp>

#include <stdexcept>

namespace mirvalo {

Strand makeStrand(boost::asio::io_context& context)
{
    return Strand(boost::asio::require(context.get_executor(), boost::asio::execution::relationship.continuation));
}

Strand makeStrand(const Executor& executor)
{
    if (const auto* plain = executor.target<boost::asio::io_context::executor_type>()) {
        return makeStrand(plain->context());
    }
    if (const auto* strand = executor.target<Strand>()) {
        // Goes back to the context itself, so the new strand is independent of the old one, not
        // nested in it.
        return makeStrand(strand->get_inner_executor().context());
    }
    throw std::invalid_argument("makeStrand: el ejecutor no es de un io_context ni una de sus hebras");
}

} // namespace mirvalo
