// The device-code flow in-process against the test control centre (plain HTTP on loopback), with the
// object's log lines at debug level: its settings, its log lines and levels, the limits of its clocks and
// counters, and what never reaches a log line.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirvalo_agentd/controlcentre/DeviceAuthorization.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/Eventually.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::json;
using testsupport::TestControlCentre;
namespace fs = std::filesystem;

namespace {

// The whole text has to parse: one sign may lead, but a space, a suffix, a fraction or a second
// sign gives the default of 5. Both ends of int64 are accepted, while one step past either end is
// unreadable rather than clamped, so 9223372036854775808 gives 5 and not the maximum.
TEST(DeviceAuthorizationSettings, SlowDownIncrementReadsSignedDecimalsOnly)
{
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::optional<std::string> text;
        std::int64_t seconds;
    };
    const std::vector<Case> cases{{std::nullopt, 5}, {"", 5}, {"7", 7}, {"+7", 7}, {"-2", -2}, {"0", 0},
        {"abc", 5}, {" 7", 5}, {"7 ", 5}, {"7s", 5}, {"1.5", 5}, {"+-2", 5}, {"++2", 5}, {"+", 5}, {"-", 5},
        {"9223372036854775807", max}, {"-9223372036854775808", min}, {"9223372036854775808", 5},
        {"-9223372036854775809", 5}};
    for (const Case& c : cases) {
        Environment environment;
        // The nullopt case leaves the variable out, so that unset and set-but-empty are tested
        // apart.
        if (c.text) environment["MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S"] = *c.text;
        EXPECT_EQ(DeviceAuthorization::slowDownIncrementSeconds(environment), c.seconds) << c.text.value_or("<none>");
    }
}

// Fractions, exponents and infinities are accepted here, unlike in the slow-down setting. NaN has
// to fall back to 900 because it compares unequal to everything, so no comparison with a deadline
// could work with it.
TEST(DeviceAuthorizationSettings, DeadlineReadsAWholeFloatingPointTextAndNaNAsUnreadable)
{
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<std::string> text;
        double seconds;
    };
    const std::vector<Case> cases{{std::nullopt, 900}, {"", 900}, {"0", 0}, {"2.5", 2.5}, {"+2.5", 2.5},
        {"-3", -3}, {"1e3", 1000}, {"inf", infinity}, {"-inf", -infinity}, {"nan", 900}, {"NaN", 900},
        {" 5", 900}, {"5 ", 900}, {"5s", 900}, {"+-5", 900}, {"1e300", 1e300}};
    for (const Case& c : cases) {
        Environment environment;
        if (c.text) environment["MIRVALO_DEVICE_AUTHZ_DEADLINE_S"] = *c.text;
        EXPECT_EQ(DeviceAuthorization::overallDeadlineSeconds(environment), c.seconds) << c.text.value_or("<none>");
    }
}

TEST(DeviceAuthorizationRecords, RepliesNeedTheirRequiredMembersWithTheirTypes)
{
    // The interval 5.0 is accepted because its value is whole, an unknown member is ignored, and
    // an absent optional member reads as empty.
    const auto reply = DeviceAuthorization::DeviceAuthzResponse::decode(
        R"({"deviceCode": "d", "userCode": "u", "verificationUri": "v", "interval": 5.0, "other": 1})");
    EXPECT_EQ(reply.interval, 5);
    EXPECT_FALSE(reply.verificationUriComplete);
    // Each body breaks one rule: no interval, interval as text, a fractional interval, a numeric
    // deviceCode, text that is not JSON, and JSON that is not an object.
    for (const char* body : {R"({"deviceCode": "d", "userCode": "u", "verificationUri": "v"})",
             R"({"deviceCode": "d", "userCode": "u", "verificationUri": "v", "interval": "5"})",
             R"({"deviceCode": "d", "userCode": "u", "verificationUri": "v", "interval": 1.5})",
             R"({"deviceCode": 1, "userCode": "u", "verificationUri": "v", "interval": 5})", "<html></html>", "[]"}) {
        EXPECT_THROW(DeviceAuthorization::DeviceAuthzResponse::decode(body), std::exception) << body;
    }
    // A null optional member counts as absent, but one with a wrong type, such as the numeric
    // ccPublicKey below, makes the whole reply unreadable.
    const auto poll = DeviceAuthorization::DeviceAuthzPollResponse::decode(R"({"status": "approved", "ccKeyId": null})");
    EXPECT_EQ(poll.status, "approved");
    EXPECT_FALSE(poll.enrollmentToken);
    EXPECT_FALSE(poll.ccKeyId);
    EXPECT_THROW(DeviceAuthorization::DeviceAuthzPollResponse::decode(R"({"status": "approved", "ccPublicKey": 5})"),
        std::exception);
    EXPECT_THROW(DeviceAuthorization::DeviceAuthzPollResponse::decode(R"({"enrollmentToken": "t"})"), std::exception);
}

