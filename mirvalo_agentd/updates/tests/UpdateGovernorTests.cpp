// The update governor over a real configuration manager and "config" folder: the window, owner
// and channel rules of `gate`, and the checker that applies deferred updates once the window
// opens, with an injected clock and an apply hook that records and can be held.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/OneShot.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "mirvalo_agentd/updates/UpdateGovernor.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;
using PendingUpdate = UpdateGovernor::PendingUpdate;

namespace {

// Part of the log line written for a deferral. Tests count it to tell how many updates were put
// off, or that none was.
constexpr std::string_view closedWindowNotice = "update diferido: ventana de mantenimiento cerrada";

// Minutes since midnight, the unit of the injected clock: at(23, 30) is 23 * 60 + 30 = 1410.
int at(int hour, int minute)
{
    return hour * 60 + minute;
}

// The URL is what tells the updates of a test apart: the hook records it, and holds or fails by
// it. The remaining fields are the same for all of them.
PendingUpdate update(std::string url, PendingUpdate::Kind kind = PendingUpdate::Kind::service)
{
    return PendingUpdate{kind, std::move(url), "abc123", std::nullopt, false};
}

// Encoded just as `outcomeOf` encodes a real reply, so the two can be compared as text.
std::string deferredReply(std::string_view window)
{
    return MirvaloJSON::encode(JSONValue(JSONValue::Object{{"deferred", true}, {"window", std::string(window)}}));
}

// What a gate answered, taken on the loop: "ahora", the deferral reply as JSON, or the
// refusal's description.
Awaitable<std::string> outcomeOf(Awaitable<std::optional<JSONValue>> gate)
{
    // An empty reply means that the caller may go ahead now. Just policy refusals become text;
    // another exception passes through and surfaces in the test that waits for it.
    try {
        const std::optional<JSONValue> reply = co_await std::move(gate);
        co_return reply ? MirvaloJSON::encode(*reply) : "ahora";
    } catch (const UpdateGovernor::PolicyError& error) {
        co_return "rechazo: " + error.description();
    }
}

// The apply hook of the tests: it reports every update it is handed (before it waits), waits
// while the test holds that URL, and fails for the URLs the test marks.
class Hook {
public:
    UpdateGovernor::Apply apply()
    {
        // Lock, report, wait, fail, in that order. Reporting first lets a test know that an update
        // has arrived while it is still held, and lets failing updates show up in `next` like the
        // others.
        return [this](PendingUpdate update) -> Awaitable<void> {
            std::optional<OneShot<>> hold;
            bool fails = false;
            {
                // The block ends the lock before the `co_await` below. Held across the wait, the
                // mutex would block `hold` and `fail`, and could be unlocked on another thread.
                std::lock_guard lock(mutex_);
                if (const auto found = holds_.find(update.url); found != holds_.end()) hold = found->second;
                fails = failing_.count(update.url) > 0;
            }
            // The test may go on from here, so whatever it set up for this URL has been read
            // already.
            entered_.second.push(update.url);
            if (hold) co_await hold->wait();
            if (fails) throw Error("descarga rechazada: " + update.url);
        };
    }

    // Takes effect for updates handed over later, so call it before the window opens.
    void fail(const std::string& url)
    {
        std::lock_guard lock(mutex_);
        failing_.insert(url);
    }

    // The hook waits at `url` until the returned one-shot is set.
    OneShot<> hold(const std::string& url)
    {
        std::lock_guard lock(mutex_);
        // The first call for a URL creates its one-shot, and later calls return the same one. The
        // copy shares its state with the one in the map, which is why setting it from the test
        // releases the hook.
        return holds_[url];
    }

