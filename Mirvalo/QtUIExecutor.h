#pragma once

// The tray kit's UI executor (MirvaloKit/UIExecutor.h) on Qt's main thread: each piece of work
// is posted to the application's event loop and runs there, in the order given, one at a time.
// Work posted after the application object is gone is dropped.

#include <memory>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "MirvaloKit/UIExecutor.h"

namespace mirvalo {

class QtUIExecutor {
public:
    // The Asio context the executor belongs to (where the timers the UI's tasks wait on keep
    // their services); one for the process.
    static boost::asio::execution_context& context() noexcept;

    // The executor of the running application's main thread. Needs the application object.
    static UIExecutor make();

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return context(); }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept
    {
        return boost::asio::execution::blocking.never;
    }
    QtUIExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& function) const
    {
        auto work = std::make_shared<std::decay_t<Function>>(std::forward<Function>(function));
        if (!target_) return;
        QMetaObject::invokeMethod(target_.data(), [work] { (*work)(); }, Qt::QueuedConnection);
    }

    friend bool operator==(const QtUIExecutor& a, const QtUIExecutor& b) noexcept
    {
        return a.target_.data() == b.target_.data();
    }
    friend bool operator!=(const QtUIExecutor& a, const QtUIExecutor& b) noexcept { return !(a == b); }

private:
    explicit QtUIExecutor(QObject* target) : target_(target) {}

    QPointer<QObject> target_;
};

} // namespace mirvalo
