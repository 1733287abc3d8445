/*
 * Gets this device approved by the control centre and then enrols it: connect asks for a device
 * code, and a background task polls with it until an approval, a denial, an expiry or a cancel.
 * Calls and task run serialized and share the phase, the interval and the counters without a lock,
 * but each suspension lets others in, so state is tested again after a wait. generation_ tells
 * whether a flow is still wanted, flowNumber_ which one was started last. The task holds the
 * object weakly; the bus methods at the end expose connect, status and cancel.
 */
#include "mirvalo_agentd/controlcentre/DeviceAuthorization.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/controlcentre/ControlCentreURL.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "mirvalo_agentd/controlcentre/DeviceFingerprint.h"
#include "mirvalo_agentd/supervision/SupervisorTimings.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace mirvalo {

namespace {

// Used when the setting is missing or cannot be read; the same holds for the deadline below, which
// comes to 15 minutes.
constexpr std::int64_t defaultSlowDownSeconds = 5;
constexpr double defaultDeadlineSeconds = 900;

// The text of a setting without one leading "+", when a digit (or, for numbers, a dot or a letter of "inf")
// follows it; a sign after the "+" stays and fails the reading.
std::string_view withoutPlus(std::string_view text)
{
    // std::from_chars takes no leading plus, so "+5" is read as "5". In "+-5" the plus stays, the
    // reading fails and the default applies; a lone "+" fails likewise.
    if (text.size() > 1 && text.front() == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

// The view points into the environment's own string and holds only as long as that. A variable set
// to an empty text counts as given and then fails the number reading.
std::optional<std::string_view> setting(const Environment& environment, std::string_view name)
{
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return std::string_view(found->second);
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum = 0;
    // Signed overflow is undefined in C++, hence the builtin. A sum overflows only when both
    // operands have the same sign, so the sign of b alone tells the side: the maximum plus 5 stays
    // the maximum.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// `now` plus `seconds`, held at the clock's limits instead of overflowing; an infinite deadline never comes.
std::chrono::system_clock::time_point wallDeadline(std::chrono::system_clock::time_point now, double seconds)
{
    using TimePoint = std::chrono::system_clock::time_point;
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Worked out as a double so that huge or infinite settings can be compared with the limits
    // before any conversion. The rounding, some hundreds of nanoseconds for present dates, does
    // not matter here. NaN would pass both tests below and must not come in;
    // overallDeadlineSeconds keeps it out.
    const double target = static_cast<double>(ticks) + seconds * 1e9;
    // 2^63 as a double: every value below it converts to int64 without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (target >= limit) return TimePoint::max();
    if (target <= -limit) return TimePoint::min();
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(target))));
}

// Whether the running task has been asked to stop.
Awaitable<bool> taskCancelled()
{
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// `text` with every occurrence of `secret` masked: a control centre may echo a device code or a token in the
// texts it answers, and those texts reach the status and the log.
std::string withheld(std::string text, const std::string& secret)
{
    static constexpr std::string_view mask = "[oculto]";
    // An empty secret is found at every position, so without this the loop would insert masks for
    // ever.
    if (secret.empty()) return text;
    // The search goes on behind the inserted mask: a secret that is itself part of the mask's text
    // would otherwise be found again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
    return text;
}

// POSTs `body` and answers the body of a 2xx reply.
Awaitable<std::string> exchange(std::string url, JSONValue body)
{
    const HttpResponse response = co_await HttpClient::postJSON(std::move(url), MirvaloJSON::encode(body));
    // Any status outside 200 to 299 becomes an exception that carries the status and the text of
    // the refusal. pollUntilTerminal treats it like a broken connection and tries again; doConnect
    // gives up.
    if (response.status < 200 || response.status > 299) {
        throw DeviceAuthorization::DeviceAuthzError::httpFailure(
            response.status, DeviceEnrollment::refusalText(response.body));
    }
    co_return response.body;
}

} // namespace

// ---- Phases, errors and records -----------------------------------------------------------

DeviceAuthorization::Phase DeviceAuthorization::Phase::of(Kind kind)
{
    // The other factories start from here. phase_ is replaced as a whole, so a code or message of
    // an earlier phase does not linger in the next.
    Phase phase;
    phase.kind = kind;
    return phase;
}

DeviceAuthorization::Phase DeviceAuthorization::Phase::awaitingApproval(std::string userCode,
    std::string verificationUri, std::optional<std::string> verificationUriComplete)
{
    Phase phase = of(Kind::awaitingApproval);
    phase.userCode = std::move(userCode);
    phase.verificationUri = std::move(verificationUri);
    phase.verificationUriComplete = std::move(verificationUriComplete);
    return phase;
}

DeviceAuthorization::Phase DeviceAuthorization::Phase::enrolled(std::string deviceId)
{
    Phase phase = of(Kind::enrolled);
    phase.deviceId = std::move(deviceId);
    return phase;
}

DeviceAuthorization::Phase DeviceAuthorization::Phase::failed(std::string message)
{
    Phase phase = of(Kind::failed);
    phase.message = std::move(message);
    return phase;
}

// While this holds, connect starts nothing new and answers the present phase. The phases of rest,
// which include failed and enrolled, allow a new flow.
bool DeviceAuthorization::Phase::inProgress() const noexcept
{
    return kind == Kind::requesting || kind == Kind::awaitingApproval || kind == Kind::enrolling;
}

// These names go out as "phase" in the status, so clients see a change to them. With no default
// label, a compiler can warn when a new kind lacks its name.
std::string_view DeviceAuthorization::Phase::name() const noexcept
{
    switch (kind) {
    case Kind::idle: return "idle";
    case Kind::requesting: return "requesting";
    case Kind::awaitingApproval: return "awaitingApproval";
    case Kind::enrolling: return "enrolling";
    case Kind::enrolled: return "enrolled";
    case Kind::denied: return "denied";
    case Kind::expired: return "expired";
    case Kind::failed: return "failed";
    }
    return "idle";
}

DeviceAuthorization::DeviceAuthzError DeviceAuthorization::DeviceAuthzError::httpFailure(int status,
    const std::string& body)
{
    return DeviceAuthzError("el CC respondió " + std::to_string(status) + ": " + body, status);
}

DeviceAuthorization::DeviceAuthzRequest DeviceAuthorization::DeviceAuthzRequest::current(const Environment& environment)
{
    const std::string_view key = HostPlatform::executableKey;
    // Splits at the first dash: a key "linux-x64" gives platform "linux" and arch "x64". Without a
    // dash npos + 1 wraps to 0, and both fields get the whole key.
    const std::size_t dash = key.find('-');
    return DeviceAuthzRequest{.hardwareFingerprint = DeviceFingerprint::current(environment),
        .platform = std::string(key.substr(0, dash)),
        .arch = std::string(key.substr(dash + 1)),
        .platformVersion = std::string(MirvaloProtocolInfo::protocolVersion)};
}

JSONValue DeviceAuthorization::DeviceAuthzRequest::toJSON() const
{
    return JSONValue(JSONValue::Object{{"hardwareFingerprint", JSONValue(hardwareFingerprint)},
        {"platform", JSONValue(platform)}, {"arch", JSONValue(arch)}, {"platformVersion", JSONValue(platformVersion)}});
}

// Only verificationUriComplete may be missing. The interval is taken as it comes; doConnect raises
// a negative one to 0.
DeviceAuthorization::DeviceAuthzResponse DeviceAuthorization::DeviceAuthzResponse::decode(std::string_view body)
{
    const boost::json::value tree = MirvaloJSON::parse(body);
    const RecordReader reader(tree);
    return DeviceAuthzResponse{.deviceCode = reader.required<std::string>("deviceCode"),
        .userCode = reader.required<std::string>("userCode"),
        .verificationUri = reader.required<std::string>("verificationUri"),
        .verificationUriComplete = reader.optional<std::string>("verificationUriComplete"),
        .interval = reader.required<std::int64_t>("interval")};
}

JSONValue DeviceAuthorization::DeviceAuthzPollRequest::toJSON() const
{
    return JSONValue(JSONValue::Object{{"deviceCode", JSONValue(deviceCode)}});
}

// Only the status is required, since a pending reply has nothing more to tell. Whether an approval
// brought its token is tested in finishEnrollment.
DeviceAuthorization::DeviceAuthzPollResponse DeviceAuthorization::DeviceAuthzPollResponse::decode(std::string_view body)
{
    const boost::json::value tree = MirvaloJSON::parse(body);
    const RecordReader reader(tree);
    return DeviceAuthzPollResponse{.status = reader.required<std::string>("status"),
        .enrollmentToken = reader.optional<std::string>("enrollmentToken"),
        .ccPublicKey = reader.optional<std::string>("ccPublicKey"),
        .ccKeyId = reader.optional<std::string>("ccKeyId")};
}

// ---- Settings -------------------------------------------------------------------------------

std::int64_t DeviceAuthorization::slowDownIncrementSeconds(const Environment& environment)
{
    const auto given = setting(environment, "MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S");
    if (!given) return defaultSlowDownSeconds;
    const std::string_view text = withoutPlus(*given);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "7" gives 7, while "7s", an empty text or a value
    // beyond 64 bits gives the default. Negative values are accepted.
    if (error != std::errc() || end != text.data() + text.size()) return defaultSlowDownSeconds;
    return value;
}

double DeviceAuthorization::overallDeadlineSeconds(const Environment& environment)
{
    const auto given = setting(environment, "MIRVALO_DEVICE_AUTHZ_DEADLINE_S");
    if (!given) return defaultDeadlineSeconds;
    const std::string_view text = withoutPlus(*given);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "1e3" gives 1000 and "inf" a flow that never expires; "15m" is refused for its trailing
    // letter, and "nan" because no deadline can be worked out from it.
    if (error != std::errc() || end != text.data() + text.size() || std::isnan(value)) return defaultDeadlineSeconds;
    return value;
}

// ---- The object ------------------------------------------------------------------------------

DeviceAuthorization::DeviceAuthorization(const Executor& executor, std::shared_ptr<DeviceEnrollment> enrollment,
    Logger logger, Options options)
    : SerialObject(executor), enrollment_(std::move(enrollment)), logger_(std::move(logger)),
      options_(std::move(options)), slowDownIncrementSeconds_(slowDownIncrementSeconds(options_.environment)),
      overallDeadlineSeconds_(overallDeadlineSeconds(options_.environment))
{
}

// Cancels without waiting; the task holds only a weak pointer and does not need the object to end.
DeviceAuthorization::~DeviceAuthorization()
{
    if (flowTask_) flowTask_.cancel();
}

Awaitable<DeviceAuthorization::Phase> DeviceAuthorization::connect(std::string url,
    std::optional<std::string> ccPublicKey, std::optional<std::string> ccKeyId)
{
    return serialized(doConnect(std::move(url), std::move(ccPublicKey), std::move(ccKeyId)));
}

Awaitable<JSONValue> DeviceAuthorization::statusJSON() const
{
    // The lambda captures nothing and gets the object as a parameter. Captures would die with the
    // lambda object while the coroutine still runs, whereas parameters are kept in its frame;
    // cancel and stop do the same.
    auto read = [](const DeviceAuthorization* self) -> Awaitable<JSONValue> { co_return self->status(); };
    return serialized(read(this));
}

// Does not wait for the task to end, unlike stop. The phase becomes idle whatever it was, also
// when no flow is running.
Awaitable<JSONValue> DeviceAuthorization::cancel()
{
    auto stop = [](DeviceAuthorization* self) -> Awaitable<JSONValue> {
        if (self->flowTask_) self->flowTask_.cancel();
        self->flowTask_ = {};
        // Puts the running flow out of date, so a reply already on its way no longer moves the
        // phase, nor does a device-authz request still open in doConnect.
        ++self->generation_;
        self->phase_ = Phase::of(Phase::Kind::idle);
        co_return self->status();
    };
    return serialized(stop(this));
}

Awaitable<void> DeviceAuthorization::stop()
{
    auto end = [](DeviceAuthorization* self) -> Awaitable<void> {
        // Taken out before the wait, which lets other calls in: a second stop or a cancel then
        // finds no task. The phase is left as it stands.
        const Task<void> task = std::exchange(self->flowTask_, {});
        ++self->generation_;
        if (!task) co_return;
        task.cancel();
        try {
            co_await task.wait();
        } catch (const std::exception&) {
            // Ended: that is all the stop needs.
        }
    };
    return serialized(end(this));
}

// The interval and the number of polls are always given, the rest only in the phase it belongs to.
// The device code and the enrolment token are never part of it.
JSONValue DeviceAuthorization::status() const
{
    JSONValue::Object members{{"phase", JSONValue(phase_.name())}, {"intervalSeconds", JSONValue(currentInterval_)},
        {"polls", JSONValue(polls_)}};
    if (phase_.kind == Phase::Kind::awaitingApproval) {
        members["userCode"] = JSONValue(phase_.userCode);
        members["verificationUri"] = JSONValue(phase_.verificationUri);
        if (phase_.verificationUriComplete) members["verificationUriComplete"] = JSONValue(*phase_.verificationUriComplete);
    }
    if (phase_.kind == Phase::Kind::enrolled) members["deviceId"] = JSONValue(phase_.deviceId);
    if (phase_.kind == Phase::Kind::failed) members["error"] = JSONValue(phase_.message);
    return JSONValue(std::move(members));
}

// Runs on the strand; the device-authz request lets other operations in.
Awaitable<DeviceAuthorization::Phase> DeviceAuthorization::doConnect(std::string url,
    std::optional<std::string> ccPublicKey, std::optional<std::string> ccKeyId)
{
    // A second connect during a flow does not replace it: its URL and keys are ignored and it gets
    // the present phase.
    if (phase_.inProgress()) co_return phase_;
    if (flowTask_) flowTask_.cancel();
    flowTask_ = {};
    polls_ = 0;
    // Set before the first suspension, so that a connect arriving during the request below sees a
    // flow in progress.
    phase_ = Phase::of(Phase::Kind::requesting);
    const std::uint64_t generation = ++generation_;
    // Raised only here, while generation_ also moves on cancel and stop. finishEnrollment needs
    // the difference to tell a cancelled flow from a replaced one.
    const std::uint64_t number = ++flowNumber_;

    // The enrolment token comes back in a poll reply over the same URL.
    ControlCentreURL::warnWhenTokenTravelsInClear(logger_, url, options_.developmentMode);
    std::optional<DeviceAuthzResponse> reply;
    std::exception_ptr failure;
    try {
        reply = co_await requestAuthorization(url, DeviceAuthzRequest::current(options_.environment));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // At rest, so that a later connect starts anew, and saying why.
        if (generation_ == generation) phase_ = Phase::failed(failureText(failure));
        std::rethrow_exception(failure);
    }
    // Cancelled while the reply was on its way: the flow stays called off.
    if (generation_ != generation) co_return phase_;

    // Counted from the arrival of the reply, so the time spent on the request is not taken off the
    // user's.
    const auto deadline = wallDeadline(std::chrono::system_clock::now(), overallDeadlineSeconds_);
    // A negative interval becomes 0, which means polling without a pause. Setting it anew also
    // drops what slow_down added in an earlier flow.
    currentInterval_ = std::max<std::int64_t>(reply->interval, 0);
    phase_ = Phase::awaitingApproval(reply->userCode, reply->verificationUri, reply->verificationUriComplete);
    logger_.info("device-authz iniciado", {{"userCode", reply->userCode}, {"uri", reply->verificationUri}});
    // The task gets a weak pointer and its own copy of all it needs. The device code is moved out
    // of the reply last, after the phase and the log have used the other members.
    flowTask_ = spawnSerialized(pollUntilTerminal(weak_from_this(),
        Flow{.url = std::move(url),
            .deviceCode = std::move(reply->deviceCode),
            .ccPublicKey = std::move(ccPublicKey),
            .ccKeyId = std::move(ccKeyId),
            .generation = generation,
            .number = number,
            .deadline = deadline}));
    co_return phase_;
}

Awaitable<DeviceAuthorization::DeviceAuthzResponse> DeviceAuthorization::requestAuthorization(std::string url,
    DeviceAuthzRequest request)
{
    const std::string body = co_await exchange(url + "/api/v1/device-authz", request.toJSON());
    co_return DeviceAuthzResponse::decode(body);
}

// Touches no member of the object, so the flow task can await the reply without keeping the object
// alive.
Awaitable<DeviceAuthorization::DeviceAuthzPollResponse> DeviceAuthorization::poll(std::string url,
    std::string deviceCode)
{
    const JSONValue request = DeviceAuthzPollRequest{std::move(deviceCode)}.toJSON();
    const std::string body = co_await exchange(url + "/api/v1/device-authz/poll", request);
    co_return DeviceAuthzPollResponse::decode(body);
}

// ---- The flow task ----------------------------------------------------------------------------

// Runs on the strand as the flow task. Between its waits it takes the object for a moment; while it waits it
// holds nothing, so the agent can let the object go and the task then ends at its next step.
Awaitable<void> DeviceAuthorization::pollUntilTerminal(std::weak_ptr<DeviceAuthorization> weak, Flow flow)
{
    // One round is pause, poll, answer, so the first poll also waits one interval. Each wait is
    // followed by a test for cancellation and for a newer flow before anything shared is changed.
    for (;;) {
        std::int64_t interval = 0;
        {
            auto self = weak.lock();
            if (!self || !self->isCurrent(flow) || co_await taskCancelled()) co_return;
            // Read afresh each round, so an interval raised by slow_down counts from the next
            // pause on.
            interval = self->currentInterval_;
        }
        if (interval > 0) {
            try {
                co_await sleepFor(saturatingSeconds(interval));
            } catch (const std::exception&) {
                // An interrupted pause counts as over; the test below ends a cancelled task.
            }
        }
        if (co_await taskCancelled()) co_return;
        {
            auto self = weak.lock();
            if (!self || !self->isCurrent(flow)) co_return;
            // Tested only here, after the pause: a pause that runs past the deadline is not cut short.
            if (std::chrono::system_clock::now() >= flow.deadline) {
                self->phase_ = Phase::of(Phase::Kind::expired);
                self->logger_.warning("device-authz: deadline global vencido sin aprobación");
                co_return;
            }
            // Counted before the request goes out, so failed polls are included.
            ++self->polls_;
        }

        std::optional<DeviceAuthzPollResponse> reply;
        std::exception_ptr failure;
        try {
            reply = co_await poll(flow.url, flow.deviceCode);
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before the failure is looked at: a cancel makes the poll throw as well, and that
        // is no reason to log or retry.
        if (co_await taskCancelled()) co_return;
        if (failure) {
            auto self = weak.lock();
            if (!self || !self->isCurrent(flow)) co_return;
            self->logger_.debug("device-authz poll falló, se reintenta: " + withheld(failureText(failure), flow.deviceCode));
            // A failed poll does not end the flow, be it the network, an HTTP refusal or an
            // unreadable reply. It is tried again after the same interval until the deadline
            // passes.
            continue;
        }
        if (co_await handlePollReply(weak, flow, std::move(*reply))) co_return;
    }
}

// Answers true when the flow is over and the task must end, false when it should poll again.
Awaitable<bool> DeviceAuthorization::handlePollReply(std::weak_ptr<DeviceAuthorization> weak, const Flow& flow,
    DeviceAuthzPollResponse reply)
{
    auto self = weak.lock();
    // A reply that lands after a cancel or a newer connect changes nothing.
    if (!self || !self->isCurrent(flow)) co_return true;
    if (reply.status == "pending") co_return false;
    if (reply.status == "slow_down") {
        // The increase stays for the rest of the flow: with an interval of 5 and the default step
        // of 5, two slow_down replies lead to 10 and then 15 seconds.
        self->currentInterval_ = saturatingSum(self->currentInterval_, self->slowDownIncrementSeconds_);
        self->logger_.debug(
            "device-authz: slow_down → intervalo " + std::to_string(self->currentInterval_) + "s");
        co_return false;
    }
    if (reply.status == "approved") {
        // Let go before the enrolment, which may take long, so that this frame does not keep the
        // object alive; finishEnrollment locks it again for as long as it needs.
        self.reset();
        // A key given to connect wins; an empty one counts as given.
        auto key = flow.ccPublicKey ? flow.ccPublicKey : std::move(reply.ccPublicKey);
        // Chosen apart from the key: a key given to connect without an id is paired with the id
        // from the reply.
        auto keyId = flow.ccKeyId ? flow.ccKeyId : std::move(reply.ccKeyId);
        co_await finishEnrollment(weak, flow, std::move(key), std::move(keyId), std::move(reply.enrollmentToken));
        co_return true;
    }
    if (reply.status == "denied") {
        self->phase_ = Phase::of(Phase::Kind::denied);
        self->logger_.info("device-authz: aprobación denegada");
    } else if (reply.status == "expired") {
        self->phase_ = Phase::of(Phase::Kind::expired);
        self->logger_.info("device-authz: autorización expirada");
    } else {
        // An unknown status ends the flow instead of being polled again, and its text is shown
        // with the device code masked.
        self->phase_ = Phase::failed("estado desconocido del CC: " + withheld(reply.status, flow.deviceCode));
    }
    co_return true;
}

Awaitable<void> DeviceAuthorization::finishEnrollment(std::weak_ptr<DeviceAuthorization> weak, const Flow& flow,
    std::optional<std::string> ccPublicKey, std::optional<std::string> ccKeyId, std::optional<std::string> token)
{
    std::shared_ptr<DeviceEnrollment> enrollment;
    {
        auto self = weak.lock();
        if (!self || !self->isCurrent(flow)) co_return;
        // Tested before the phase changes, so an approval without a token goes straight to failed
        // and no enrolment is tried.
        if (!token || token->empty()) {
            self->phase_ = Phase::failed("el CC aprobó pero no entregó enrollment token");
            co_return;
        }
        self->phase_ = Phase::of(Phase::Kind::enrolling);
        // A pointer of its own lets the enrolment run on after the object has been released at the
        // end of this block.
        enrollment = self->enrollment_;
    }

    std::optional<std::string> deviceId;
    std::exception_ptr failure;
    try {
        deviceId = (co_await enrollment->enroll(*token, flow.url, std::move(ccPublicKey), std::move(ccKeyId))).deviceId;
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (deviceId) {
        // The device is enrolled now, even when the flow was cancelled meanwhile; only a newer flow keeps its
        // own phase.
        if (self->flowNumber_ == flow.number) self->phase_ = Phase::enrolled(*deviceId);
        self->logger_.info("device-authz: enrolado", {{"deviceId", *deviceId}});
        co_return;
    }
    // An enrolment that a cancel aborted is not reported as a failure of the flow that replaced it.
    if (!self->isCurrent(flow)) co_return;
    const std::string text = withheld(withheld(failureText(failure), *token), flow.deviceCode);
    self->phase_ = Phase::failed("enrolamiento falló: " + text);
    self->logger_.warning("device-authz: enrolamiento falló: " + text);
}

// ---- Bus methods ----------------------------------------------------------------------------

namespace {

// A member that is not a string counts as missing: for url this means a refusal, for the keys that
// those of the approval reply are used.
std::optional<std::string> textParam(const std::optional<JSONValue>& params, std::string_view key)
{
    const JSONValue* member = params ? params->find(key) : nullptr;
    if (!member || !member->stringValue()) return std::nullopt;
    return *member->stringValue();
}

// Answers once the device code is there, not when the device is approved; the caller follows the
// rest through ctl.cc.connect.status.
Awaitable<JSONValue> connectMethod(std::shared_ptr<DeviceAuthorization> authorization, std::optional<JSONValue> params)
{
    std::optional<std::string> url = textParam(params, "url");
    if (!url) throw JSONRPCError(RPCErrorCode::invalidParams, "ctl.cc.connect exige {url}");
    std::exception_ptr failure;
    try {
        co_await authorization->connect(std::move(*url), textParam(params, "ccPublicKey"), textParam(params, "ccKeyId"));
    } catch (...) {
        failure = std::current_exception();
    }
    // Read anew instead of using the phase from connect, since the reply needs the user code and
    // the counters in JSON form.
    if (!failure) co_return co_await authorization->statusJSON();
    // A call cancelled with its connection is answered by the bus itself.
    if (isCancellation(failure)) std::rethrow_exception(failure);
    throw JSONRPCError(RPCErrorCode::internalError, "device-authz falló al iniciar: " + failureText(failure));
}

} // namespace

// Each handler holds a shared pointer, so the object lives at least as long as the handlers do.
void DeviceAuthorization::registerMethods(BusServer& bus, std::shared_ptr<DeviceAuthorization> authorization)
{
    LocalCaller::registerMethod(bus, "ctl.cc.connect",
        [authorization](const BusServer::CallerContext&, std::optional<JSONValue> params) {
            // Passed by value, so the coroutine has its own hold on the object while the request
            // is under way.
            return connectMethod(authorization, std::move(params));
        });
    LocalCaller::registerMethod(bus, "ctl.cc.connect.status",
        [authorization](const BusServer::CallerContext&, std::optional<JSONValue>) {
            return authorization->statusJSON();
        });
    LocalCaller::registerMethod(bus, "ctl.cc.connect.cancel",
        [authorization](const BusServer::CallerContext&, std::optional<JSONValue>) { return authorization->cancel(); });
}

} // namespace mirvalo
