/*
 * Keeps the set of subscribed user interfaces and the latest tray values per service, and pushes
 * changes to those clients over the bus. The public methods wrap their do-counterparts in
 * serialized, so both collections are touched in turn and need no lock. A tray update is merged
 * and pushed directly, whereas a state change first asks the supervisor for its status and joins
 * the stored tray values to it.
 */
#include "mirvalo_agentd/supervision/UIHub.h"

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"

#include <algorithm>

namespace mirvalo {

UIHub::UIHub(
    const Executor& executor, std::shared_ptr<BusServer> bus, std::shared_ptr<Supervisor> supervisor, Logger logger)
    : SerialObject(executor)
    , bus_(std::move(bus))
    , supervisor_(std::move(supervisor))
    , logger_(std::move(logger))
{
}

Awaitable<void> UIHub::clientConnected(std::string clientId, std::vector<std::string> capabilities)
{
    return serialized(doClientConnected(std::move(clientId), std::move(capabilities)));
}

Awaitable<void> UIHub::doClientConnected(std::string clientId, std::vector<std::string> capabilities)
{
    if (std::find(capabilities.begin(), capabilities.end(), CapabilityName::uiPush) == capabilities.end()) co_return;
    uiClients_.insert(clientId);
    logger_.debug("cliente de UI suscrito", {{"client", clientId}});
}

Awaitable<void> UIHub::clientDisconnected(std::optional<std::string> clientId)
{
    return serialized(doClientDisconnected(std::move(clientId)));
}

Awaitable<void> UIHub::doClientDisconnected(std::optional<std::string> clientId)
{
    // Only the subscription goes; tray values stored under the same id remain and still appear in
    // later status pushes.
    if (clientId) uiClients_.erase(*clientId);
    co_return;
}

Awaitable<void> UIHub::serviceSentTrayUpdate(std::string clientId, std::optional<JSONValue> params)
{
    return serialized(doServiceSentTrayUpdate(std::move(clientId), std::move(params)));
}

Awaitable<void> UIHub::doServiceSentTrayUpdate(std::string clientId, std::optional<JSONValue> params)
{
    const JSONValue* values = params ? params->find("values") : nullptr;
    const JSONValue::Object* update = values ? values->objectValue() : nullptr;
    // Checked before the map is indexed, because indexing would create an empty entry for a client
    // whose update is ignored.
    if (!update || update->empty()) co_return;
    std::map<std::string, JSONValue>& stored = trayValues_[clientId];
    // Keys not named in the update keep their values, and the whole result is pushed: stored a=1,
    // b=2 with an update b=3 sends a=1, b=3. No key is removed here.
    for (const auto& [key, value] : *update)
        stored[key] = value;
    JSONValue::Object merged;
    for (const auto& [key, value] : stored)
        merged.emplace(key, value);
    JSONValue payload(JSONValue::Object{{"serviceId", JSONValue(clientId)}, {"values", JSONValue(std::move(merged))}});
    co_await pushToEach(uiClients_, std::string(BusMethod::uiTrayChanged), std::move(payload));
}

Awaitable<void> UIHub::stateChanged()
{
    return serialized(doStateChanged());
}

Awaitable<void> UIHub::doStateChanged()
{
    if (uiClients_.empty()) co_return;
    const std::vector<Supervisor::StatusReport> reports = co_await supervisor_->status();
    // The hub's state as it is after the wait.
    JSONValue payload = ServiceStatusEncoding::statusPayload(reports, trayValues_);
    // The client set is copied at this point, after the status wait, so a client that joined
    // during the wait gets this push too.
    co_await pushToEach(uiClients_, std::string(BusMethod::uiStateChanged), std::move(payload));
}

Awaitable<UIHub::TrayValues> UIHub::trayValuesSnapshot()
{
    return serialized(doTrayValuesSnapshot());
}

Awaitable<UIHub::TrayValues> UIHub::doTrayValuesSnapshot()
{
    co_return trayValues_;
}

Awaitable<void> UIHub::pushToEach(std::set<std::string> clients, std::string method, JSONValue params)
{
    // Iterates over its own copy, since a client may connect or leave during an awaited push and
    // change uiClients_. Each push is awaited before the next begins.
    for (const std::string& client : clients) {
        // push never fails; a client that has gone is simply missed.
        co_await bus_->push(client, method, params, BusServer::Binding::localProgram);
    }
}

} // namespace mirvalo
