#include "mirvalo_agentd/controlcentre/CCLink.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/WireMessage.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/UUID.h"
#include "MirvaloStore/CCLinkStore.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/controlcentre/ControlCentreURL.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

namespace mirvalo {

namespace {

constexpr std::int64_t flushLimit = 100;
constexpr auto idlePoll = std::chrono::seconds(1);
// Longer waits than this are held at it: a duration of nanoseconds overflows a few centuries on.
constexpr std::int64_t longestSleepMs = std::int64_t{100} * 365 * 24 * 3600 * 1000;

// The setting `name` when its whole value is a decimal integer within the signed 64-bit range.
std::optional<std::int64_t> decimalSetting(const Environment& environment, std::string_view name)
{
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::string_view text = found->second;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string replacedEverywhere(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

Date now()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

Awaitable<void> sleepMs(std::int64_t milliseconds)
{
    co_await sleepFor(std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds, 0, longestSleepMs)));
}

// A uniformly drawn whole number from 0 to `limit`, from the system's random source.
std::int64_t drawUpTo(std::int64_t limit)
{
    std::random_device source;
    return std::uniform_int_distribution<std::int64_t>(0, limit)(source);
}

// A wait whose failure is of no interest; a cancellation still shows at the next wait.
Awaitable<void> sleepIgnoringFailure(std::int64_t milliseconds)
{
    try {
        co_await sleepMs(milliseconds);
    } catch (...) {
    }
}

Awaitable<void> send(const WireMessage& message, CCLink::Socket& socket)
{
    co_await socket.sendText(message.encodedString());
}

bool cancelled(const std::exception_ptr& failure)
{
    return isCancellation(failure);
}

} // namespace

// ---- Timings and pure functions -------------------------------------------------------------------------

CCLink::Timings CCLink::Timings::fromEnvironment(const Environment& environment)
{
    Timings timings;
    if (auto heartbeat = decimalSetting(environment, "MIRVALO_HEARTBEAT_MS"); heartbeat && *heartbeat > 0) {
        timings.heartbeatMs = *heartbeat;
    }
    if (auto base = decimalSetting(environment, "MIRVALO_CC_RECONNECT_MS");
        base && *base > 0 && *base <= std::numeric_limits<std::int64_t>::max() / 10) {
        timings.reconnectBaseMs = *base;
        timings.reconnectMaxMs = *base * 10;
    }
    return timings;
}

CCLink::Timings CCLink::Timings::fromEnvironment()
{
    return fromEnvironment(ProcessEnvironment::current());
}

const char* CCLink::stateName(LinkState state) noexcept
{
    switch (state) {
    case LinkState::idle: return "idle";
    case LinkState::connecting: return "connecting";
    case LinkState::connected: return "connected";
    case LinkState::disconnected: return "disconnected";
    }
    return "idle";
}

std::int64_t CCLink::reconnectDelayMs(const Timings& timings, std::int64_t failures) noexcept
{
    const std::int64_t factor = failures > 5 ? 32 : std::int64_t{1} << std::max<std::int64_t>(failures, 0);
    const std::int64_t base = std::max<std::int64_t>(timings.reconnectBaseMs, 0);
    if (base > timings.reconnectMaxMs / factor) return timings.reconnectMaxMs;
    return base * factor;
}

std::int64_t CCLink::jitterLimitMs(std::int64_t delayMs) noexcept
{
    return delayMs / 4 + 1;
}

std::string CCLink::gatewayURL(const std::string& enrolledURL)
{
    return replacedEverywhere(replacedEverywhere(enrolledURL, "https://", "wss://"), "http://", "ws://") + "/gateway";
}

CCLink::ServiceRows CCLink::supervisorRows(std::weak_ptr<Supervisor> weak)
{
    return [weak]() -> Awaitable<std::vector<ServiceStatusReport>> {
        auto supervisor = weak.lock();
        if (!supervisor) throw std::runtime_error("supervisor terminado");
        std::vector<ServiceStatusReport> rows;
        for (const Supervisor::StatusReport& report : co_await supervisor->status()) {
            rows.push_back({.id = report.id, .version = report.version, .state = report.state,
                .recentRestarts = report.restarts, .cpuPercent = std::nullopt, .memoryMB = std::nullopt});
        }
        co_return rows;
    };
}

CCLink::ConfigEpochs CCLink::currentEpochs(std::weak_ptr<ConfigManager> weak)
{
    return [weak]() -> Awaitable<std::map<std::string, std::int64_t>> {
        auto manager = weak.lock();
        if (!manager) throw std::runtime_error("gestor de configuración terminado");
        co_return co_await manager->currentEpochs();
    };
}

// ---- The link ----------------------------------------------------------------------------------------

CCLink::CCLink(const Executor& executor, Parts parts) : SerialObject(executor), parts_(std::move(parts)) {}

Awaitable<void> CCLink::start()
{
    return serialized([](std::shared_ptr<CCLink> self) -> Awaitable<void> {
        if (!self->runTask_) self->runTask_ = self->spawnSerialized(self->run(self->generation_));
        co_return;
    }(shared_from_this()));
}

Awaitable<void> CCLink::stopLink()
{
    return serialized([](std::shared_ptr<CCLink> self) -> Awaitable<void> {
        ++self->generation_;
        if (self->runTask_) std::exchange(self->runTask_, {}).cancel();
        if (self->socket_) std::exchange(self->socket_, nullptr)->close();
        self->state_ = LinkState::idle;
        co_return;
    }(shared_from_this()));
}

Awaitable<JSONValue> CCLink::statusReport()
{
    return serialized(doStatusReport());
}

Awaitable<JSONValue> CCLink::doStatusReport()
{
    auto self = shared_from_this();
    std::int64_t queued = 0;
    try {
        auto count = [store = parts_.store] { return store->pendingCount(); };
        queued = co_await runBlocking(count);
    } catch (...) {
    }
    JSONValue::Object report{{"state", JSONValue(stateName(state_))},
        {"queuedEvents", JSONValue(static_cast<double>(queued))}};
    if (lastHeartbeatAt_) report["lastHeartbeat"] = JSONValue(MirvaloJSON::formatDate(*lastHeartbeatAt_));
    co_return JSONValue(std::move(report));
}

Awaitable<void> CCLink::publish(std::string type, std::optional<JSONValue> payload)
{
    return serialized(doPublish(std::move(type), std::move(payload)));
}

Awaitable<void> CCLink::doPublish(std::string type, std::optional<JSONValue> payload)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const std::optional<Info> info = co_await parts_.enrollment->state();
        if (!info) co_return;
        CCEvent event{.eventId = uuidString(), .deviceId = info->deviceId, .ts = now(), .type = std::move(type),
            .payload = std::move(payload)};
        try {
            auto enqueue = [store = parts_.store, event] { store->enqueue(event); };
            co_await runBlocking(enqueue);
        } catch (...) {
            // Lost; the events already queued are still offered.
        }
        co_await flushEvents();
    } catch (...) {
        failure = std::current_exception();
    }
    if (cancelled(failure)) std::rethrow_exception(failure);
}

