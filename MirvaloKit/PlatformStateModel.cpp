/*
 * Keeps the observed fields fed from one coroutine per start(). start() makes a client and spawns
 * drive(), which wraps run(); a pass of run() connects, applies the snapshot, then hands pushes to
 * applyStateChanged() or applyTrayChanged() until the stream ends, and the next pass reuses the
 * same client. The coroutine locks its weak pointer for short stretches that contain no wait, so a
 * suspended loop never keeps the model alive.
 */
#include "MirvaloKit/PlatformStateModel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "MirvaloKit/LenientReading.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"

namespace mirvalo {

namespace {

constexpr auto pauseBetweenCycles = std::chrono::seconds(1);

Awaitable<bool> isCancelled()
{
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Taking the pointer by value puts it in the coroutine's frame, so the client lives until close()
// has finished even when the model has already let go of it.
Awaitable<void> closeClient(std::shared_ptr<PlatformClient> client)
{
    co_await client->close();
}

} // namespace

std::shared_ptr<PlatformStateModel> PlatformStateModel::make(UIExecutor ui, EventLoop* group)
{
    return std::shared_ptr<PlatformStateModel>(new PlatformStateModel(std::move(ui), group));
}

PlatformStateModel::PlatformStateModel(UIExecutor ui, EventLoop* group) : ui_(std::move(ui)), group_(group) {}

PlatformStateModel::~PlatformStateModel()
{
    if (driver_) {
        // Posted, not emitted here, because the last reference may be dropped on another thread
        // while the signal belongs to the UI executor; the lambda's copy keeps the signal alive
        // after the model is gone.
        boost::asio::post(ui_, [signal = driver_] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
    if (client_) {
        boost::asio::co_spawn(client_->strand(), closeClient(client_), boost::asio::detached);
    }
}

PlatformStateModel::AggregateState PlatformStateModel::aggregate(Connection connection,
    const std::vector<ServiceStatus>& services) noexcept
{
    // Tested before the rows, which stay in place while the agent is away: a failed row during
    // connecting still gives disconnected, not attention.
    if (connection != Connection::connected) return AggregateState::disconnected;
    for (const ServiceStatus& row : services) {
        if (row.state == ServiceState::degraded || row.state == ServiceState::blocked
            || row.state == ServiceState::failed)
            return AggregateState::attention;
    }
    return AggregateState::normal;
}

Subscription PlatformStateModel::observeAggregate(ObserverList::Observer observer) const
{
    Subscription both = connection_.observe(observer);
    both.add(services_.observe(std::move(observer)));
    return both;
}

void PlatformStateModel::apply(const PlatformSnapshot& snapshot)
{
    platformVersion_.set(snapshot.platformVersion);
    services_.set(snapshot.services);
    trayValues_.set(snapshot.trayValues);
    if (snapshot.platformConfigSchema) platformConfigSchema_.set(snapshot.platformConfigSchema);
}

void PlatformStateModel::applyStateChanged(const std::optional<JSONValue>& params)
{
    if (auto snapshot = PlatformSnapshot::fromPayload(params)) apply(*snapshot);
}

void PlatformStateModel::applyTrayChanged(const std::optional<JSONValue>& params)
{
    if (!params) return;
    const std::string* serviceId = LenientReading::string(*params, "serviceId");
    const JSONValue* values = params->find("values");
    if (!serviceId || !values || !values->objectValue()) return;
    // Assigning the whole object drops keys the push leaves out: {"temp":21,"fan":3} followed by
    // {"temp":22} ends as {"temp":22}. operator[] adds the entry when the service had none.
    trayValues_.modify([&](TrayValues& all) { all[*serviceId] = *values->objectValue(); });
}

void PlatformStateModel::start(const std::string& root)
{
    if (driver_) return;
    client_ = PlatformClient::make(root, PlatformClient::appLogger(), group_);
    driver_ = std::make_shared<boost::asio::cancellation_signal>();
    // Asio's co_spawn reaches the signal until the task's frames are gone: the task's end keeps
    // it until after that, whatever stop() does meanwhile.
    auto ended = [signal = driver_, ui = ui_](std::exception_ptr) {
        boost::asio::post(ui, [keep = signal] {});
    };
    // weak_from_this() yields an empty pointer for an object no shared_ptr owns, and run() would
    // then return at once; make() rules that out.
    boost::asio::co_spawn(ui_, drive(weak_from_this(), client_),
        boost::asio::bind_cancellation_slot(driver_->slot(), std::move(ended)));
}

void PlatformStateModel::stop()
{
    if (driver_) {
        // A coroutine started by co_spawn reacts by default to terminal cancellation alone, so a
        // weaker type would pass unnoticed.
        driver_->emit(boost::asio::cancellation_type::terminal);
        driver_.reset();
    }
    // Emptied before the close begins, so client() gives null as soon as stop() returns, though
    // closing goes on.
    if (auto client = std::exchange(client_, nullptr)) {
        boost::asio::co_spawn(ui_, closeClient(std::move(client)), boost::asio::detached);
    }
}

// The loop's task: it ends quietly however the loop ends (a cancellation surfaces as an error
// at whatever it awaits at that moment).
Awaitable<void> PlatformStateModel::drive(std::weak_ptr<PlatformStateModel> weak, std::shared_ptr<PlatformClient> client)
{
    try {
        co_await run(std::move(weak), std::move(client));
    } catch (...) {
    }
}

Awaitable<void> PlatformStateModel::run(std::weak_ptr<PlatformStateModel> weak, std::shared_ptr<PlatformClient> client)
{
    while (!co_await isCancelled()) {
        if (auto model = weak.lock()) {
            model->setConnection(Connection::connecting);
        } else {
            co_return;
        }

        // Kept apart from the snapshot because connect() can succeed and still return none.
        bool connected = false;
        std::optional<PlatformSnapshot> snapshot;
        try {
            snapshot = co_await client->connect();
            connected = true;
        } catch (const std::exception&) {
            // Neither logged nor shown: the connection state is the only sign.
        }
        // A cancelled connect() may end in the catch above like an ordinary failure; without this
        // test a stopped loop could go on to write Connection::disconnected over a newer loop's
        // state.
        if (co_await isCancelled()) co_return;

        if (connected) {
            if (auto model = weak.lock()) {
                model->setConnection(Connection::connected);
                if (snapshot) model->apply(*snapshot);
            } else {
                co_return;
            }
            std::optional<PlatformClient::Notifications> stream = co_await client->notifications();
            if (!stream) continue; // no pause: the next attempt starts at once
            while (std::optional<RPCConnection::Notification> pushed = co_await stream->next()) {
                auto model = weak.lock();
                if (!model) co_return;
                if (pushed->method == BusMethod::uiStateChanged) {
                    model->applyStateChanged(pushed->params);
                } else if (pushed->method == BusMethod::uiTrayChanged) {
                    model->applyTrayChanged(pushed->params);
                }
            }
            // Ended by stop(): a loop started afresh may already own the fields.
            if (co_await isCancelled()) co_return;
        }

        if (auto model = weak.lock()) {
            // Reached after a failed connect and after an ended stream; version, rows and tray
            // values keep their last contents.
            model->setConnection(Connection::disconnected);
        } else {
            co_return;
        }
        co_await client->close();
        try {
            co_await sleepFor(pauseBetweenCycles);
        } catch (const CancelledError&) {
            co_return;
        }
    }
}

} // namespace mirvalo
