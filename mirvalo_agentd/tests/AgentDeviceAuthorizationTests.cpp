// The device-code flow seen from outside: the real agent in development mode on a temporary root, the test
// control centre over TLS, and "ctl.cc.connect", "ctl.cc.connect.status" and "ctl.cc.connect.cancel" from a
// local program on the bus.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::eventually;
using testsupport::json;
using testsupport::occurrences;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
namespace fs = std::filesystem;

namespace {

// A missing member and one that is no string both read as "", the same as an empty string. Where
// absence matters, the tests call find() themselves.
std::string text(const JSONValue& value, const char* member)
{
    const JSONValue* found = value.find(member);
    return found && found->stringValue() ? *found->stringValue() : std::string();
}

// Answers -1 for a missing member or one that is no number. No count is negative, so waits such as
// polls >= 2 go on until a real number arrives.
double number(const JSONValue& value, const char* member)
{
    const JSONValue* found = value.find(member);
    return found && found->numberValue() ? *found->numberValue() : -1;
}

// The target is method and path joined by a space, compared whole, so a request to
// ".../device-authz/poll" does not count as one to ".../device-authz".
std::size_t requestsTo(const JSONValue::Array& requests, const std::string& target)
{
    std::size_t count = 0;
    for (const JSONValue& request : requests)
        count += text(request, "method") + " " + text(request, "target") == target;
    return count;
}

// These spellings serve twice: as targets for requestsTo and as the "endpoint" of a scripted
// reply.
const std::string start = "POST /api/v1/device-authz";
const std::string poll = "POST /api/v1/device-authz/poll";
const std::string enrol = "POST /api/v1/enroll";

// Runs one agent against a TLS control centre whose replies a test can script, hold or decide.
// Commands go through call(), which keeps the answers; the effects are read from the status, the
// log, the files under root and the requests the control centre recorded. stopAgent keeps the
// agent object, so its log can still be read after it has ended.
class AgentDeviceAuthorization : public ::testing::Test {
protected:
    ~AgentDeviceAuthorization() override
    {
        if (agent) stopAgent();
        loop.stop();
    }