// Each test builds its object with make(), drives it with run() on the fixture's loop and observes
// it in two ways: the status JSON and the captured log lines. The polls go on in the background
// after connect() returns, so tests wait with eventually() for a state before they check it.
class DeviceAuthorizationTest : public testsupport::LoopFixture {
protected:
    std::shared_ptr<DeviceAuthorization> make(Environment environment = {}, bool developmentMode = true)
    {
        Logger logger("test", "DeviceAuthorization");
        logger.setLevel(LogLevel::debug);
        // The sink holds its own share of the line store instead of the fixture pointer, so a
        // logger copy that outlives the fixture still writes to live memory. The mutex covers a
        // line being added while the test reads.
        logger.setSink([lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->items.emplace_back(line);
        });
        // Set after the caller's values, so it replaces any fingerprint given there and the tests
        // do not depend on the machine's own id.
        environment["MIRVALO_FINGERPRINT"] = "fp-test";
        // A further make() replaces this member; an authorization made earlier was given its own
        // shared pointer.
        enrollment_ = std::make_shared<DeviceEnrollment>(loop.executor(), FileSecretsStore(root / "secrets"),
            root / "config", logger, DeviceEnrollment::Options{.environment = environment});
        return std::make_shared<DeviceAuthorization>(loop.executor(), enrollment_, logger,
            DeviceAuthorization::Options{.environment = environment, .developmentMode = developmentMode});
    }

    JSONValue status(DeviceAuthorization& authorization) { return run(authorization.statusJSON()); }

    // The lookup is dereferenced unchecked, as in number() and userCode(), so ask just for members
    // that the current phase reports.
    std::string phase(DeviceAuthorization& authorization)
    {
        return *status(authorization).find("phase")->stringValue();
    }

    double number(DeviceAuthorization& authorization, const char* member)
    {
        return *status(authorization).find(member)->numberValue();
    }

    // Returns a copy taken under the lock, so callers can go through the lines while new ones
    // arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(lines_->mutex);
        return lines_->items;
    }

    // The log lines that hold `text`, with their level.
    std::vector<std::string> linesWith(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    std::string userCode(DeviceAuthorization& authorization)
    {
        return *status(authorization).find("userCode")->stringValue();
    }

    // The scripted answer stays in force for every later poll until another script for the
    // endpoint replaces it or a "clear" removes it. Tests rely on this to get several equal
    // answers from one call.
    void scriptPoll(const std::string& status)
    {
        cc.script(JSONValue(JSONValue::Object{{"endpoint", "POST /api/v1/device-authz/poll"},
            {"body", JSONValue(JSONValue::Object{{"status", JSONValue(status)}})}}));
    }

    struct Lines {
        mutable std::mutex mutex;
        std::vector<std::string> items;
    };

    // Stands before root, whose initializer reads it: members are initialised in the order of
    // their declaration.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "root";
    TestControlCentre cc{TestControlCentre::Transport::http};
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::shared_ptr<DeviceEnrollment> enrollment_;
};

