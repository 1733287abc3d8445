#pragma once

// The tray application's one live picture of the platform: the connection to the agent, the
// platform version, the service rows, the services' live tray values and the platform's
// configuration schema, each an observed field. Once started it owns the platform client and one
// connection loop that connects, takes the status snapshot, takes the agent's state and tray
// pushes as they come, and after a failure or the end of the connection pauses one second and
// connects again, for as long as the model lives.
//
// Confined to its UI executor (UIExecutor.h): every operation is called there, the loop runs
// there between its waits, and the observers are called there. The loop holds the model weakly;
// the model's end cancels the loop and closes its client.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "MirvaloKit/Connection.h"
#include "MirvaloKit/Observed.h"
#include "MirvaloKit/PlatformClient.h"
#include "MirvaloKit/PlatformSnapshot.h"
#include "MirvaloKit/UIExecutor.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"

namespace mirvalo {

class PlatformStateModel : public std::enable_shared_from_this<PlatformStateModel> {
public:
    enum class AggregateState { normal, attention, disconnected };

    // The fields as new: connecting, nothing known; no client, no loop. `group` holds the loops
    // of the clients the model makes (the process-wide loops when absent).
    static std::shared_ptr<PlatformStateModel> make(UIExecutor ui, EventLoop* group = nullptr);
    ~PlatformStateModel();

    PlatformStateModel(const PlatformStateModel&) = delete;
    PlatformStateModel& operator=(const PlatformStateModel&) = delete;

    const Observed<Connection>& connection() const noexcept { return connection_; }
    const Observed<std::optional<std::string>>& platformVersion() const noexcept { return platformVersion_; }
    const Observed<std::vector<ServiceStatus>>& services() const noexcept { return services_; }
    const Observed<TrayValues>& trayValues() const noexcept { return trayValues_; }
    const Observed<std::optional<SchemaNode>>& platformConfigSchema() const noexcept { return platformConfigSchema_; }

    // Not connected: disconnected; else attention when a row is degraded, blocked or failed;
    // else normal (also without rows).
    static AggregateState aggregate(Connection connection, const std::vector<ServiceStatus>& services) noexcept;
    AggregateState aggregate() const noexcept { return aggregate(connection_.get(), services_.get()); }
    // Told when either field the aggregate is made of changes.
    [[nodiscard]] Subscription observeAggregate(ObserverList::Observer observer) const;

    // The snapshot's version, rows and tray values as a whole; its configuration schema only
    // when it carries one.
    void apply(const PlatformSnapshot& snapshot);
    // The params of a "ui.stateChanged" push; nothing changes when they give no snapshot.
    void applyStateChanged(const std::optional<JSONValue>& params);
    // The params of a "ui.trayChanged" push: the service's whole value map replaced, and the
    // observers of the tray values always told. Nothing changes without a string "serviceId" and
    // an object "values".
    void applyTrayChanged(const std::optional<JSONValue>& params);
    void setConnection(Connection connection) { connection_.set(connection); }

    // Makes the client for the data root and starts the connection loop; a second call while
    // the loop exists does nothing.
    void start(const std::string& root);
    // Cancels the loop and closes the client; start() may follow.
    void stop();

    // The client for the views' requests: none before start() and after stop().
    std::shared_ptr<PlatformClient> client() const noexcept { return client_; }

private:
    PlatformStateModel(UIExecutor ui, EventLoop* group);

    static Awaitable<void> drive(std::weak_ptr<PlatformStateModel> weak, std::shared_ptr<PlatformClient> client);
    static Awaitable<void> run(std::weak_ptr<PlatformStateModel> weak, std::shared_ptr<PlatformClient> client);

    const UIExecutor ui_;
    EventLoop* const group_;

    Observed<Connection> connection_{Connection::connecting};
    Observed<std::optional<std::string>> platformVersion_;
    Observed<std::vector<ServiceStatus>> services_;
    Observed<TrayValues> trayValues_;
    Observed<std::optional<SchemaNode>> platformConfigSchema_;

    // The running loop's cancellation, emitted on the UI executor.
    std::shared_ptr<boost::asio::cancellation_signal> driver_;
    std::shared_ptr<PlatformClient> client_;
};

} // namespace mirvalo
