/*
 * Turns the application's operations into requests on a stored bus client and decodes some of the
 * answers. connect() builds and stores that bus client, and the other calls need it: requests
 * throw notConnected without one, while notifications(), onDisconnect() and close() then do
 * nothing. The named operations build their params and go through request(), which moves the work
 * onto the strand where held_ may be read. Each stored connection carries its own closing mark,
 * which lets disconnect observers tell a requested end from a drop.
 */
#include "MirvaloKit/PlatformClient.h"

#include <random>

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"

namespace mirvalo {

namespace {

using namespace std::chrono_literals;

// Used for status, account and other quick calls; stopping a service, calling a tool and patching
// configuration get the longer limit below.
constexpr auto shortTimeout = std::chrono::seconds(30);
constexpr auto longTimeout = std::chrono::seconds(60);

// "mirvalo-app-" and a number drawn uniformly from [0, 4294967294]: the agent knows the
// application by the prefix.
std::string freshClientId()
{
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> draw(0, 4294967294U);
    return "mirvalo-app-" + std::to_string(draw(device));
}

JSONValue members(JSONValue::Object object)
{
    return JSONValue(std::move(object));
}

} // namespace

// Returned by reference, so the list has static storage. If every attempt fails, the pauses add up
// to 50 + 150 + 400 + 1000 = 1600 ms, besides the time the attempts take.
const std::vector<PlatformClient::Duration>& PlatformClient::connectBackoff()
{
    static const std::vector<Duration> pauses{50ms, 150ms, 400ms, 1s};
    return pauses;
}

Logger PlatformClient::appLogger()
{
    return Logger("net.kelvandor.mirvalo.app", "MirvaloKit");
}

std::shared_ptr<PlatformClient> PlatformClient::make(std::string root, Logger logger, EventLoop* group)
{
    return std::shared_ptr<PlatformClient>(
        new PlatformClient(std::move(root), std::move(logger), group ? *group : EventLoop::shared()));
}

// The loop is kept by reference and must outlive this client, which also hands it to its bus
// clients. A root of "/data" gives "/data/run/bus.sock"; a trailing slash in the root is not
// removed.
PlatformClient::PlatformClient(std::string root, Logger logger, EventLoop& group)
    : SerialObject(group.executor()), socketPath_(root + "/run/bus.sock"), logger_(std::move(logger)), group_(group)
{
}

Awaitable<std::optional<PlatformSnapshot>> PlatformClient::connect()
{
    return serialized(doConnect(shared_from_this()));
}

// Runs on the strand and holds self by value, so the client outlives the waits for connection and
// status.
Awaitable<std::optional<PlatformSnapshot>> PlatformClient::doConnect(std::shared_ptr<PlatformClient> self)
{
    BusClient::Configuration configuration;
    configuration.socketPath = self->socketPath_;
    configuration.clientId = freshClientId();
    configuration.capabilities = {std::string(CapabilityName::uiPush)};
    auto bus = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &self->group_);
    co_await bus->connectWithRetry(connectBackoff());
    // Reached only once connected, since a failed connection throws above and leaves held_ alone.
    // Storing before the status request lets close() end that request while it waits. The closing
    // mark is new for this connection, so closing an older one does not silence observers of this
    // one.
    self->held_ = Held{bus, std::make_shared<std::atomic<bool>>(false)};
    // Asks the local bus client directly, so the answer belongs to this connection even if held_
    // changes during the wait.
    const JSONValue payload = co_await bus->request(std::string(BusMethod::Ctl::status), std::nullopt, shortTimeout);
    co_return PlatformSnapshot::fromPayload(payload);
}

Awaitable<JSONValue> PlatformClient::request(std::string_view method, std::optional<JSONValue> params,
    Duration timeout)
{
    // The method name is copied into a string here, before the coroutine can be suspended, because
    // a view might not last until the coroutine runs.
    return serialized(doRequest(shared_from_this(), std::string(method), std::move(params), timeout));
}

Awaitable<JSONValue> PlatformClient::doRequest(std::shared_ptr<PlatformClient> self, std::string method,
    std::optional<JSONValue> params, Duration timeout)
{
    // The check runs on the strand when the request gets its turn, not when request() is called,
    // so a close() that finished in between leads to notConnected.
    if (!self->held_) throw ClientError::notConnected();
    const std::shared_ptr<BusClient> bus = self->held_->bus; // close() may forget it meanwhile
    co_return co_await bus->request(std::move(method), std::move(params), timeout);
}

Awaitable<std::optional<PlatformSnapshot>> PlatformClient::status()
{
    co_return PlatformSnapshot::fromPayload(co_await request(BusMethod::Ctl::status, std::nullopt, shortTimeout));
}

Awaitable<std::optional<PlatformClient::Notifications>> PlatformClient::notifications()
{
    auto self = shared_from_this();
    // The lambda captures nothing and takes the client as a parameter: parameters are stored in
    // the coroutine frame, whereas captures live in the lambda object and could be gone after a
    // suspension.
    auto read = [](std::shared_ptr<PlatformClient> client) -> Awaitable<std::optional<Notifications>> {
        if (!client->held_) co_return std::nullopt;
        co_return client->held_->bus->notifications();
    };
    co_return co_await serialized(read(self));
}

