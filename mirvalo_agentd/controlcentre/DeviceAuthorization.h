#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

class DeviceEnrollment;

// Connects the device to a control-centre account without a token typed on the device: the agent asks the
// control centre for a device code and a user code, the user approves the user code at the control centre's
// address, a task of this object polls until the control centre answers, and on approval the device is
// enrolled with the enrolment token the control centre hands out. Local programs start, watch and cancel the
// flow with "ctl.cc.connect", "ctl.cc.connect.status" and "ctl.cc.connect.cancel". Nothing of a flow is
// stored: a restart begins idle.
//
// A serial object: the device-authz request, the pauses and polls of the flow task and the enrolment let the
// other operations in, so the status answers at once while a flow waits. Every connect that starts a flow and
// every cancel opens a new generation; a flow writes its phase, starts its poll task or starts an enrolment
// only while its generation is the current one, so a cancel is never undone by a reply that was already on
// its way. The one exception is an enrolment that completes: the device is then enrolled, and the status
// says so unless a newer flow has begun.
//
// Neither the device code nor the enrolment token ever reaches the status object, a log line or an error
// text.
class DeviceAuthorization : public SerialObject, public std::enable_shared_from_this<DeviceAuthorization> {
public:
    // Where the flow stands. `requesting`, `awaitingApproval` and `enrolling` are a flow in progress; the
    // others are at rest.
    struct Phase {
        enum class Kind { idle, requesting, awaitingApproval, enrolling, enrolled, denied, expired, failed };

        Kind kind = Kind::idle;
        std::string userCode;                               // awaitingApproval
        std::string verificationUri;                        // awaitingApproval
        std::optional<std::string> verificationUriComplete; // awaitingApproval, when the control centre gave it
        std::string deviceId;                               // enrolled
        std::string message;                                // failed

        static Phase of(Kind kind); // a case without payload
        static Phase awaitingApproval(std::string userCode, std::string verificationUri,
            std::optional<std::string> verificationUriComplete);
        static Phase enrolled(std::string deviceId);
        static Phase failed(std::string message);

        bool inProgress() const noexcept;
        // "idle", "requesting", "awaitingApproval", "enrolling", "enrolled", "denied", "expired", "failed".
        std::string_view name() const noexcept;
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    // A control-centre reply outside 200 to 299: "el CC respondió <status>: <text>".
    class DeviceAuthzError : public Error {
    public:
        static DeviceAuthzError httpFailure(int status, const std::string& body);
        int status() const noexcept { return status_; }

    private:
        DeviceAuthzError(std::string description, int status) : Error(std::move(description)), status_(status) {}
        int status_;
    };

    // POST <url>/api/v1/device-authz.
    struct DeviceAuthzRequest {
        std::string hardwareFingerprint;
        std::string platform; // the host key's half before its first "-": "linux"
        std::string arch;     // the half after it: "x86_64"
        std::string platformVersion;

        // This machine's request, the fingerprint read from `environment`.
        static DeviceAuthzRequest current(const Environment& environment);
        JSONValue toJSON() const;
    };

    // Its reply. Fails with DecodingError for a body that is not JSON, a missing required member or one of
    // the wrong type.
    struct DeviceAuthzResponse {
        std::string deviceCode;
        std::string userCode;
        std::string verificationUri;
        std::optional<std::string> verificationUriComplete;
        std::int64_t interval = 0;

        static DeviceAuthzResponse decode(std::string_view body);
    };

    // POST <url>/api/v1/device-authz/poll.
    struct DeviceAuthzPollRequest {
        std::string deviceCode;
        JSONValue toJSON() const;
    };

    // Its reply; decoded under the same rules.
    struct DeviceAuthzPollResponse {
        std::string status;
        std::optional<std::string> enrollmentToken;
        std::optional<std::string> ccPublicKey;
        std::optional<std::string> ccKeyId;

        static DeviceAuthzPollResponse decode(std::string_view body);
    };

    struct Options {
        // Read for the fingerprint, $MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S and $MIRVALO_DEVICE_AUTHZ_DEADLINE_S.
        Environment environment;
        // Development mode: a control centre reached without TLS is not warned about.
        bool developmentMode = false;
    };

