#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"

namespace mirvalo {

// Decides, for every service or platform update the control centre orders, whether this device
// applies it now, refuses it or defers it to the maintenance window, and applies the deferred
// ones once the window opens. The policy is the group "updates" of the platform configuration:
// who owns updates here ("owner"), the release channel the device follows ("channel") and the
// daily window ("windowStart", "windowEnd", local time HH:MM). It is read again at every call.
//
// Deferred updates wait in memory only: they are lost when the agent stops. While some wait, a
// checker task looks at the window every `checkIntervalMs` (first at once) and, once the window
// is open or gone, takes the whole list and applies it, one update after another. Owner and
// channel are not looked at again then. The checker holds the governor weakly and ends with it.
//
// A serial object: `gate` takes its turn, and the waits inside it (the configuration manager)
// and inside a pass (the apply hook) let other calls run in between.
class UpdateGovernor : public SerialObject, public std::enable_shared_from_this<UpdateGovernor> {
public:
    // One update to apply, as the command that ordered it gave it.
    struct PendingUpdate {
        enum class Kind { service, platform };

        Kind kind = Kind::service;
        std::string url;
        std::string sha256;                    // the artifact's expected SHA-256, as given
        std::optional<std::string> expectedId; // the id the artifact must carry (service only)
        bool allowDowngrade = false;           // service only; false for the platform

        // "service" or "platform".
        static std::string_view kindName(Kind kind) noexcept;

        friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
    };

    // A refusal; its description is what the control centre receives.
    class PolicyError : public Error {
    public:
        enum class Kind {
            notOwner,        // the configured owner is not "platform"
            channelMismatch, // the release's channel ranks below the device's
        };

        // "updates.owner=<owner>: este dispositivo no aplica updates — observa y reporta"
        static PolicyError notOwner(std::string owner);
        // "canal del release '<release>' por debajo del canal del dispositivo '<device>'"
        static PolicyError channelMismatch(std::string device, std::string release);

        Kind kind() const noexcept { return kind_; }

        // How the command handlers answer it: -32001 with the description.
        JSONRPCError rpcError() const;

    private:
        PolicyError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

        Kind kind_;
    };

    // The daily maintenance window, in minutes after local midnight (0 to 1439). Both ends count;
    // an end before the start crosses midnight; equal ends open the window for that one minute.
    struct Window {
        int startMinute = 0;
        int endMinute = 0;
        std::string displayText; // the two configured texts as written, joined by "–" (U+2013)

        bool isOpen(int minute) const noexcept;
    };

    // Carries out one deferred update. A failure it throws is logged by the governor, at level
    // error, as "update diferido falló al aplicarse: " and its text; the update is not queued
    // again and the pass goes on with the next one.
    using Apply = std::function<Awaitable<void>(PendingUpdate update)>;
    // The current local wall time, as minutes after midnight.
    using MinuteClock = std::function<int()>;
    // The pause between two passes of the checker, asked before every pause.
    using IntervalSource = std::function<std::chrono::milliseconds()>;

    // An empty `clock` is `currentMinuteOfDay`, an empty `checkInterval` the process's
    // `checkIntervalMs()`. Nothing starts before the first deferral.
    UpdateGovernor(const Executor& executor, std::shared_ptr<ConfigManager> configManager, Logger logger,
        Apply apply, MinuteClock clock = {}, IntervalSource checkInterval = {});
    // Ends a checker that is waiting for its next pass.
    ~UpdateGovernor();

    // Policy, owner (exactly "platform"), channel (when a release channel is given and both
    // names are among "canary", "beta", "estable"), then force, then the window. Nothing: apply
    // the update now (the caller runs it). {"deferred": true, "window": <display text>}: the
    // update was queued. Throws PolicyError.
    Awaitable<std::optional<JSONValue>> gate(PendingUpdate update, std::optional<std::string> releaseChannel,
        bool force);

    // The minute of the day of an "HH:MM" text: split at ":" without empty pieces, exactly two
    // pieces, each a decimal integer (a leading sign allowed), hour 0–23, minute 0–59.
    static std::optional<int> minuteOfDay(std::optional<std::string_view> text);

    // The local wall time as minutes after midnight, in the process's time zone (TZ, read again
    // at every call).
    static int currentMinuteOfDay();

    // MIRVALO_UPDATE_CHECK_MS (see millisecondSetting); 30000 when missing, unparsable, zero or
    // negative, since the checker must pause between passes.
    static std::chrono::milliseconds checkIntervalMs(const Environment& environment);
    static std::chrono::milliseconds checkIntervalMs();

private:
    struct Policy {
        std::string owner;
        std::string channel;
        std::optional<Window> window;
    };

    Awaitable<std::optional<JSONValue>> doGate(PendingUpdate update, std::optional<std::string> releaseChannel,
        bool force);
    // Owner "platform", channel "estable" and no window when the platform subject cannot be read.
    Awaitable<Policy> readPolicy();
    void startChecker();
    static Awaitable<void> checkLoop(std::weak_ptr<UpdateGovernor> weak);
    // True when the checker is done: nothing waits any more, or the window was open (or gone)
    // and this pass applied what waited.
    Awaitable<bool> checkPassIsDone();

    const std::shared_ptr<ConfigManager> configManager_;
    const Logger logger_;
    const Apply apply_;
    const MinuteClock clock_;
    const IntervalSource checkInterval_;
    std::vector<PendingUpdate> pending_; // in the order deferred
    std::optional<Task<void>> checkerTask_;
};

} // namespace mirvalo