Awaitable<void> CCLink::flushEvents()
{
    if (state_ != LinkState::connected || !socket_) co_return;
    const std::shared_ptr<Socket> socket = socket_;
    std::vector<CCEvent> events;
    try {
        auto oldest = [store = parts_.store] { return store->pendingEvents(flushLimit); };
        events = co_await runBlocking(oldest);
    } catch (...) {
        co_return;
    }
    for (CCEvent& event : events) {
        std::exception_ptr failure;
        try {
            const WireMessage message(std::move(event));
            co_await send(message, *socket);
        } catch (...) {
            failure = std::current_exception();
        }
        // One that cannot go stays in the outbox for a later flush.
        if (cancelled(failure)) std::rethrow_exception(failure);
    }
}

std::function<void(const std::string&, const std::optional<JSONValue>&)> CCLink::eventSink(std::weak_ptr<CCLink> weak)
{
    return [weak](const std::string& type, const std::optional<JSONValue>& payload) {
        auto link = weak.lock();
        if (!link) return;
        spawn(link->strand(), [](std::shared_ptr<CCLink> link, std::string type,
                                  std::optional<JSONValue> payload) -> Awaitable<void> {
            co_await link->publish(std::move(type), std::move(payload));
        }(link, type, payload));
    };
}

void CCLink::registerStatusMethod(BusServer& bus, std::weak_ptr<CCLink> weak)
{
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::ccStatus),
        [weak](const BusServer::CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
            auto link = weak.lock();
            if (!link) co_return JSONValue(JSONValue::Object{{"state", JSONValue("idle")}, {"queuedEvents", JSONValue(0.0)}});
            co_return co_await link->statusReport();
        });
}

void CCLink::setInstallHandler(InstallHandler handler)
{
    installHandler_ = std::move(handler);
}

void CCLink::setUpdateHandler(UpdateHandler handler)
{
    updateHandler_ = std::move(handler);
}

void CCLink::setPlatformUpdateHandler(PlatformUpdateHandler handler)
{
    platformUpdateHandler_ = std::move(handler);
}

// ---- The link task -----------------------------------------------------------------------------------

void CCLink::checkRunning(std::uint64_t generation) const
{
    if (generation != generation_) throw CancelledError();
}

Awaitable<std::optional<CCLink::Info>> CCLink::enrolledInfo()
{
    const bool enrolled = co_await parts_.enrollment->isEnrolled();
    std::optional<Info> info;
    if (enrolled) info = co_await parts_.enrollment->state();
    co_return info;
}