    // The URL of the next update handed to the hook.
    Awaitable<std::string> next() { co_return (co_await entered_.first.next()).value_or("<fin>"); }

private:
    // Guards the two containers below: tests fill them from their own thread while the hook reads
    // them on the loop.
    std::mutex mutex_;
    std::map<std::string, OneShot<>> holds_;
    std::set<std::string> failing_;
    // The first half is read by `next`, the second is written by the hook.
    std::pair<AsyncStream<std::string>, AsyncStream<std::string>::Producer> entered_ =
        AsyncStream<std::string>::make();
};

class UpdateGovernorTest : public testsupport::LoopFixture {
protected:
    UpdateGovernorTest()
    {
        fs::create_directories(config);
        // Lines may come from the loop while a test searches them, so both the sink and
        // `linesWith` take the mutex.
        logger.setSink([this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
        manager = std::make_shared<ConfigManager>(loop.executor(), config, logger);
    }

    // The loop stops first: no task of it outlives what the test hands the governor.
    ~UpdateGovernorTest() override
    {
        loop.stop();
        governor.reset();
    }

    // Separate from the constructor because one test needs a manager that does not know this
    // subject.
    void registerPlatform() { run(manager->registerSubject("platform", PlatformConfigSchema::schema())); }

    // A governor over the manager, on the injected clock, pausing `interval` between passes.
    void makeGovernor(std::chrono::milliseconds interval = std::chrono::milliseconds(2))
    {
        checkInterval = interval;
        // Clock and interval are functions that read atomics, so a test can move the time while
        // the checker runs; the next pass then sees the new minute.
        governor = std::make_shared<UpdateGovernor>(
            loop.executor(), manager, logger, hook.apply(), [this] { return minute.load(); },
            [this] { return checkInterval.load(); });
    }

    // Writes the layer's file directly, past the manager. The tables below rely on a gate asked
    // afterwards answering by the new content.
    void writeLayer(std::string_view layer, std::string_view document)
    {
        writeFile(config / ("platform." + std::string(layer) + ".json"), document);
    }

    // Asks the governor on the loop and blocks for the answer as text: "ahora", the deferral's
    // JSON or the refusal.
    std::string gate(PendingUpdate pending, std::optional<std::string> channel = std::nullopt, bool force = false)
    {
        return run(outcomeOf(governor->gate(std::move(pending), std::move(channel), force)));
    }

    // Blocks until the hook has been handed an update, which makes it the tests' way to wait for
    // the checker without sleeping.
    std::string nextApplied() { return run(hook.next()); }

    // The log lines that contain `text`.
    std::vector<std::string> linesWith(std::string_view text)
    {
        std::lock_guard lock(linesMutex);
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    TemporaryFolder folder;
    fs::path config = folder / "config";
    Logger logger{"net.kelvandor.mirvalo.agentd", "UpdateGovernor"};
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::shared_ptr<ConfigManager> manager;
    // The apply function given to the governor points back at this object, so it is declared
    // before the governor and outlives it.
    Hook hook;
    // Noon lies outside the 22:00–02:00 window that the deferral tests use, so they begin with the
    // window closed.
    std::atomic<int> minute{at(12, 0)};
    std::atomic<std::chrono::milliseconds> checkInterval{std::chrono::milliseconds(2)};
    std::shared_ptr<UpdateGovernor> governor;
};

} // namespace

// ---- Pieces ---------------------------------------------------------------------------------

TEST(UpdateGovernorPieces, MinuteOfDayReadsHoursAndMinutesAndNothingElse)
{
    // Empty pieces between colons are dropped, so "12::30" and ":12:30:" both give 12 * 60 + 30 =
    // 750, while ":" leaves no piece at all. A sign is accepted if the value stays in range:
    // "-0:05" is minute 5, "-1:00" is nothing. Spaces, fractions, hex and overflowing digits give
    // no minute.
    const std::vector<std::pair<std::optional<std::string>, std::optional<int>>> cases = {
        {"02:00", 120}, {"00:00", 0}, {"23:59", 1439}, {"12::30", 750}, {":12:30:", 750}, {"7:5", 425},
        {"+1:+5", 65}, {"-0:05", 5}, {"24:00", std::nullopt}, {"07:60", std::nullopt}, {"-1:00", std::nullopt},
        {"12", std::nullopt}, {"1:2:3", std::nullopt}, {"", std::nullopt}, {":", std::nullopt},
        {" 1:00", std::nullopt}, {"1 :00", std::nullopt}, {"1.5:00", std::nullopt}, {"0x1:00", std::nullopt},
        {"+:00", std::nullopt}, {"--1:00", std::nullopt}, {"99999999999999999999:00", std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(UpdateGovernor::minuteOfDay(text), expected) << text.value_or("<ausente>");
    }
}

TEST(UpdateGovernorPieces, CheckIntervalFallsBackTo30SecondsForAnythingButAPositiveNumber)
{
    // The whole text has to be one positive integer. A leading plus is fine, but a unit, a leading
    // space, zero, a negative value or one too large for the type gives the default of 30000 ms.
    const std::vector<std::pair<std::optional<std::string>, long long>> cases = {{std::nullopt, 30000},
        {"abc", 30000}, {"", 30000}, {"5000", 5000}, {"+5000", 5000}, {"0", 30000}, {"-1", 30000},
        {"-5000", 30000}, {"1234567890123456789012345", 30000}, {"5000ms", 30000}, {" 5000", 30000}};
    for (const auto& [value, expected] : cases) {
        Environment environment{{"PATH", "/usr/bin"}};
        // The absent case leaves the variable out altogether, which is not the same input as the
        // empty text tested beside it.
        if (value) environment["MIRVALO_UPDATE_CHECK_MS"] = *value;
        EXPECT_EQ(UpdateGovernor::checkIntervalMs(environment).count(), expected) << value.value_or("<ausente>");
    }
}

// No loop runs here: nothing reads the environment while it changes.
TEST(UpdateGovernorPieces, CheckIntervalOfTheProcessIsReadAtEveryCall)
{
    const char* previous = std::getenv("MIRVALO_UPDATE_CHECK_MS");
    // The value is copied, because the pointer from `getenv` may no longer be valid once `setenv`
    // has changed the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("MIRVALO_UPDATE_CHECK_MS", "+5000", 1);
    EXPECT_EQ(UpdateGovernor::checkIntervalMs().count(), 5000);
    ::setenv("MIRVALO_UPDATE_CHECK_MS", "0", 1);
    // A second answer that differs within one process shows that the value is not kept from the
    // first call.
    EXPECT_EQ(UpdateGovernor::checkIntervalMs().count(), 30000);
    // Puts back exactly what was there, including the absence of the variable, for the tests that
    // follow in this process.
    if (saved) ::setenv("MIRVALO_UPDATE_CHECK_MS", saved->c_str(), 1);
    else ::unsetenv("MIRVALO_UPDATE_CHECK_MS");
}

// A fixed-offset zone each way, so the expected minute needs no zone database.
TEST(UpdateGovernorPieces, CurrentMinuteFollowsTheProcessTimeZone)
{
    const char* previous = std::getenv("TZ");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // POSIX writes these offsets with the sign reversed: "XYZ-05:30" lies 5 h 30 min east of UTC,
    // so local time is UTC plus 330 minutes, and "ABC+07" is UTC minus 420.
    const std::vector<std::pair<const char*, int>> zones = {{"UTC0", 0}, {"XYZ-05:30", 330}, {"ABC+07", -420}};
    for (const auto& [zone, offset] : zones) {
        ::setenv("TZ", zone, 1);
        // Read the UTC minute on both sides, so that a minute turning over in between is seen.
        const auto utcMinute = [] {
            // Seconds since the epoch modulo one day, divided by 60, give the UTC minute with no
            // use of the zone under test.
            const std::time_t now = std::time(nullptr);
            return static_cast<int>((now % 86400) / 60);
        };
        const int before = utcMinute();
        const int local = UpdateGovernor::currentMinuteOfDay();
        const int after = utcMinute();
        // The remainder is taken twice because it can be negative in C++. For UTC minute 60 and
        // offset -420: -360, plus 1440 is 1080, which is 18:00 of the day before.
        const auto shifted = [offset = offset](int utc) { return ((utc + offset) % 1440 + 1440) % 1440; };
        EXPECT_TRUE(local == shifted(before) || local == shifted(after)) << zone << ": " << local;
    }
    // The `tzset` after this makes the C library take up the restored zone, so later local times
    // do not keep the last test zone.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(UpdateGovernorPieces, PolicyErrorsAreAnsweredAsMinus32001WithTheirText)
{
    const auto notOwner = UpdateGovernor::PolicyError::notOwner("os");
    EXPECT_EQ(notOwner.kind(), UpdateGovernor::PolicyError::Kind::notOwner);
    EXPECT_EQ(notOwner.rpcError(),
        JSONRPCError(-32001, "updates.owner=os: este dispositivo no aplica updates — observa y reporta"));
    // The device's channel is the first argument and the release's the second, although the text
    // names them the other way round. Both are strings, so swapping them would compile.
    EXPECT_EQ(UpdateGovernor::PolicyError::channelMismatch("beta", "canary").description(),
        "canal del release 'canary' por debajo del canal del dispositivo 'beta'");
    EXPECT_EQ(PendingUpdate::kindName(PendingUpdate::Kind::service), "service");
    EXPECT_EQ(PendingUpdate::kindName(PendingUpdate::Kind::platform), "platform");
}

// ---- The gate -------------------------------------------------------------------------------

TEST_F(UpdateGovernorTest, WindowTable)
{
    struct Case {
        std::string local;  // the local layer file, none when empty
        std::string remote; // likewise the remote one
        int now;
        std::string expected; // "ahora" or the window of the deferral
    };
    // Start 1320 is greater than end 120, so this window runs over midnight: a minute is inside
    // when it is at least 1320 or at most 120. Hence 23:30, 0:00 and 2:00 pass, while 2:01 and
    // 21:59 are deferred.
    const std::string night = R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})";
    // A window within one day. Both bounds belong to it, so 6:00 still passes and 6:01 does not.
    const std::string early = R"({"updates": {"windowStart": "02:00", "windowEnd": "06:00"}})";
    // Equal bounds leave a window of one minute, not a whole day.
    const std::string single = R"({"updates": {"windowStart": "03:00", "windowEnd": "03:00"}})";
    // Just one bound is set, so the other comes from its default: the expected window begins at
    // 02:00.
    const std::string endOnly = R"({"updates": {"windowEnd": "05:00"}})";
    const std::vector<Case> cases = {
        {night, "", at(23, 30), "ahora"}, {night, "", at(0, 0), "ahora"}, {night, "", at(2, 0), "ahora"},
        {night, "", at(2, 1), "22:00–02:00"}, {night, "", at(21, 59), "22:00–02:00"},
        {"", early, at(2, 0), "ahora"}, {"", early, at(6, 0), "ahora"}, {"", early, at(6, 1), "02:00–06:00"},
        {"", early, at(1, 59), "02:00–06:00"},
        {single, "", at(3, 0), "ahora"}, {single, "", at(2, 59), "03:00–03:00"},
        {single, "", at(3, 1), "03:00–03:00"},
        {endOnly, "", at(12, 0), "02:00–05:00"}, {endOnly, "", at(3, 0), "ahora"},
        // The defaults alone impose no window.
        {"", "", at(12, 0), "ahora"}, {R"({"updates": {"channel": "beta"}})", "", at(12, 0), "ahora"},
        // One bound in each layer; the remote layer wins over the local one.
        {R"({"updates": {"windowStart": "10:00"}})", R"({"updates": {"windowEnd": "11:00"}})", at(12, 0),
            "10:00–11:00"},
        {night, R"({"updates": {"windowStart": "13:00"}})", at(12, 0), "13:00–02:00"},
        // Texts a hand-edited layer may hold: shown as written, or no window when they do not parse.
        {R"({"updates": {"windowStart": "9:00", "windowEnd": "+10:00"}})", "", at(12, 0), "9:00–+10:00"},
        {R"({"updates": {"windowStart": "25:00", "windowEnd": "03:00"}})", "", at(12, 0), "ahora"},
        {R"({"updates": {"windowStart": 22, "windowEnd": "03:00"}})", "", at(12, 0), "ahora"},
        {R"({"updates": "nada"})", "", at(12, 0), "ahora"},
    };
    registerPlatform();
    // One governor serves the whole table, and its deferred updates pile up in the queue. The hour
    // between passes keeps the checker from applying them when a later case opens the window.
    makeGovernor(std::chrono::hours(1));
    for (const Case& c : cases) {
        // Both layers go before each case, so nothing is left of the case before. Removing a file
        // that is not there is no error.
        fs::remove(config / "platform.local.json");
        fs::remove(config / "platform.remote.json");
        if (!c.local.empty()) writeLayer("local", c.local);
        if (!c.remote.empty()) writeLayer("remote", c.remote);
        minute = c.now;
        const std::string expected = c.expected == "ahora" ? "ahora" : deferredReply(c.expected);
        EXPECT_EQ(gate(update("u")), expected) << c.local << " / " << c.remote << " at " << c.now;
    }
}

TEST_F(UpdateGovernorTest, OwnerAndChannelTable)
{
    struct Case {
        std::string local;
        std::optional<std::string> release;
        bool force;
        std::string expected;
    };
    // Expected with and without `force`: forcing an update does not get round the owner rule, nor
    // the channel rule in the cases below.
    const std::string notOwner = "rechazo: updates.owner=mdm: este dispositivo no aplica updates — observa y reporta";
    const auto mismatch = [](std::string_view device, std::string_view release) {
        return "rechazo: canal del release '" + std::string(release) + "' por debajo del canal del dispositivo '" +
               std::string(device) + "'";
    };
    // A local layer that sets just the channel; the owner then stays at its default, which lets
    // the update through to the channel check.
    const auto channel = [](std::string_view name) {
        return R"({"updates": {"channel": ")" + std::string(name) + R"("}})";
    };
    // The channels run estable, beta, canary, from strictest to loosest. A device takes releases
    // of its own channel or a stricter one: beta accepts estable and beta and refuses canary. A
    // release without a channel is not checked. The owner is compared exactly, so "Platform" with
    // a capital is refused.
    const std::vector<Case> cases = {
        {R"({"updates": {"owner": "mdm"}})", std::nullopt, true, notOwner},
        {R"({"updates": {"owner": "mdm"}})", "estable", false, notOwner},
        {R"({"updates": {"owner": "os"}})", std::nullopt, false,
            "rechazo: updates.owner=os: este dispositivo no aplica updates — observa y reporta"},
        {R"({"updates": {"owner": "Platform"}})", std::nullopt, false,
            "rechazo: updates.owner=Platform: este dispositivo no aplica updates — observa y reporta"},
        {"", "beta", false, mismatch("estable", "beta")},
        {"", "beta", true, mismatch("estable", "beta")},
        {"", "canary", false, mismatch("estable", "canary")},
        {"", "estable", false, "ahora"},
        {"", std::nullopt, false, "ahora"},
        {channel("beta"), "estable", false, "ahora"},
        {channel("beta"), "beta", false, "ahora"},
        {channel("beta"), "canary", false, mismatch("beta", "canary")},
        {channel("canary"), "canary", false, "ahora"},
        {channel("canary"), "beta", false, "ahora"},
        {channel("canary"), "estable", false, "ahora"},
        // A name outside the three, on either side, skips the check.
        {"", "nightly", false, "ahora"},
        {"", "stable", false, "ahora"},
        {channel("nightly"), "canary", false, "ahora"},
    };
    registerPlatform();
    makeGovernor(std::chrono::hours(1));
    for (const Case& c : cases) {
        fs::remove(config / "platform.local.json");
        if (!c.local.empty()) writeLayer("local", c.local);
        EXPECT_EQ(gate(update("u"), c.release, c.force), c.expected)
            << c.local << " release " << c.release.value_or("<ausente>") << " force " << c.force;
    }
    // No case sets a window, so each answer came from the owner and channel rules and nothing was
    // put off.
    EXPECT_TRUE(linesWith(closedWindowNotice).empty());
}

TEST_F(UpdateGovernorTest, UnreadablePolicyIsPlatformOwnedEstableWithoutWindow)
{
    // No "platform" subject registered: the manager cannot answer, whatever the files say.
    writeLayer("local", R"({"updates": {"owner": "mdm", "channel": "canary", "windowStart": "22:00",
                                         "windowEnd": "02:00"}})");
    makeGovernor(std::chrono::hours(1));
    // Under the written file this would be refused for its owner, and noon lies outside its
    // window. "ahora" shows that none of it was used.
    EXPECT_EQ(gate(update("u")), "ahora");
    // A canary device would accept a beta release; the refusal names "estable", the channel
    // assumed without a readable policy.
    EXPECT_EQ(gate(update("u"), "beta"), "rechazo: canal del release 'beta' por debajo del canal del dispositivo 'estable'");
}

// ---- Deferral and the checker ---------------------------------------------------------------

TEST_F(UpdateGovernorTest, ForceRunsAtOnceAndQueuesNothingWhileTheSameUpdateTwiceIsAppliedTwice)
{
    registerPlatform();
    writeLayer("local", R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})");
    makeGovernor();
    // The window is closed at noon, so `force` is what lets this one through.
    EXPECT_EQ(gate(update("forced"), std::nullopt, true), "ahora");
    const std::string deferred = deferredReply("22:00–02:00");
    EXPECT_EQ(gate(update("a")), deferred);
    EXPECT_EQ(gate(update("b")), deferred);
    // The same URL again gets a place of its own in the queue; the applied order below is a, b, a.
    EXPECT_EQ(gate(update("a")), deferred);