    void startAgent(Environment extra = {})
    {
        // SSL_CERT_FILE names the control centre's own authority, so the agent's TLS connection
        // can be verified. The fingerprint is fixed because the start request is compared with it.
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"MIRVALO_MACHINE_ENROLLMENT", (home / "machine/enrollment.json").string()},
            {"MIRVALO_FINGERPRINT", "fp-test"}, {"MIRVALO_SESSION_ID", "sess-test"},
            {"SSL_CERT_FILE", cc.caFile().string()}};
        // A variable given by the test replaces a default of the same name.
        for (auto& [name, value] : extra)
            environment[name] = value;
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()}, environment, home.path());
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        // The client is made once the agent reports that it is up, since it connects to the
        // agent's bus socket. It then serves the whole test.
        client = std::make_unique<testsupport::Client>(loop, root / "run/bus.sock", "mirvaloctl-device-authz-test");
    }

    void stopAgent()
    {
        // The bus client leaves before the agent is told to stop, so it never waits on a closed
        // socket.
        client.reset();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    }

    // Every answer is kept, to be searched for secrets.
    Answer call(const std::string& method, std::optional<JSONValue> params = std::nullopt)
    {
        Answer answer = client->call(method, std::move(params));
        // A success is kept as its whole JSON and a failure as its message, so both kinds are
        // searched.
        answers.push_back(answer.result ? MirvaloJSON::encode(*answer.result) : answer.message);
        return answer;
    }

    // Starts a flow at the fixture's control centre and expects it to be accepted. The url is set
    // last and wins over one in `extra`; tests that expect a refusal use call() directly.
    JSONValue connect(JSONValue::Object extra = {})
    {
        extra["url"] = JSONValue(cc.url());
        const Answer answer = call("ctl.cc.connect", JSONValue(std::move(extra)));
        EXPECT_TRUE(answer.result) << answer.message;
        return answer.result.value_or(JSONValue());
    }

    JSONValue status() { return call("ctl.cc.connect.status").result.value_or(JSONValue()); }
    JSONValue cancel() { return call("ctl.cc.connect.cancel").result.value_or(JSONValue()); }

    // Waits for the flow to come to rest in `phase` and answers its status.
    JSONValue restingIn(const std::string& phase)
    {
        JSONValue last;
        // The assignment sits inside the condition, so `last` is the very status that matched, or
        // the last one seen if the wait ran out.
        EXPECT_TRUE(eventually([&] { return text(last = status(), "phase") == phase; })) << MirvaloJSON::encode(last);
        return last;
    }

    // A missing file reads as empty text, just as an empty file does.
    std::string secret(const std::string& name) const { return readIfPresent(root / "secrets" / name); }

    void scriptPoll(const JSONValue& body)
    {
        cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(poll)}, {"body", body}}));
    }
    // Gives the endpoint back to the control centre's own answer.
    void clearScript(const std::string& endpoint)
    {
        cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(endpoint)}, {"clear", true}}));
    }

    // Neither a device code nor an enrolment token of the control centre in the agent's output or an answer.
    void expectNoSecretsShown()
    {
        // Reads the agent's output, so it belongs after stopAgent, when nothing more can be
        // written, and the agent object must still exist.
        const std::string errors = agent->errors() + agent->output();
        for (const JSONValue& flow : cc.deviceAuthzFlows()) {
            for (const char* member : {"deviceCode", "enrollmentToken"}) {
                const std::string secret = text(flow, member);
                // A flow may lack one of these members. An empty text would be found at position 0
                // of any string and fail the checks below.
                if (secret.empty()) continue;
                EXPECT_EQ(errors.find(secret), std::string::npos) << member;
                for (const std::string& answer : answers)
                    EXPECT_EQ(answer.find(secret), std::string::npos) << member << " in " << answer;
            }
        }
    }

    TemporaryFolder home;
    // Built from home, so home must be declared before it.
    fs::path root = home / "root";
    TestControlCentre cc{TestControlCentre::Transport::tls};
    // Declared before the client that uses it, so the loop is destroyed after the client.
    EventLoop loop{1};
    std::unique_ptr<testsupport::RunningProgram> agent;
    std::unique_ptr<testsupport::Client> client;
    std::vector<std::string> answers;
};