TEST_F(DeviceAuthorizationTest, AWholeFlowLogsItsStepsAtTheirLevelsAndNeverItsSecrets)
{
    fs::create_directories(root / "config");
    // With an interval of 0 the polls follow each other without a pause, and the slow-down setting
    // of 1 makes the interval count the "slow_down" answers.
    cc.setDeviceAuthzInterval(0);
    auto authorization = make({{"MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S", "1"}});
    // connect() returns once the user code is known, with the approval still open; the polling
    // then runs by itself.
    const auto started = run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
    ASSERT_EQ(started.kind, DeviceAuthorization::Phase::Kind::awaitingApproval);
    const std::string user = started.userCode;
    // Comparing whole vectors checks two things at once: the start is logged exactly once, and it
    // is the first line of all.
    EXPECT_EQ(linesWith("[DeviceAuthorization] device-authz iniciado"),
        std::vector<std::string>{lines()[0]});
    EXPECT_NE(lines()[0].find(" info test: uri=https://cc.example.test/device userCode=" + user + " [DeviceAuthorization]"),
        std::string::npos)
        << lines()[0];

    // One "slow_down": the pause grows by the setting, with its debug line; then pending again.
    scriptPoll("slow_down");
    ASSERT_TRUE(eventually([&] { return !linesWith("slow_down").empty(); }));
    // A 500 is a failed poll, which is logged and retried instead of ending the flow. It also
    // replaces the "slow_down" script, so the interval stops growing before it is read below.
    cc.script(json(R"({"endpoint": "POST /api/v1/device-authz/poll", "status": 500, "body": {"error": "caído"}})"));
    ASSERT_TRUE(eventually([&] { return !linesWith("poll falló").empty(); }));
    // The first such line has to say 1s, from 0 + 1; further "slow_down" answers may have followed
    // with 2s and more.
    EXPECT_NE(linesWith("slow_down")[0].find(" debug test: [DeviceAuthorization] device-authz: slow_down → intervalo 1s"),
        std::string::npos);
    EXPECT_NE(linesWith("poll falló")[0].find(
                  " debug test: [DeviceAuthorization] device-authz poll falló, se reintenta: el CC respondió 500: caído"),
        std::string::npos);
    // How many polls heard "slow_down" before the 500 took over depends on timing, so the count
    // comes from the log: two lines mean 0 + 1 + 1 = 2 seconds. The failed polls must leave the
    // interval alone.
    EXPECT_EQ(number(*authorization, "intervalSeconds"), static_cast<double>(linesWith("slow_down").size()));

    // The script has to go before the decision can reach a poll; while it stands, each poll gets
    // the 500.
    cc.script(json(R"({"endpoint": "POST /api/v1/device-authz/poll", "clear": true})"));
    cc.decideDeviceAuthz(user, "approved", true);
    ASSERT_TRUE(eventually([&] { return phase(*authorization) == "enrolled"; }));
    const JSONValue enrolled = status(*authorization);
    EXPECT_EQ(*enrolled.find("deviceId")->stringValue(), "device-1");
    // The exact count catches a member that slips into the enrolled status, such as one left over
    // from the approval phase.
    EXPECT_EQ(enrolled.objectValue()->size(), 4u);
    EXPECT_EQ(linesWith("device-authz: enrolado").size(), 1u);
    EXPECT_NE(linesWith("device-authz: enrolado")[0].find(" info test: deviceId=device-1 [DeviceAuthorization]"),
        std::string::npos);

    // The secrets are taken from the test control centre's own record of the flow, so the search
    // uses the real values. The debug level set in make() brings the most detailed lines into the
    // check as well.
    const JSONValue::Array flows = cc.deviceAuthzFlows();
    ASSERT_EQ(flows.size(), 1u);
    for (const std::string& line : lines()) {
        EXPECT_EQ(line.find(*flows[0].find("deviceCode")->stringValue()), std::string::npos) << line;
        EXPECT_EQ(line.find(*flows[0].find("enrollmentToken")->stringValue()), std::string::npos) << line;
    }
}