Awaitable<void> CCLink::run(std::uint64_t generation)
{
    auto self = shared_from_this();
    std::int64_t failures = 0;
    for (;;) {
        checkRunning(generation);
        std::optional<Info> info;
        try {
            info = co_await enrolledInfo();
        } catch (...) {
            // An enrolment that cannot be read counts as none, and is read again at the next turn.
        }
        checkRunning(generation);
        if (!info) {
            state_ = LinkState::idle;
            co_await sleepIgnoringFailure(std::chrono::duration_cast<std::chrono::milliseconds>(idlePoll).count());
            continue;
        }
        state_ = LinkState::connecting;
        std::exception_ptr failure;
        try {
            co_await runConnection(*info, generation);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            failures = 0;
        } else {
            parts_.logger.debug("CC link caído: " + failureText(failure));
        }
        checkRunning(generation);
        state_ = LinkState::disconnected;
        const std::int64_t delay = reconnectDelayMs(parts_.timings, failures);
        ++failures;
        const std::int64_t jitter = drawUpTo(jitterLimitMs(delay));
        co_await sleepIgnoringFailure(delay > longestSleepMs - jitter ? longestSleepMs : delay + jitter);
    }
}

Awaitable<void> CCLink::runConnection(Info info, std::uint64_t generation)
{
    const std::string token = co_await parts_.enrollment->deviceToken();
    checkRunning(generation);
    ControlCentreURL::warnWhenTokenTravelsInClear(parts_.logger, info.url, parts_.developmentMode);
    auto socket = parts_.connector(WebSocketClient::Request{.url = gatewayURL(info.url),
        .headers = {{"Authorization", "Bearer " + token}},
        .openTimeout = WebSocketClient::defaultOpenTimeout});
    socket_ = socket;
    co_await socket->open();
    checkRunning(generation);
    co_await sendHeartbeat(socket, info);
    checkRunning(generation);
    state_ = LinkState::connected;
    parts_.logger.info("CC link conectado", {{"cc", info.url}});
    co_await flushEvents();
    co_await awaitFirstLoopEnd(std::move(socket), std::move(info));
}

// Runs the heartbeat and the receive loop as two tasks and ends with the first of them. When that one failed,
// the socket is closed before the other is awaited.
Awaitable<void> CCLink::awaitFirstLoopEnd(std::shared_ptr<Socket> socket, Info info)
{
    OneShot<int> firstEnded;
    auto reporting = [](Awaitable<void> loop, OneShot<int> ended, int index) -> Awaitable<void> {
        struct Report {
            OneShot<int> ended;
            int index;
            ~Report() { ended.setValue(index); }
        } report{std::move(ended), index};
        co_await std::move(loop);
    };
    Task<void> loops[2] = {spawnSerialized(reporting(heartbeatLoop(socket, info), firstEnded, 0)),
        spawnSerialized(reporting(receiveLoop(socket), firstEnded, 1))};
    struct CancelBoth {
        Task<void>* loops;
        ~CancelBoth()
        {
            loops[0].cancel();
            loops[1].cancel();
        }
    } cancelBoth{loops};

    const int first = co_await firstEnded.wait();
    std::exception_ptr failure;
    try {
        co_await loops[first].wait();
    } catch (...) {
        failure = std::current_exception();
    }
    Task<void>& other = loops[1 - first];
    other.cancel();
    if (failure) socket->close();
    try {
        co_await other.wait();
    } catch (...) {
    }
    if (failure) std::rethrow_exception(failure);
}

Awaitable<void> CCLink::heartbeatLoop(std::shared_ptr<Socket> socket, Info info)
{
    for (;;) {
        co_await sleepMs(parts_.timings.heartbeatMs);
        co_await sendHeartbeat(socket, info);
    }
}

Awaitable<void> CCLink::receiveLoop(std::shared_ptr<Socket> socket)
{
    for (;;) {
        const WebSocketClient::Message message = co_await socket->receive();
        if (!message.isText) continue;
        std::optional<WireMessage> wire;
        try {
            wire = WireMessage::decode(message.data);
        } catch (const std::exception&) {
            continue;
        }
        // Commands are passed over until the link handles them; heartbeats, events, acks and audit anchors are
        // not for the device.
        if (const auto* ack = wire->as<WireMessage::EventAck>()) {
            std::exception_ptr failure;
            try {
                auto remove = [store = parts_.store, id = ack->eventId] { store->removeEvent(id); };
                co_await runBlocking(remove);
            } catch (...) {
                failure = std::current_exception();
            }
            // A failed removal sends the event again at a later flush.
            if (cancelled(failure)) std::rethrow_exception(failure);
        }
    }
}

Awaitable<void> CCLink::sendHeartbeat(std::shared_ptr<Socket> socket, Info info)
{
    std::vector<ServiceStatusReport> services = co_await parts_.services();
    std::map<std::string, std::int64_t> epochs = co_await parts_.configEpochs();
    Heartbeat heartbeat{.deviceId = info.deviceId, .sessionId = info.sessionId, .primary = info.primary,
        .platformVersion = std::string(MirvaloProtocolInfo::protocolVersion), .ts = now(),
        .services = std::move(services), .configEpochs = std::move(epochs), .metrics = std::nullopt};
    const WireMessage message(std::move(heartbeat));
    co_await send(message, *socket);
    lastHeartbeatAt_ = now();
}

} // namespace mirvalo