TEST_F(AgentDeviceAuthorization, AWholeFlowEnrolsTheDeviceAsCtlEnrollDoes)
{
    startAgent();
    // The status before any flow: three members, with 5 seconds as the interval until a control
    // centre names another. Cancelling with nothing to cancel answers the same.
    EXPECT_EQ(status(), json(R"({"phase": "idle", "intervalSeconds": 5, "polls": 0})"));
    EXPECT_EQ(cancel(), json(R"({"phase": "idle", "intervalSeconds": 5, "polls": 0})"));

    // Set before the connect, because the agent takes the interval from the reply that starts the
    // flow. With 0 the polls follow each other without a pause.
    cc.setDeviceAuthzInterval(0);
    const JSONValue waiting = connect();
    const std::string user = text(waiting, "userCode");
    ASSERT_FALSE(user.empty()) << MirvaloJSON::encode(waiting);
    EXPECT_EQ(text(waiting, "phase"), "awaitingApproval");
    EXPECT_EQ(text(waiting, "verificationUri"), "https://cc.example.test/device");
    EXPECT_EQ(text(waiting, "verificationUriComplete"), "https://cc.example.test/device?user_code=" + user);
    EXPECT_EQ(number(waiting, "intervalSeconds"), 0);
    // The log line carries the address and the user code, which a person must see, ahead of the
    // message.
    EXPECT_TRUE(agent->waitForError("uri=https://cc.example.test/device userCode=" + user
        + " [mirvalo_agentd] device-authz iniciado"));

    // The request: its four members and one content type, nothing of a credential.
    const JSONValue first = cc.requests().front();
    EXPECT_EQ(text(first, "target"), "/api/v1/device-authz");
    EXPECT_EQ(text(*first.find("headers"), "Content-Type"), "application/json");
    EXPECT_FALSE(first.find("headers")->find("Authorization"));
    // Compared as decoded values, so the order of the members does not matter, while an additional
    // member would fail.
    EXPECT_EQ(json(text(first, "body")), json(R"({"hardwareFingerprint": "fp-test", "platform": "linux",
        "arch": "x86_64", "platformVersion": "1.1.0"})"));

    // Two polls without a decision come first, so the approval is picked up by a flow that has
    // already been waiting.
    ASSERT_TRUE(eventually([&] { return number(status(), "polls") >= 2; }));
    cc.decideDeviceAuthz(user, "approved");
    const JSONValue enrolled = restingIn("enrolled");
    EXPECT_EQ(text(enrolled, "deviceId"), "device-1");
    // The four are phase, intervalSeconds, polls and deviceId: the user code and the verification
    // addresses are gone once the flow has ended.
    EXPECT_EQ(enrolled.objectValue()->size(), 4u) << MirvaloJSON::encode(enrolled);
    // The counter must equal the poll requests that really reached the control centre, the
    // approved one included.
    EXPECT_EQ(number(enrolled, "polls"), static_cast<double>(requestsTo(cc.requests(), poll)));
    EXPECT_TRUE(agent->waitForError("deviceId=device-1 [mirvalo_agentd] device-authz: enrolado"));

    // Stored as "ctl.enroll" stores it; the key came from the server information.
    EXPECT_EQ(json(readIfPresent(root / "config/cc.json")),
        json(R"({"url": ")" + cc.url() + R"(", "deviceId": "device-1", "sessionId": "cc-session-1", "primary": true})"));
    EXPECT_EQ(secret("cc-device-token"), "device-token-1");
    EXPECT_EQ(secret("cc-public-key"), cc.publicKey());
    EXPECT_EQ(secret("cc-key-id"), cc.keyId());
    // The private key file holds 32 raw bytes.
    EXPECT_EQ(secret("device-key").size(), 32u);
    // Enrolling is the last request of the flow, so the server information was fetched before it.
    // rfind with position 0 tests the beginning of the text: 0 means the token starts with
    // "enroll-token-".
    EXPECT_EQ(json(text(cc.requests().back(), "body")).find("enrollmentToken")->stringValue()->rfind("enroll-token-", 0),
        0u);

    // A connect at rest starts a new flow with a new user code.
    const JSONValue again = connect();
    EXPECT_EQ(text(again, "phase"), "awaitingApproval");
    EXPECT_NE(text(again, "userCode"), user);
    // The second flow is ended here, so the agent stops with no flow running.
    EXPECT_EQ(text(cancel(), "phase"), "idle");

    stopAgent();
    expectNoSecretsShown();
}