// The handler is attached to the bus client held at this moment. After another connect() it has to
// be registered again.
Awaitable<void> PlatformClient::onDisconnect(std::function<void()> handler)
{
    auto self = shared_from_this();
    auto add = [](std::shared_ptr<PlatformClient> client, std::function<void()> handler) -> Awaitable<void> {
        if (!client->held_) co_return;
        // The bus client tells its observers of every end of a connection; only a drop counts here.
        auto closing = client->held_->closing;
        // The callback shares ownership of the mark, so it can still read it after held_ has been
        // reset, and the atomic lets it do so without being on the strand.
        client->held_->bus->onDisconnect([closing, handler = std::move(handler)] {
            if (!closing->load()) handler();
        });
    };
    co_await serialized(add(self, std::move(handler)));
}

Awaitable<void> PlatformClient::startService(std::string id)
{
    JSONValue params = members({{"id", JSONValue(std::move(id))}});
    // The answer is dropped, but an error still reaches the caller as an exception.
    co_await request(BusMethod::Ctl::start, std::move(params), shortTimeout);
}

Awaitable<void> PlatformClient::stopService(std::string id)
{
    JSONValue params = members({{"id", JSONValue(std::move(id))}});
    co_await request(BusMethod::Ctl::stop, std::move(params), longTimeout);
}

Awaitable<JSONValue> PlatformClient::callTool(std::string tool, JSONValue args)
{
    JSONValue params = members({{"tool", JSONValue(std::move(tool))}, {"args", std::move(args)}});
    co_return co_await request("ctl.tools.call", std::move(params), longTimeout);
}

Awaitable<std::optional<CCStatusReport>> PlatformClient::ccStatus()
{
    co_return CCStatusReport::fromPayload(co_await request(BusMethod::Ctl::ccStatus, std::nullopt, shortTimeout));
}

Awaitable<void> PlatformClient::enroll(std::string token, std::string url)
{
    JSONValue params = members({{"token", JSONValue(std::move(token))}, {"url", JSONValue(std::move(url))}});
    co_await request(BusMethod::Ctl::enroll, std::move(params), shortTimeout);
}

Awaitable<std::optional<DeviceAuthzState>> PlatformClient::connectAccount(std::string url,
    std::optional<std::string> ccPublicKey, std::optional<std::string> ccKeyId)
{
    JSONValue::Object object{{"url", JSONValue(std::move(url))}};
    // Absent keys are left out of the params altogether, not sent as null.
    if (ccPublicKey) object["ccPublicKey"] = JSONValue(std::move(*ccPublicKey));
    if (ccKeyId) object["ccKeyId"] = JSONValue(std::move(*ccKeyId));
    JSONValue params = members(std::move(object));
    co_return DeviceAuthzState::fromPayload(co_await request("ctl.cc.connect", std::move(params), shortTimeout));
}

Awaitable<std::optional<DeviceAuthzState>> PlatformClient::connectAccountStatus()
{
    co_return DeviceAuthzState::fromPayload(co_await request("ctl.cc.connect.status", std::nullopt, shortTimeout));
}

Awaitable<std::optional<DeviceAuthzState>> PlatformClient::cancelConnectAccount()
{
    co_return DeviceAuthzState::fromPayload(co_await request("ctl.cc.connect.cancel", std::nullopt, shortTimeout));
}

Awaitable<JSONValue> PlatformClient::configEffective(std::string subject, bool provenance)
{
    JSONValue params = members({{"subject", JSONValue(std::move(subject))}});
    // Both methods take the same params. The panel form passes false and so reads through
    // "config.get".
    const std::string_view method = provenance ? BusMethod::configEffective : BusMethod::configGet;
    co_return co_await request(method, std::move(params), shortTimeout);
}

Awaitable<JSONValue> PlatformClient::configValidate(std::string subject, JSONValue patch)
{
    JSONValue params = members({{"subject", JSONValue(std::move(subject))}, {"patch", std::move(patch)}});
    co_return co_await request(BusMethod::configValidate, std::move(params), shortTimeout);
}

Awaitable<JSONValue> PlatformClient::configPatch(std::string subject, JSONValue patch)
{
    JSONValue params = members({{"subject", JSONValue(std::move(subject))}, {"patch", std::move(patch)}});
    // Sends the same two members as configValidate(), but with the longer time-out.
    co_return co_await request(BusMethod::configPatch, std::move(params), longTimeout);
}

Awaitable<void> PlatformClient::close()
{
    return serialized(doClose(shared_from_this()));
}

Awaitable<void> PlatformClient::doClose(std::shared_ptr<PlatformClient> self)
{
    // Without a bus client there is nothing to close, so calling close() again after it has
    // finished has no effect.
    if (!self->held_) co_return;
    const Held held = *self->held_;
    // Must be set before the bus client closes; otherwise its observers would see an unmarked end
    // and report it as a drop. The local copy keeps the bus client alive during the wait, when
    // held_ may be replaced.
    held.closing->store(true);
    co_await held.bus->close();
    // Another connect() may have stored a newer bus client while this one closed.
    if (self->held_ && self->held_->bus == held.bus) self->held_.reset();
}

} // namespace mirvalo