    // Opens the window for the checker, which looks at the clock again within a few milliseconds.
    minute = at(23, 0);
    EXPECT_EQ(nextApplied(), "a");
    EXPECT_EQ(nextApplied(), "b");
    EXPECT_EQ(nextApplied(), "a");
    // The forced update never reached the queue: the one pass took exactly the three.
    EXPECT_EQ(linesWith("aplicando").size(), 1u);
    EXPECT_EQ(linesWith("ventana de mantenimiento abierta — aplicando 3 update(s) diferido(s)").size(), 1u);
}

TEST_F(UpdateGovernorTest, ThreeDeferredUpdatesAreAppliedInOrderWhenTheWindowOpensAndAFailureIsLogged)
{
    registerPlatform();
    writeLayer("local", R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})");
    makeGovernor();
    // Marked before the window opens, so the hook already knows it when the second update arrives.
    hook.fail("second");
    EXPECT_EQ(gate(update("first")), deferredReply("22:00–02:00"));
    // A different kind in the middle shows that services and platform share one queue and its
    // order.
    EXPECT_EQ(gate(update("second", PendingUpdate::Kind::platform)), deferredReply("22:00–02:00"));
    EXPECT_EQ(gate(update("third")), deferredReply("22:00–02:00"));
    const auto notices = linesWith(closedWindowNotice);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_NE(notices[0].find("notice"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("kind=service window=22:00–02:00"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("kind=platform window=22:00–02:00"), std::string::npos) << notices[1];

    // 1:30 is past midnight but still inside 22:00–02:00, so the window counts as open.
    minute = at(1, 30);
    EXPECT_EQ(nextApplied(), "first");
    EXPECT_EQ(nextApplied(), "second");
    // The third arrives although the second failed: one failure does not end the pass.
    EXPECT_EQ(nextApplied(), "third");
    const auto opened = linesWith("ventana de mantenimiento abierta — aplicando ");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find(" notice "), std::string::npos) << opened[0];
    EXPECT_NE(opened[0].find("aplicando 3 update(s) diferido(s)"), std::string::npos) << opened[0];
    // Updates are applied one after another, so the failure of the second had been logged before
    // the third was handed over. No further wait is needed here.
    const auto failed = linesWith("update diferido falló al aplicarse: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" error "), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("update diferido falló al aplicarse: descarga rechazada: second"), std::string::npos);
}

TEST_F(UpdateGovernorTest, AGateWhileAPassAppliesIsAppliedByALaterPass)
{
    registerPlatform();
    writeLayer("local", R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})");
    makeGovernor();
    // The hold must exist before the window opens, otherwise the hook could go through "a" without
    // stopping.
    const OneShot<> release = hook.hold("a");
    EXPECT_EQ(gate(update("a")), deferredReply("22:00–02:00"));
    minute = at(22, 0);
    EXPECT_EQ(nextApplied(), "a"); // and held there

    // The pass is now stuck in "a". The window has to be closed again, or the gate would let "b"
    // run at once instead of queueing it.
    minute = at(12, 0);
    EXPECT_EQ(gate(update("b")), deferredReply("22:00–02:00"));
    // Ends the first pass. "b" joined the queue after that pass had taken its updates, so it waits
    // for one that finds the window open again.
    release.setValue();
    minute = at(22, 30);
    EXPECT_EQ(nextApplied(), "b");
    // Two passes of one update each. If the running pass had picked up "b", there would be a
    // single line.
    EXPECT_EQ(linesWith("aplicando 1 update(s) diferido(s)").size(), 2u);
}