TEST_F(AgentDeviceAuthorization, ARefusedStartAnswersItsTextAndRestsInFailed)
{
    startAgent();
    // The prefix stands in the answer to the connect alone; the status carries the bare error
    // text.
    const std::string prefix = "device-authz falló al iniciar: ";
    // A 200 reply without "interval", which counts as a failed start because the member is
    // required.
    const JSONValue noInterval =
        json(R"({"deviceCode": "dc-x", "userCode": "u", "verificationUri": "https://cc.example.test/device"})");
    struct Case {
        const char* name;
        int status;
        JSONValue body;
        std::string error;
    };
    // An error reply shows its "error" member when the body is an object that has one, and
    // otherwise the body text itself. "hint" does not appear in the message.
    const std::vector<Case> cases{
        {"403 with error", 403, json(R"({"error": "cuenta suspendida", "hint": "llama"})"),
            "el CC respondió 403: cuenta suspendida"},
        {"403 with HTML", 403, JSONValue("<html><body>Prohibido</body></html>"),
            "el CC respondió 403: <html><body>Prohibido</body></html>"},
        {"no interval", 200, noInterval, "interval: falta el campo obligatorio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the failed state of the one before, so the table also shows that
        // a failed flow does not block a new connect.
        cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(start)}, {"status", c.status}, {"body", c.body}}));
        const Answer answer = call("ctl.cc.connect", JSONValue(JSONValue::Object{{"url", JSONValue(cc.url())}}));
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.code, -32603);
        EXPECT_EQ(answer.message, prefix + c.error);
        const JSONValue failed = status();
        EXPECT_EQ(text(failed, "phase"), "failed");
        EXPECT_EQ(text(failed, "error"), c.error);
    }

    // Parameters are looked at first; nothing changes.
    for (const std::optional<JSONValue>& params :
        {std::optional<JSONValue>(), std::optional(json(R"({"url": 5})")), std::optional(json(R"(["x"])"))}) {
        // The parameters are absent, then hold a url that is a number, then are an array; all
        // three get the same answer.
        const Answer answer = call("ctl.cc.connect", params);
        EXPECT_EQ(answer.code, -32602);
        EXPECT_EQ(answer.message, "ctl.cc.connect exige {url}");
    }
    // Still the failure of the last case above: a call with wrong parameters did not touch the
    // state.
    EXPECT_EQ(text(status(), "phase"), "failed");

    // Any 2xx starts the flow, and an interval below 0 counts as 0: polls back to back (the control centre does
    // not know this device code, and each refusal is retried).
    cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(start)}, {"status", 201},
        {"body", json(R"({"deviceCode": "dc-x", "userCode": "u", "verificationUri": "https://v", "interval": -3})")}}));
    const JSONValue created = connect();
    EXPECT_EQ(text(created, "phase"), "awaitingApproval");
    EXPECT_EQ(number(created, "intervalSeconds"), 0);
    // The reply named no complete address, so the status leaves the member out instead of showing
    // it empty.
    EXPECT_FALSE(created.find("verificationUriComplete"));
    ASSERT_TRUE(eventually([&] { return number(status(), "polls") >= 3; }));
    EXPECT_EQ(text(cancel(), "phase"), "idle");
}

TEST_F(AgentDeviceAuthorization, PollRepliesEndTheFlowAsTheyShould)
{
    // One second for each "slow_down" keeps the test short and makes the sum below easy to check.
    startAgent({{"MIRVALO_DEVICE_AUTHZ_SLOWDOWN_S", "1"}});
    cc.setDeviceAuthzInterval(0);

    // "slow_down" lengthens the pause by the setting each time.
    scriptPoll(json(R"({"status": "slow_down"})"));
    connect();
    ASSERT_TRUE(eventually([&] { return number(status(), "intervalSeconds") >= 1; }));
    const JSONValue slowed = cancel();
    // The interval starts at 0 and grows by 1 with each "slow_down", so after n polls it is n: two
    // polls give 2 seconds.
    EXPECT_EQ(number(slowed, "intervalSeconds"), number(slowed, "polls"));

    // A poll answered 500 is counted and retried.
    cc.script(json(R"({"endpoint": "POST /api/v1/device-authz/poll", "status": 500, "body": "caído"})"));
    connect();
    // Several polls with the phase unchanged show that the 500 did not end the flow.
    ASSERT_TRUE(eventually([&] { return number(status(), "polls") >= 3; }));
    EXPECT_EQ(text(status(), "phase"), "awaitingApproval");
    cc.forgetRequests();
    clearScript(poll);
    // The user code is taken from the control centre's newest flow, since the connect above did
    // not keep its answer.
    cc.decideDeviceAuthz(text(cc.deviceAuthzFlows().back(), "userCode"), "denied");
    restingIn("denied");
    EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] device-authz: aprobación denegada"));

    // One way for a flow to end. With `scripted` set the poll reply is fixed and `decision` stays
    // empty; otherwise the control centre answers by itself once the decision is made.
    struct Case {
        const char* name;
        std::optional<JSONValue> scripted; // else the control centre's own answer after `decision`
        std::string decision;
        std::string phase;
        std::string error;
    };
    // An approval without a usable token fails, whether the token is missing or empty. Status
    // words are compared with their case, so "Approved" is unknown even with a token beside it.
    const std::vector<Case> cases{
        {"approved without token", json(R"({"status": "approved"})"), "", "failed",
            "el CC aprobó pero no entregó enrollment token"},
        {"approved with an empty token", json(R"({"status": "approved", "enrollmentToken": ""})"), "", "failed",
            "el CC aprobó pero no entregó enrollment token"},
        {"Approved", json(R"({"status": "Approved", "enrollmentToken": "t"})"), "", "failed",
            "estado desconocido del CC: Approved"},
        {"denied", std::nullopt, "denied", "denied", ""},
        {"expired", std::nullopt, "expired", "expired", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A script from an earlier case would hide the control centre's own answer, so the cases
        // without one clear it first.
        if (c.scripted) scriptPoll(*c.scripted);
        else clearScript(poll);
        // Forgets the requests of earlier cases, so the counts of 0 below speak of this flow
        // alone.
        cc.forgetRequests();
        const std::string user = text(connect(), "userCode");
        if (!c.decision.empty()) cc.decideDeviceAuthz(user, c.decision);
        const JSONValue rest = restingIn(c.phase);
        // Denied and expired are outcomes and not errors: the status has no error text, and the
        // missing member reads as "".
        EXPECT_EQ(text(rest, "error"), c.error);
        // No outcome in the table goes on to enrolment, and none asks for the server information
        // either.
        EXPECT_EQ(requestsTo(cc.requests(), enrol), 0u);
        EXPECT_EQ(requestsTo(cc.requests(), "GET /control/server-info"), 0u);
    }
    EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] device-authz: autorización expirada"));
    stopAgent();
    // The unknown status word is told to the caller through the status but does not reach the log.
    EXPECT_EQ(occurrences(agent->errors(), "estado desconocido"), 0u) << agent->errors();
    expectNoSecretsShown();
}

