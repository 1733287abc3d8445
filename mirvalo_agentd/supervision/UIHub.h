#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "mirvalo_agentd/supervision/Supervisor.h"

namespace mirvalo {

// The tray applications' source of changes: it knows which bus clients are local user interfaces that asked
// for pushes, keeps the tray values services publish, and pushes "ui.stateChanged" (the whole status) after
// every state change of a service and "ui.trayChanged" after every tray update.
//
// A serialised object. While it awaits a push it may serve other calls; each push loop keeps the set of
// clients it began with. Pushes go only to connections bound as local programs.
class UIHub : public SerialObject {
public:
    // By service id (the publishing client's id), its values by key.
    using TrayValues = std::map<std::string, std::map<std::string, JSONValue>>;

    UIHub(const Executor& executor, std::shared_ptr<BusServer> bus, std::shared_ptr<Supervisor> supervisor,
        Logger logger);

    // Joins the UI clients when `capabilities` hold "ui-push". The caller has already judged the client a
    // bound local program.
    Awaitable<void> clientConnected(std::string clientId, std::vector<std::string> capabilities);
    // Leaves the UI clients; an absent or unknown id changes nothing.
    Awaitable<void> clientDisconnected(std::optional<std::string> clientId);
    // Merges {"values": {...}} (a non-empty object) over the client's stored values, member by member, and
    // pushes {"serviceId", "values"} to every UI client. Anything else is ignored.
    Awaitable<void> serviceSentTrayUpdate(std::string clientId, std::optional<JSONValue> params);
    // With UI clients: the supervisor's status as "ui.stateChanged" to each. Without: nothing, not even a
    // question to the supervisor.
    Awaitable<void> stateChanged();
    Awaitable<TrayValues> trayValuesSnapshot();

private:
    Awaitable<void> doClientConnected(std::string clientId, std::vector<std::string> capabilities);
    Awaitable<void> doClientDisconnected(std::optional<std::string> clientId);
    Awaitable<void> doServiceSentTrayUpdate(std::string clientId, std::optional<JSONValue> params);
    Awaitable<void> doStateChanged();
    Awaitable<TrayValues> doTrayValuesSnapshot();
    // One client after the other over `clients`; failures ignored.
    Awaitable<void> pushToEach(std::set<std::string> clients, std::string method, JSONValue params);

    const std::shared_ptr<BusServer> bus_;
    const std::shared_ptr<Supervisor> supervisor_;
    const Logger logger_;

    // Touched on the strand only.
    std::set<std::string> uiClients_;
    TrayValues trayValues_;
};

} // namespace mirvalo