TEST_F(UpdateGovernorTest, AWindowRemovedByAPatchLetsTheNextPassApply)
{
    registerPlatform();
    // Set through the manager this time, not by writing a file, so that the patch below changes
    // the same settings by the same way.
    run(manager->apply("platform", MirvaloJSON::decode(R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})"),
        ConfigOrigin::ui));
    makeGovernor();
    EXPECT_EQ(gate(update("a")), deferredReply("22:00–02:00"));
    EXPECT_EQ(gate(update("b")), deferredReply("22:00–02:00"));
    // Owner and channel are not looked at again: a change of them meanwhile changes nothing.
    run(manager->apply("platform",
        MirvaloJSON::decode(R"({"updates": {"windowStart": null, "windowEnd": null, "owner": "mdm"}})"),
        ConfigOrigin::ui));
    // The clock still says noon: it is the missing window, not the time, that lets these go.
    EXPECT_EQ(nextApplied(), "a");
    EXPECT_EQ(nextApplied(), "b");
}

TEST_F(UpdateGovernorTest, TheFirstPassRunsAtOnceAndTheIntervalIsAskedBeforeEverySleep)
{
    registerPlatform();
    writeLayer("local", R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})");
    // The clock is read by the gate as well as by the checker, so the shared list of events needs
    // a lock.
    std::mutex mutex;
    std::vector<std::string> events;
    OneShot<> fourthSleep;
    // Returns how many sleeps have been recorded so far, the current one included; the clock
    // ignores that number.
    auto record = [&](const char* event) {
        std::lock_guard lock(mutex);
        events.emplace_back(event);
        return std::count(events.begin(), events.end(), "sleep");
    };
    // Built by hand because `makeGovernor` offers a clock and an interval that leave no trace.
    governor = std::make_shared<UpdateGovernor>(
        loop.executor(), manager, logger, hook.apply(),
        [&] {
            record("clock");
            return at(12, 0);
        },
        [&] {
            // The first three sleeps last 1 ms. The fourth wakes the test and lasts an hour, so no
            // fifth pass can add events before they are compared.
            const auto sleeps = record("sleep");
            if (sleeps == 4) fourthSleep.setValue();
            return sleeps < 4 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(std::chrono::hours(1));
        });
    EXPECT_EQ(gate(update("a")), deferredReply("22:00–02:00"));
    run(fourthSleep.wait());
    // The governor's functions refer to the locals of this test, so it is let go before they are.
    governor.reset();
    std::lock_guard lock(mutex);
    // The gate's own look at the clock, then each pass's, each followed by its sleep.
    EXPECT_EQ(events, (std::vector<std::string>{"clock", "clock", "sleep", "clock", "sleep", "clock", "sleep",
                          "clock", "sleep"}));
}