TEST_F(DeviceAuthorizationTest, ADeviceCodeOrTokenEchoedByTheControlCentreIsMasked)
{
    fs::create_directories(root / "config");
    cc.setDeviceAuthzInterval(0);
    auto authorization = make();
    const std::string user = run(authorization->connect(cc.url(), std::nullopt, std::nullopt)).userCode;
    const std::string deviceCode = *cc.deviceAuthzFlows()[0].find("deviceCode")->stringValue();
    auto refuse = [](const char* endpoint, int status, const std::string& error) {
        return JSONValue(JSONValue::Object{{"endpoint", endpoint}, {"status", status},
            {"body", JSONValue(JSONValue::Object{{"error", JSONValue(error)}})}});
    };
    // The refusal repeats the device code in its text. The log has to keep the rest of the message
    // and replace just the code with "[oculto]".
    cc.script(refuse("POST /api/v1/device-authz/poll", 400, "desconocido: " + deviceCode));
    ASSERT_TRUE(eventually([&] { return !linesWith("poll falló").empty(); }));
    EXPECT_NE(linesWith("poll falló")[0].find("el CC respondió 400: desconocido: [oculto]"), std::string::npos);

    // Approved while the polls still hear "pending", so that the refusal can name the token.
    scriptPoll("pending");
    // The order matters: the decision creates the token, the token is needed for the refusal text,
    // and the refusal must be in place before a poll hears "approved". Clearing the poll script
    // last releases the flow into the refused enrolment.
    cc.decideDeviceAuthz(user, "approved", true);
    const std::string token = *cc.deviceAuthzFlows()[0].find("enrollmentToken")->stringValue();
    cc.script(refuse("POST /api/v1/enroll", 401, "token " + token + " de " + deviceCode + " caducado"));
    cc.script(json(R"({"endpoint": "POST /api/v1/device-authz/poll", "clear": true})"));
    ASSERT_TRUE(eventually([&] { return phase(*authorization) == "failed"; }));
    // Both secrets stand in one text and both are masked. Unlike a failed poll, a refused
    // enrolment is not retried: the flow ends as "failed", with the same masked text in the status
    // and in a single warning.
    const std::string expected = "enrolamiento falló: el CC respondió 401: token [oculto] de [oculto] caducado";
    EXPECT_EQ(*status(*authorization).find("error")->stringValue(), expected);
    EXPECT_EQ(linesWith(" warning test: [DeviceAuthorization] device-authz: " + expected).size(), 1u);
    for (const std::string& line : lines()) {
        EXPECT_EQ(line.find(deviceCode), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

TEST_F(DeviceAuthorizationTest, TheConnectURLIsWarnedAboutWithoutTLSOutsideDevelopment)
{
    struct Case {
        const char* url;
        bool developmentMode;
        std::size_t warnings;
    };
    // Names under .invalid do not resolve, so connect() fails in all three cases and the warning
    // cannot depend on reaching the host. Just plain HTTP outside development mode is warned
    // about.
    for (const Case& c : {Case{"http://cc.invalid:1", false, 1}, Case{"http://cc.invalid:1", true, 0},
             Case{"https://cc.invalid:1", false, 0}}) {
        SCOPED_TRACE(c.url);
        {
            // The cases share one line store; without this, the warning of the first case would be
            // counted in the second.
            std::lock_guard lock(lines_->mutex);
            lines_->items.clear();
        }
        auto authorization = make({}, c.developmentMode);
        EXPECT_THROW(run(authorization->connect(c.url, std::nullopt, std::nullopt)), std::exception);
        EXPECT_EQ(linesWith("el CC se alcanza sin TLS: http://cc.invalid:1 — el token viaja sin cifrar").size(),
            c.warnings);
        // A failed connect() reports twice: it throws to its caller and leaves the object in the
        // "failed" phase.
        EXPECT_EQ(phase(*authorization), "failed");
    }
}

TEST_F(DeviceAuthorizationTest, HugeIntervalsAndDeadlinesSaturateInsteadOfOverflowing)
{
    const std::string min = "-9223372036854775808";
    // Each "slow_down" adds the lowest int64: the interval stays at that limit and the polls go on back to back.
    {
        cc.setDeviceAuthzInterval(0);
        auto authorization = make({{"MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S", min}});
        scriptPoll("slow_down");
        run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
        // The first answer gives 0 + min = min; the next would be min + min, which int64 cannot
        // hold, so several polls are needed to reach the saturating step.
        ASSERT_TRUE(eventually([&] { return number(*authorization, "polls") >= 4; }));
        // The lowest int64 is -2^63, which a double holds exactly, so an exact comparison is
        // sound.
        EXPECT_EQ(number(*authorization, "intervalSeconds"), -9223372036854775808.0);
        run(authorization->cancel());
    }
    // A huge interval is a long pause, not an overflow into an immediate poll.
    {
        // As text: the largest int64 does not survive a trip through a double.
        cc.script(JSONValue(JSONValue::Object{{"endpoint", "POST /api/v1/device-authz"},
            {"body", R"({"deviceCode": "d", "userCode": "u", "verificationUri": "v", "interval": 9223372036854775807})"}}));
        // Drops the requests of the block above, so that the count of 1 below is the start request
        // alone.
        cc.forgetRequests();
        auto authorization = make();
        run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
        // There is no event to wait for when nothing should happen, so a fixed time gives a
        // wrongly immediate poll the chance to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(number(*authorization, "polls"), 0);
        EXPECT_EQ(cc.requests().size(), 1u);
        // cancel() has to end the flow in the middle of its huge pause, not after it.
        EXPECT_EQ(*run(authorization->cancel()).find("phase")->stringValue(), "idle");
        // Without the clear, the flows below would start with the huge interval as well and would
        // not reach their polls.
        cc.script(json(R"({"endpoint": "POST /api/v1/device-authz", "clear": true})"));
    }
    // A deadline far beyond the clock's range never comes; one far before it has always passed.
    cc.setDeviceAuthzInterval(0);
    scriptPoll("pending");
    // The last text is a valid number of seconds, but turned into finer clock ticks it leaves the
    // int64 range, so it has to be limited like the other two.
    for (const char* deadline : {"1e300", "inf", "9223372036854775807"}) {
        SCOPED_TRACE(deadline);
        auto authorization = make({{"MIRVALO_DEVICE_AUTHZ_DEADLINE_S", deadline}});
        run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
        ASSERT_TRUE(eventually([&] { return number(*authorization, "polls") >= 3; }));
        EXPECT_EQ(phase(*authorization), "awaitingApproval");
        run(authorization->cancel());
    }
    for (const char* deadline : {"-1e300", "-inf"}) {
        SCOPED_TRACE(deadline);
        auto authorization = make({{"MIRVALO_DEVICE_AUTHZ_DEADLINE_S", deadline}});
        run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
        ASSERT_TRUE(eventually([&] { return phase(*authorization) == "expired"; }));
        // The deadline is checked before the first poll, so an expired flow sends none.
        EXPECT_EQ(number(*authorization, "polls"), 0);
    }
    // The lines are not cleared within this test, so 2 means one warning for each negative
    // deadline and none from the flows before them.
    EXPECT_EQ(linesWith(" warning test: [DeviceAuthorization] device-authz: deadline global vencido sin aprobación").size(),
        2u);
}

TEST_F(DeviceAuthorizationTest, AnObjectLetGoEndsItsFlowTask)
{
    cc.setDeviceAuthzInterval(0);
    scriptPoll("pending");
    auto authorization = make();
    run(authorization->connect(cc.url(), std::nullopt, std::nullopt));
    // Shows that the polling is under way; otherwise the silence checked at the end would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return number(*authorization, "polls") >= 2; }));
    // The running flow must not keep the object alive, or letting go of the last outside reference
    // would leave it polling for good.
    authorization.reset();
    // Gives a poll already under way time to finish before the record is emptied. With an interval
    // of 0, a surviving task would then send requests well within the next 200 ms.
    std::this_thread::sleep_for(100ms);
    cc.forgetRequests();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(cc.requests().empty());
}

} // namespace
