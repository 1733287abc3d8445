/*
 * Provides the process-wide Asio context, made on first use, and builds the executor on the
 * existing application object; make() throws std::logic_error when there is none.
 */
#include "Mirvalo/QtUIExecutor.h"

#include <stdexcept>

namespace mirvalo {

static_assert(boost::asio::execution::is_executor<QtUIExecutor>::value);

boost::asio::execution_context& QtUIExecutor::context() noexcept
{
    static boost::asio::execution_context shared;
    return shared;
}

UIExecutor QtUIExecutor::make()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) throw std::logic_error("QtUIExecutor sin aplicación");
    return UIExecutor(QtUIExecutor(application));
}

} // namespace mirvalo