// The checker holds the governor weakly: once the agent lets the governor go, the checker's
// sleep ends and nothing is left running on the loop, although an update still waited.
TEST(UpdateGovernorStop, TheCheckerEndsWithTheGovernorAndKeepsNothingAlive)
{
    TemporaryFolder folder;
    const fs::path config = folder / "config";
    writeFile(config / "platform.local.json", R"({"updates": {"windowStart": "22:00", "windowEnd": "02:00"}})");
    // Shared with the sink, which may live on in copies of the logger. It needs no lock: the loop
    // is run by one thread, and the test reads the lines after that thread has finished.
    auto lines = std::make_shared<std::vector<std::string>>();
    Logger logger("net.kelvandor.mirvalo.agentd", "UpdateGovernor");
    logger.setSink([lines](std::string_view line) { lines->emplace_back(line); });

    boost::asio::io_context context;
    std::weak_ptr<UpdateGovernor> gone;
    std::optional<std::string> reply;
    // The coroutine owns the manager and the governor, so its end is the agent letting go of them.
    // By then "a" is queued and the checker has an hour to sleep.
    auto body = [&]() -> Awaitable<void> {
        auto manager = std::make_shared<ConfigManager>(context.get_executor(), config, logger);
        // Without the subject the gate would find no window and answer "ahora", and nothing would
        // be left waiting to test.
        co_await manager->registerSubject("platform", PlatformConfigSchema::schema());
        auto governor = std::make_shared<UpdateGovernor>(
            context.get_executor(), manager, logger, [](PendingUpdate) -> Awaitable<void> { co_return; },
            [] { return at(12, 0); }, [] { return std::chrono::milliseconds(std::chrono::hours(1)); });
        gone = governor;
        reply = co_await outcomeOf(governor->gate(update("a"), std::nullopt, false));
    };
    // `body` is a named lambda because the coroutine reads its captures through it, and it has to
    // exist until the loop is done.
    spawn(context.get_executor(), body());
    // run() returns only once no work is left: a checker still asleep would hold it for an hour.
    auto finished = std::async(std::launch::async, [&] { context.run(); });
    const bool ended = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Makes `run` return even with work left, so the `get` below cannot hang and a failure is
    // reported after 30 s.
    if (!ended) context.stop();
    finished.get();
    ASSERT_TRUE(ended) << "a task was still waiting on the loop";
    EXPECT_EQ(reply, deferredReply("22:00–02:00"));
    // Reaching the end of the loop is not enough: nothing may still own the governor either.
    EXPECT_TRUE(gone.expired());
    // Ending the checker early is normal, so it must not show up in the log as an error.
    for (const std::string& line : *lines) EXPECT_EQ(line.find(" error "), std::string::npos) << line;
}