    // $MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S when its whole text is an optional "+" or "-" and decimal digits within
    // the signed 64-bit range (negative values too), else 5: the seconds each "slow_down" adds to the pause.
    static std::int64_t slowDownIncrementSeconds(const Environment& environment);
    // $MIRVALO_DEVICE_AUTHZ_DEADLINE_S when its whole text reads as a floating-point number other than NaN,
    // else 900: how long one flow may poll.
    static double overallDeadlineSeconds(const Environment& environment);

    // Idle, with a pause of 5 s and no polls.
    DeviceAuthorization(const Executor& executor, std::shared_ptr<DeviceEnrollment> enrollment, Logger logger,
        Options options);
    // Ends the flow task at its next wait.
    ~DeviceAuthorization();

    // Starts a flow at the control centre at `url`, unless one is in progress: then its phase is returned and
    // the arguments are not looked at. A key or key id given here wins over the poll reply's. Fails with the
    // error of the device-authz request, and the flow then rests in `failed` with that error's text.
    Awaitable<Phase> connect(std::string url, std::optional<std::string> ccPublicKey,
        std::optional<std::string> ccKeyId);
    // {"phase", "intervalSeconds", "polls"} and the phase's own members. Never fails.
    Awaitable<JSONValue> statusJSON() const;
    // Ends the flow task, sets the phase to idle and answers the status object read in the same visit;
    // `polls` and the interval keep their values. Never fails.
    Awaitable<JSONValue> cancel();

    // For the agent's orderly stop: ends the flow task and waits until it has ended, so that nothing of a flow
    // is left running when the loops stop. The status stays as it is. Never fails.
    Awaitable<void> stop();

    // The two exchanges of a flow. A reply outside 200 to 299 fails with DeviceAuthzError; a transport
    // failure (HttpError, CancelledError) and a decoding failure pass on unchanged.
    static Awaitable<DeviceAuthzResponse> requestAuthorization(std::string url, DeviceAuthzRequest request);
    static Awaitable<DeviceAuthzPollResponse> poll(std::string url, std::string deviceCode);

    // Registers "ctl.cc.connect" {url, ccPublicKey?, ccKeyId?}, "ctl.cc.connect.status" and
    // "ctl.cc.connect.cancel" as local-program methods over `authorization`.
    static void registerMethods(BusServer& bus, std::shared_ptr<DeviceAuthorization> authorization);

private:
    // What the flow task works with.
    struct Flow {
        std::string url;
        std::string deviceCode;
        std::optional<std::string> ccPublicKey;
        std::optional<std::string> ccKeyId;
        std::uint64_t generation = 0;
        std::uint64_t number = 0; // counts the flows started; a cancel leaves it
        std::chrono::system_clock::time_point deadline;
    };

    Awaitable<Phase> doConnect(std::string url, std::optional<std::string> ccPublicKey,
        std::optional<std::string> ccKeyId);
    JSONValue status() const;
    bool isCurrent(const Flow& flow) const noexcept { return generation_ == flow.generation; }

    // The flow task. It holds the object only between its waits.
    static Awaitable<void> pollUntilTerminal(std::weak_ptr<DeviceAuthorization> weak, Flow flow);
    // Acts on one poll reply; true when the flow has come to rest (or was superseded) and the task ends.
    static Awaitable<bool> handlePollReply(std::weak_ptr<DeviceAuthorization> weak, const Flow& flow,
        DeviceAuthzPollResponse reply);
    static Awaitable<void> finishEnrollment(std::weak_ptr<DeviceAuthorization> weak, const Flow& flow,
        std::optional<std::string> ccPublicKey, std::optional<std::string> ccKeyId,
        std::optional<std::string> token);

    const std::shared_ptr<DeviceEnrollment> enrollment_;
    const Logger logger_;
    const Options options_;
    const std::int64_t slowDownIncrementSeconds_;
    const double overallDeadlineSeconds_;

    Phase phase_;
    std::int64_t currentInterval_ = 5;
    std::int64_t polls_ = 0;
    Task<void> flowTask_;
    std::uint64_t generation_ = 0;
    std::uint64_t flowNumber_ = 0;
};

} // namespace mirvalo