TEST_F(AgentDeviceAuthorization, AZeroDeadlineExpiresBeforeTheFirstPoll)
{
    // With the deadline and the interval both 0, a poll and the expiry are due at the same moment,
    // which shows that the deadline is looked at first.
    startAgent({{"MIRVALO_DEVICE_AUTHZ_DEADLINE_S", "0"}});
    cc.setDeviceAuthzInterval(0);
    connect();
    const JSONValue expired = restingIn("expired");
    EXPECT_EQ(number(expired, "polls"), 0);
    EXPECT_EQ(requestsTo(cc.requests(), poll), 0u);
    // The text includes the level, so the test also fixes that this is logged as a warning.
    EXPECT_TRUE(agent->waitForError(" warning net.kelvandor.mirvalo.agentd: [mirvalo_agentd] device-authz: deadline global "
                                    "vencido sin aprobación"))
        << agent->errors();
}

TEST_F(AgentDeviceAuthorization, KeysGivenToConnectWinOverThePollReply)
{
    startAgent();
    cc.setDeviceAuthzInterval(0);
    // The server information names another key id, so each source can be told apart.
    cc.script(JSONValue(JSONValue::Object{{"endpoint", "GET /control/server-info"},
        {"body", JSONValue(JSONValue::Object{{"publicKey", JSONValue(cc.publicKey())}, {"keyId", "server-id"}})}}));
    // `params` go to the connect, and `keyInReply` says whether the approving poll reply carries
    // the control centre's key.
    struct Case {
        const char* name;
        JSONValue::Object params;
        bool keyInReply;
        std::string keyId;
    };
    // The order is the connect's parameters, then the poll reply, then the server information. An
    // empty string is a value and is stored as it is, while the number 5 is passed over and the
    // reply's key id is used.
    const std::vector<Case> cases{
        {"given", {{"ccPublicKey", JSONValue(cc.publicKey())}, {"ccKeyId", "given-id"}}, true, "given-id"},
        {"empty id counts as given", {{"ccKeyId", ""}}, true, ""},
        {"a number counts as absent", {{"ccKeyId", 5}}, true, cc.keyId()},
        {"none anywhere: the server information", {}, false, "server-id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous round, so that the checks below cannot pass on an old
        // one. In the first round there is nothing to remove, which is no error.
        fs::remove(root / "secrets/cc-key-id");
        const std::string user = text(connect(c.params), "userCode");
        cc.decideDeviceAuthz(user, "approved", c.keyInReply);
        restingIn("enrolled");
        // In the empty-id case the stored text is "", the same as a missing file reads, so the
        // file's existence is checked separately.
        EXPECT_TRUE(fs::exists(root / "secrets/cc-key-id"));
        EXPECT_EQ(secret("cc-key-id"), c.keyId);
        EXPECT_EQ(secret("cc-public-key"), cc.publicKey());
    }
}

TEST_F(AgentDeviceAuthorization, AConnectDuringAFlowAnswersItAndACancelKeepsTheCounters)
{
    // A second control centre, so that a connect which wrongly switched over would leave a request
    // there.
    TestControlCentre other(TestControlCentre::Transport::tls);
    startAgent();
    cc.setDeviceAuthzInterval(0);
    const JSONValue first = connect();
    ASSERT_TRUE(eventually([&] { return number(status(), "polls") >= 2; }));

    // The second connect names another url and a key. Both are ignored while a flow runs: it gets
    // the first flow's user code, and no new flow appears at either side.
    const Answer second = call("ctl.cc.connect", JSONValue(JSONValue::Object{{"url", JSONValue(other.url())},
        {"ccPublicKey", "x"}}));
    ASSERT_TRUE(second.result) << second.message;
    EXPECT_EQ(text(*second.result, "userCode"), text(first, "userCode"));
    EXPECT_EQ(text(*second.result, "phase"), "awaitingApproval");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(cc.deviceAuthzFlows().size(), 1u);

    const JSONValue cancelled = cancel();
    EXPECT_EQ(text(cancelled, "phase"), "idle");
    // Three members remain: phase, intervalSeconds and polls. The user code and the addresses go
    // with the flow.
    EXPECT_EQ(cancelled.objectValue()->size(), 3u);
    EXPECT_GE(number(cancelled, "polls"), 2);
    // The interval of the cancelled flow stays, instead of going back to the initial 5.
    EXPECT_EQ(number(cancelled, "intervalSeconds"), 0);
    // The task is gone: the counters stay as they were.
    std::this_thread::sleep_for(300ms);
    const JSONValue later = status();
    EXPECT_EQ(text(later, "phase"), "idle");
    // Together the two comparisons demand an unchanged count.
    EXPECT_LE(number(later, "polls"), number(cancelled, "polls"));
    EXPECT_GE(number(later, "polls"), number(cancelled, "polls"));
}

TEST_F(AgentDeviceAuthorization, ACancelDuringTheEnrolmentAbortsItAndStoresNothing)
{
    startAgent();
    cc.setDeviceAuthzInterval(0);
    // The control centre receives the enrolment but keeps its reply back, which holds the flow in
    // "enrolling" for as long as the test needs.
    cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(enrol)}, {"hold", true}}));
    const std::string user = text(connect(), "userCode");
    cc.decideDeviceAuthz(user, "approved", true);
    restingIn("enrolling");
    // The phase alone does not show that the request has gone out. The cancel must meet an
    // enrolment that is waiting for its reply.
    ASSERT_TRUE(eventually([&] { return requestsTo(cc.requests(), enrol) == 1; }));
    EXPECT_EQ(text(cancel(), "phase"), "idle");
    clearScript(enrol);
    cc.release();
    // Gives the released reply time to arrive, so that a late enrolment would show in the files
    // checked below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(text(status(), "phase"), "idle");
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));
    EXPECT_FALSE(fs::exists(root / "secrets/cc-device-token"));

    // An agent stopped in the middle of a flow ends as usual.
    clearScript(enrol);
    connect();
    // Polls are running when the agent is told to stop, and stopAgent still expects exit status 0.
    ASSERT_TRUE(eventually([&] { return number(status(), "polls") >= 2; }));
    stopAgent();
    // Neither the cancelled enrolment nor the flow cut short by the stop is reported as a failed
    // enrolment.
    EXPECT_EQ(occurrences(agent->errors(), "enrolamiento falló"), 0u) << agent->errors();
    expectNoSecretsShown();
}

