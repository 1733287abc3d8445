/*
 * Decides whether an update may be applied now, must be refused, or has to wait for the
 * maintenance window. The gate reads the policy afresh, throws on a wrong owner or channel, and
 * otherwise returns nothing for "go ahead" or a JSON object for "deferred". Deferred updates
 * collect in pending_, and a single background checker re-reads the policy at intervals until the
 * window opens, then applies them in order of arrival. The gate and the checker share pending_ and
 * checkerTask_, so both run serialized on this object.
 */
#include "mirvalo_agentd/updates/UpdateGovernor.h"

#include <array>
#include <charconv>
#include <ctime>
#include <exception>
#include <utility>

#include "MirvaloBus/FailureText.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/supervision/SupervisorTimings.h"

namespace mirvalo {

namespace {

constexpr std::string_view platformSubject = "platform";
// Same text as the subject but another role: this is the updates.owner value under which the gate
// lets updates through, while the subject names the configuration to read.
constexpr std::string_view platformOwner = "platform";
constexpr std::string_view defaultChannel = "estable";
constexpr std::string_view checkIntervalSetting = "MIRVALO_UPDATE_CHECK_MS";
constexpr std::chrono::milliseconds defaultCheckInterval{30000};
constexpr int policyErrorCode = -32001;

// Release channels, lowest rank first.
constexpr std::array<std::string_view, 3> channelRanks{"canary", "beta", "estable"};

// The rank is the index in channelRanks, so the order of that array decides which releases a
// device accepts. An unknown name has no rank.
std::optional<std::size_t> rankOf(std::string_view channel)
{
    for (std::size_t rank = 0; rank < channelRanks.size(); ++rank) {
        if (channelRanks[rank] == channel) return rank;
    }
    return std::nullopt;
}

// The string under updates.<name> of the effective document; none when missing or not a string.
const std::string* updatesText(const JSONValue* effective, std::string_view name)
{
    // A missing level yields null instead of failing. The returned pointer leads into the
    // document, which must outlive it.
    const JSONValue* updates = effective ? effective->find("updates") : nullptr;
    const JSONValue* value = updates ? updates->find(name) : nullptr;
    return value ? value->stringValue() : nullptr;
}

// Whether a window bound was set in a layer rather than left to the schema's default.
bool setInALayer(const JSONValue& provenance, std::string_view path)
{
    const JSONValue* origin = provenance.find(path);
    const std::string* text = origin ? origin->stringValue() : nullptr;
    return text && (*text == "local" || *text == "remote");
}

// A decimal integer with an optional leading sign and nothing else; none when out of range.
std::optional<long long> decimal(std::string_view text)
{
    // The sign is taken off by hand because from_chars does not accept a plus. The digit check
    // that follows also refuses a second sign, as in "--5".
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

} // namespace

// ---- Values --------------------------------------------------------------------------------------

std::string_view UpdateGovernor::PendingUpdate::kindName(Kind kind) noexcept
{
    return kind == Kind::platform ? "platform" : "service";
}

UpdateGovernor::PolicyError UpdateGovernor::PolicyError::notOwner(std::string owner)
{
    return PolicyError(Kind::notOwner,
        "updates.owner=" + owner + ": este dispositivo no aplica updates — observa y reporta");
}

UpdateGovernor::PolicyError UpdateGovernor::PolicyError::channelMismatch(std::string device, std::string release)
{
    return PolicyError(Kind::channelMismatch,
        "canal del release '" + release + "' por debajo del canal del dispositivo '" + device + "'");
}

JSONRPCError UpdateGovernor::PolicyError::rpcError() const
{
    // Both kinds of refusal share one code; the description tells them apart.
    return JSONRPCError(policyErrorCode, description());
}

bool UpdateGovernor::Window::isOpen(int minute) const noexcept
{
    // Both bounds are inclusive, so equal bounds leave one minute open. An end before the start
    // wraps past midnight: for 22:00 to 06:00 (1320 and 360), minute 1400 passes the first test
    // below, 100 passes the second, and 720 passes neither.
    if (endMinute >= startMinute) return startMinute <= minute && minute <= endMinute;
    return minute >= startMinute || minute <= endMinute;
}

std::optional<int> UpdateGovernor::minuteOfDay(std::optional<std::string_view> text)
{
    if (!text) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        // Empty pieces are dropped, so ":7::30" still yields 7 and 30, while "7:30:00" has three
        // pieces and is refused.
        if (!piece.empty()) pieces.push_back(piece);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (pieces.size() != 2) return std::nullopt;
    const std::optional<long long> hour = decimal(pieces[0]);
    const std::optional<long long> minute = decimal(pieces[1]);
    // The ranges are checked before the arithmetic, so the cast cannot overflow and the result
    // lies in 0 to 1439: "22:30" gives 22 * 60 + 30 = 1350.
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
    return static_cast<int>(*hour * 60 + *minute);
}

int UpdateGovernor::currentMinuteOfDay()
{
    const std::time_t now = std::time(nullptr);
    // localtime_r alone may keep the zone it read first; tzset takes TZ as it is now, under the
    // C library's own lock.
    ::tzset();
    std::tm local{};
    // If the local time cannot be worked out, the minute counts as midnight.
    if (!::localtime_r(&now, &local)) return 0;
    return local.tm_hour * 60 + local.tm_min;
}

std::chrono::milliseconds UpdateGovernor::checkIntervalMs(const Environment& environment)
{
    const std::optional<std::chrono::nanoseconds> setting = millisecondSetting(environment, checkIntervalSetting);
    // Zero and negative settings fall back to the default as well; with no pause the checker would
    // re-read the policy without rest.
    if (!setting || setting->count() <= 0) return defaultCheckInterval;
    // Whole milliseconds, as given; a value beyond what a duration holds was held at its limit.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*setting);
}

std::chrono::milliseconds UpdateGovernor::checkIntervalMs()
{
    return checkIntervalMs(ProcessEnvironment::current());
}

// ---- The governor -----------------------------------------------------------------------------

UpdateGovernor::UpdateGovernor(const Executor& executor, std::shared_ptr<ConfigManager> configManager,
    Logger logger, Apply apply, MinuteClock clock, IntervalSource checkInterval)
    : SerialObject(executor),
      configManager_(std::move(configManager)),
      logger_(std::move(logger)),
      apply_(std::move(apply)),
      clock_(clock ? std::move(clock) : MinuteClock(&UpdateGovernor::currentMinuteOfDay)),
      checkInterval_(checkInterval ? std::move(checkInterval)
                                   : IntervalSource([] { return UpdateGovernor::checkIntervalMs(); }))
{
}

UpdateGovernor::~UpdateGovernor()
{
    // The checker holds just a weak reference, so it may be asleep at this point; cancelling ends
    // that sleep at once instead of after the interval.
    if (checkerTask_) checkerTask_->cancel();
}

Awaitable<std::optional<JSONValue>> UpdateGovernor::gate(PendingUpdate update,
    std::optional<std::string> releaseChannel, bool force)
{
    return serialized(doGate(std::move(update), std::move(releaseChannel), force));
}

// The order of the tests matters: owner and channel come before force, so a forced update skips
// the maintenance window but neither of those refusals.
Awaitable<std::optional<JSONValue>> UpdateGovernor::doGate(PendingUpdate update,
    std::optional<std::string> releaseChannel, bool force)
{
    const Policy policy = co_await readPolicy();
    if (policy.owner != platformOwner) throw PolicyError::notOwner(policy.owner);
    if (releaseChannel) {
        const std::optional<std::size_t> device = rankOf(policy.channel);
        const std::optional<std::size_t> release = rankOf(*releaseChannel);
        // Compared when both names are known. A "beta" device (rank 1) refuses a "canary" release
        // (0) and accepts "beta" (1) and "estable" (2).
        if (device && release && *release < *device) {
            throw PolicyError::channelMismatch(policy.channel, *releaseChannel);
        }
    }
    if (force) co_return std::nullopt;
    if (!policy.window || policy.window->isOpen(clock_())) co_return std::nullopt;

    const std::string kind(PendingUpdate::kindName(update.kind));
    // Queued before the checker is started, because a pass that finds nothing pending ends the
    // checker.
    pending_.push_back(std::move(update));
    startChecker();
    logger_.notice("update diferido: ventana de mantenimiento cerrada",
        {{"window", policy.window->displayText}, {"kind", kind}});
    co_return JSONValue(JSONValue::Object{{"deferred", true}, {"window", policy.window->displayText}});
}

Awaitable<UpdateGovernor::Policy> UpdateGovernor::readPolicy()
{
    // These values stand when the configuration cannot be read: the platform owns updates, the
    // channel is "estable" and no window holds them back.
    Policy policy{std::string(platformOwner), std::string(defaultChannel), std::nullopt};
    std::optional<JSONValue> read;
    try {
        read = co_await configManager_->effectiveWithProvenance(std::string(platformSubject));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return policy;
    }
    const JSONValue* effective = read->find("effective");
    if (const std::string* owner = updatesText(effective, "owner")) policy.owner = *owner;
    if (const std::string* channel = updatesText(effective, "channel")) policy.channel = *channel;

    const JSONValue* provenance = read->find("provenance");
    if (!provenance || !provenance->objectValue()) co_return policy;
    // One bound set in a layer is enough; the other may then come from the schema's default. With
    // neither set there is no window, even though the effective document may show default times.
    if (!setInALayer(*provenance, "$.updates.windowStart") && !setInALayer(*provenance, "$.updates.windowEnd")) {
        co_return policy;
    }
    const std::string* startText = updatesText(effective, "windowStart");
    const std::string* endText = updatesText(effective, "windowEnd");
    const std::optional<int> start = startText ? minuteOfDay(*startText) : std::nullopt;
    const std::optional<int> end = endText ? minuteOfDay(*endText) : std::nullopt;
    // A bound that is missing or does not parse leaves the policy without a window, which the gate
    // and the checker treat as open.
    if (start && end) policy.window = Window{*start, *end, *startText + "\u2013" + *endText};
    co_return policy;
}

void UpdateGovernor::startChecker()
{
    // A set handle means a checker is still due to look at pending_, so a further deferral just
    // joins the queue.
    if (checkerTask_) return;
    checkerTask_ = spawnSerialized(checkLoop(weak_from_this()));
}

Awaitable<void> UpdateGovernor::checkLoop(std::weak_ptr<UpdateGovernor> weak)
{
    for (;;) {
        std::chrono::milliseconds interval{};
        {
            // The strong reference lives in this block alone and is released before the sleep;
            // held longer, it would keep the governor alive and its destructor from cancelling the
            // checker.
            const std::shared_ptr<UpdateGovernor> self = weak.lock();
            if (!self) co_return;
            if (co_await self->checkPassIsDone()) co_return;
            // Asked for again each round, so a changed setting applies from the next sleep.
            interval = self->checkInterval_();
        }
        try {
            co_await sleepFor(interval);
        } catch (const CancelledError&) {
            // Only the governor's end cancels the checker: nothing is left to check.
            co_return;
        }
    }
}

Awaitable<bool> UpdateGovernor::checkPassIsDone()
{
    if (pending_.empty()) {
        // Clearing the handle lets the next deferral start a new checker.
        checkerTask_.reset();
        co_return true;
    }
    const Policy policy = co_await readPolicy();
    // Judged by the policy just read, so a window that was moved since the deferral counts as it
    // is now, and one that was removed releases the queue.
    if (policy.window && !policy.window->isOpen(clock_())) co_return false;

    // Taken as a whole, before the first wait: a deferral from here on starts a checker of its own.
    std::vector<PendingUpdate> taken = std::exchange(pending_, {});
    checkerTask_.reset();
    logger_.notice("ventana de mantenimiento abierta — aplicando " + std::to_string(taken.size()) +
                   " update(s) diferido(s)");
    for (PendingUpdate& update : taken) {
        std::exception_ptr failure;
        try {
            co_await apply_(std::move(update));
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed update is logged and not queued again, and the rest go on: if the second of
        // three fails, the third is still applied.
        if (!failure) continue;
        if (isCancellation(failure)) co_return true; // the agent is going away
        logger_.error("update diferido falló al aplicarse: " + failureText(failure));
    }
    co_return true;
}

} // namespace mirvalo