TEST_F(AgentDeviceAuthorization, ACancelIsNotUndoneByRepliesOnTheirWay)
{
    startAgent();
    // A device-authz reply held by the control centre while the flow is cancelled.
    cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(start)}, {"hold", true},
        {"body", json(R"({"deviceCode": "dc-held-secret", "userCode": "HELD", "verificationUri": "https://v",
            "interval": 0})")}}));
    Answer held;
    // The connect does not return until its reply is released, so it runs on a thread with its own
    // loop and client. The fixture's client stays free to ask for the status and to cancel.
    std::thread waiting([&] {
        EventLoop own(1);
        {
            testsupport::Client second(own, root / "run/bus.sock", "mirvaloctl-device-authz-held");
            held = second.call("ctl.cc.connect", JSONValue(JSONValue::Object{{"url", JSONValue(cc.url())}}));
        }
        own.stop();
    });
    // Two things are awaited: the request has reached the control centre, and the agent shows the
    // phase. After that the cancel is sure to come before the reply.
    ASSERT_TRUE(eventually([&] { return requestsTo(cc.requests(), start) == 1; }));
    ASSERT_TRUE(eventually([&] { return text(status(), "phase") == "requesting"; }));
    // A connect meanwhile finds the flow in progress.
    EXPECT_EQ(text(connect(), "phase"), "requesting");
    EXPECT_EQ(text(cancel(), "phase"), "idle");
    cc.release();
    // The join comes before `held` is read, as the other thread writes it.
    waiting.join();
    ASSERT_TRUE(held.result) << held.message;
    // The waiting connect gets a result and not an error: the idle state. Its interval is 5 and
    // not the 0 of the held reply, so nothing of that reply was taken over.
    EXPECT_EQ(*held.result, json(R"({"phase": "idle", "intervalSeconds": 5, "polls": 0})"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requestsTo(cc.requests(), poll), 0u);
    EXPECT_EQ(status(), json(R"({"phase": "idle", "intervalSeconds": 5, "polls": 0})"));

    // A poll held by the control centre while the flow is cancelled: its reply changes nothing.
    clearScript(start);
    cc.setDeviceAuthzInterval(0);
    scriptPoll(json(R"({"status": "denied"})"));
    // Replaces the plain script of the line above with the same reply held back.
    cc.script(JSONValue(JSONValue::Object{{"endpoint", JSONValue(poll)}, {"hold", true},
        {"body", json(R"({"status": "denied"})")}}));
    connect();
    // The cancel below must find this one poll on its way.
    ASSERT_TRUE(eventually([&] { return requestsTo(cc.requests(), poll) == 1; }));
    EXPECT_EQ(text(cancel(), "phase"), "idle");
    cc.release();
    std::this_thread::sleep_for(300ms);
    const JSONValue after = status();
    EXPECT_EQ(text(after, "phase"), "idle");
    // The poll that was sent stays counted. Its reply neither moves the phase to "denied" nor
    // leads to another poll.
    EXPECT_EQ(number(after, "polls"), 1);
    EXPECT_EQ(requestsTo(cc.requests(), poll), 1u);
    stopAgent();
    // This device code came from a script, so it is searched for by its own text.
    EXPECT_EQ(agent->errors().find("dc-held-secret"), std::string::npos);
    EXPECT_EQ(occurrences(agent->errors(), "aprobación denegada"), 0u);
}

} // namespace
