// The account-connection commands: the polling loop on a clock of its own, and the real tool against a scripted
// peer in the agent's place.

#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONRPC.h"
#include "mirvaloctl/ControlCentreCommands.h"
#include "mirvaloctl/tests/CtlTestSupport.h"

using namespace mirvalo;
using namespace mirvalo::mirvaloctl;
using namespace std::chrono_literals;
using testsupport::json;
using testsupport::linesOf;
using testsupport::paramsText;
using testsupport::runCtl;
using testsupport::ScriptedPeer;

namespace {

using Clock = std::chrono::steady_clock;

// Exercises the account-connection polling twice over: the bare loop on an invented clock with
// canned answers, then the real executable talking to a scripted peer on a temporary root. In the
// first half follow() supplies the poll, the timing and the print callback, and gathers what
// passes through them into a FollowRun for the tests to compare. In the second half each case
// scripts the peer before starting the tool, since the methods must be registered by then, and
// afterwards compares exit status, both output streams and the recorded requests. Expected texts
// are written out literally, so a change of wording fails here.
constexpr const char* waiting = "Esperando aprobación…";

// The loop run on a clock that only the pauses move; each poll answers the next of `answers` (the last one again and
// again), a JSON-RPC error in place of the answer "throw".
struct FollowRun {
    // Filled by the print callback itself, so the lines printed before a failing poll are kept.
    std::vector<std::string> printed;
    std::optional<bool> enrolled; // none: the loop failed
    std::vector<Clock::duration> polledAt; // from the start
    // As long as requested, not as measured. One fewer than the polls when an answer ends the
    // loop, as many as the polls when time runs out.
    std::vector<Clock::duration> pauses;
};

// `answers` must hold at least one text: the index below is taken from size() - 1, and with an
// empty list answers[0] would be read out of range.
FollowRun follow(const std::vector<std::string>& answers)
{
    FollowRun run;
    const Clock::time_point start{};
    Clock::time_point now = start;
    // The lambdas refer to locals of this function, which works because runToCompletion hands back
    // the loop's result before those locals go away.
    ConnectAccount::Timing timing{[&] { return now; },
        [&](Clock::duration pause) -> Awaitable<void> {
            // Nothing is really waited for: the clock jumps by exactly the pause, so ten minutes
            // of polling pass at once and every instant can be compared for equality.
            run.pauses.push_back(pause);
            now += pause;
            co_return;
        }};
    auto poll = [&]() -> Awaitable<JSONValue> {
        // The number of polls so far picks the answer, so it has to be read before the push below.
        // With two answers, polls 0, 1 and 2 read answers 0, 1 and 1.
        const std::string& answer = answers[std::min(run.polledAt.size(), answers.size() - 1)];
        // Recorded before the possible throw, so a failed poll counts too: one answer followed by
        // "throw" makes two entries.
        run.polledAt.push_back(now - start);
        if (answer == "throw") throw JSONRPCError(-32603, "roto");
        co_return json(answer);
    };
    EventLoop loop(1);
    try {
        // When the loop throws, this assignment does not happen and `enrolled` stays empty, which
        // tells a failed poll from a verdict of false. Only JSONRPCError is swallowed; another
        // exception would reach the test.
        run.enrolled = loop.runToCompletion(
            ConnectAccount::follow(poll, timing, [&](const std::string& line) { run.printed.push_back(line); }));
    } catch (const JSONRPCError&) {
    }
    loop.stop();
    return run;
}

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string phase(const std::string& name) { return R"({"phase": ")" + name + R"(", "polls": 1})"; }

} // namespace

// The waiting line is expected once, ahead of the verdict, however many phases go by: three times
// "awaitingApproval" and then "denied" make four polls but two lines.
TEST(ConnectAccountFollow, OnlyAChangeOfPhaseActsAndEachVerdictEndsTheLoop)
{
    const struct {
        std::vector<std::string> answers;
        std::vector<std::string> printed;
        // A refusal, an expiry and a reported failure are all false; only a poll that throws
        // leaves this empty.
        std::optional<bool> enrolled;
        std::size_t polls;
    } cases[] = {
        {{phase("awaitingApproval"), phase("awaitingApproval"), phase("awaitingApproval"), phase("denied")},
            {waiting, "✗ Aprobación denegada."}, false, 4},
        {{R"({"phase": "enrolled", "deviceId": "d-1"})"}, {waiting, "✓ Enrolado: device=d-1"}, true, 1},
        {{phase("requesting"), phase("enrolling"), R"({"phase": "enrolled"})"}, {waiting, "✓ Enrolado: device=?"}, true,
            3},
        {{phase("awaitingApproval"), phase("expired")},
            {waiting, "✗ Autorización expirada — vuelve a intentar (connect-account)."}, false, 2},
        {{R"({"phase": "failed", "error": "el CC aprobó pero no entregó enrollment token"})"},
            {waiting, "✗ Falló: el CC aprobó pero no entregó enrollment token"}, false, 1},
        {{R"({"phase": "failed", "error": 3})"}, {waiting, "✗ Falló: ?"}, false, 1},
        // Phases that are not texts read "?", which ends nothing.
        {{"[]", R"({"phase": 1})", phase("denied")}, {waiting, "✗ Aprobación denegada."}, false, 3},
        // A failed poll is not retried.
        {{phase("awaitingApproval"), "throw", phase("enrolled")}, {waiting}, std::nullopt, 2},
        {{"throw"}, {waiting}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const FollowRun run = follow(c.answers);
        EXPECT_EQ(run.printed, c.printed) << c.answers.back();
        EXPECT_EQ(run.enrolled, c.enrolled) << c.answers.back();
        // Asserted, not merely expected: the pause check below builds a vector of size() - 1
        // entries, and with no polls that subtraction would wrap to a huge length.
        ASSERT_EQ(run.polledAt.size(), c.polls) << c.answers.back();
        // The first poll at once, each later one a pause after the answer before it.
        for (std::size_t i = 0; i < run.polledAt.size(); ++i) EXPECT_EQ(run.polledAt[i], i * 400ms);
        // No pause follows the answer that ends the loop, so four polls have three pauses.
        EXPECT_EQ(run.pauses, std::vector<Clock::duration>(run.polledAt.size() - 1, 400ms));
    }
}

// Two unfinished phases and an answer that is not even an object must all run into the same
// deadline.
TEST(ConnectAccountFollow, AFlowThatNeverEndsTimesOutAt600Seconds)
{
    for (const std::string& answer : {phase("idle"), phase("awaitingApproval"), std::string("null")}) {
        const FollowRun run = follow({answer});
        EXPECT_EQ(run.printed, (std::vector<std::string>{waiting, "✗ Tiempo de espera agotado."}));
        // Running out of time is a verdict, false, and not a failure that would leave the value
        // empty.
        EXPECT_EQ(run.enrolled, false);
        // Polls at 0, 0.4 s, … 599.6 s; at 600 s the deadline has come.
        ASSERT_EQ(run.polledAt.size(), 1500u);
        // The last of 1500 polls has index 1499, and 1499 × 400 ms = 599600 ms.
        EXPECT_EQ(run.polledAt.back(), 599600ms);
        // Here the pauses equal the polls: the one after the last poll carries the clock to 600000
        // ms, where the deadline stops the loop before it polls again.
        EXPECT_EQ(run.pauses.size(), 1500u);
    }
}

// One request, three lines and status 0, whatever phase the answer carries. Members missing from
// the answer are printed as "?".
TEST(ConnectAccountAgainstPeer, NoFollowPrintsTheThreeLinesAndPollsNothing)
{
    const struct {
        std::vector<std::string> options;
        std::string answer;
        // Compared as canonical text, with the keys sorted and the slashes escaped: ccKeyId comes
        // before ccPublicKey although the options are given the other way round.
        std::string params;
        std::string output;
    } cases[] = {
        {{},
            R"({"phase": "awaitingApproval", "verificationUri": "https://cc.example.com/device", "userCode": "ABCD-1234"})",
            R"({"url":"https:\/\/cc.example.com"})",
            "Para conectar tu cuenta, abre en el navegador:\n  https://cc.example.com/device\n"
            "e introduce el código:  ABCD-1234\n"},
        {{"--cc-public-key", "AAAA", "--cc-key-id", "k-1"}, R"({"phase": "enrolled"})",
            R"({"ccKeyId":"k-1","ccPublicKey":"AAAA","url":"https:\/\/cc.example.com"})",
            "Para conectar tu cuenta, abre en el navegador:\n  ?\ne introduce el código:  ?\n"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.answer("ctl.cc.connect", json(c.answer));
        // Scripted although it must not be called: a stray poll would get an answer and then show
        // up in the count of requests below.
        peer.answer("ctl.cc.connect.status", json(phase("enrolled")));
        std::vector<std::string> arguments{"connect-account", "--url", "https://cc.example.com", "--no-follow"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // The root leads the tool to this peer's socket, "run/bus.sock" beneath it.
        arguments.insert(arguments.end(), {"--root", peer.rootText()});
        const auto run = runCtl(arguments);
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, "");
        const auto requests = peer.requests();
        // Must hold before requests[0] is read.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "ctl.cc.connect");
        EXPECT_EQ(paramsText(requests[0].params), c.params);
    }
}

TEST(ConnectAccountAgainstPeer, FollowsThePollsToTheVerdict)
{
    // What every case prints before its verdict. The output is compared whole, so a waiting line
    // repeated for a repeated phase would fail.
    const std::string start = "Para conectar tu cuenta, abre en el navegador:\n  https://cc.example.com/d\n"
                              "e introduce el código:  C-1\nEsperando aprobación…\n";
    const struct {
        std::vector<std::string> polls;
        // When set, the peer throws it in place of a result, so that row's list of polls stays
        // empty.
        std::optional<JSONRPCError> error;
        int status;
        std::string verdict;
        std::string errors;
        std::size_t polled;
    } cases[] = {
        {{phase("awaitingApproval"), phase("awaitingApproval"), phase("awaitingApproval"), phase("denied")},
            std::nullopt, 1, "✗ Aprobación denegada.\n", "", 4},
        {{R"({"phase": "enrolled", "deviceId": "d-9"})"}, std::nullopt, 0, "✓ Enrolado: device=d-9\n", "", 1},
        {{}, JSONRPCError(-32603, "sin flujo"), 1, "",
            "Error: JSONRPCError(code: -32603, message: \"sin flujo\", data: nil)\n", 1},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        // The first answer's own phase is not looked at.
        peer.answer("ctl.cc.connect",
            json(R"({"phase": "denied", "verificationUri": "https://cc.example.com/d", "userCode": "C-1"})"));
        ScriptedPeer::Script polls{.error = c.error};
        // The peer repeats its last result without end, so a tool that polled on after the verdict
        // would be answered, and caught by the count of requests.
        for (const std::string& answer : c.polls) polls.results.push_back(json(answer));
        peer.script("ctl.cc.connect.status", polls);
        const auto run = runCtl({"connect-account", "--url", "https://cc.example.com", "--root", peer.rootText()});
        EXPECT_EQ(run.status, c.status) << c.verdict;
        EXPECT_EQ(run.output, start + c.verdict);
        EXPECT_EQ(run.errors, c.errors);
        auto requests = peer.requests();
        // One more than the polls, for the ctl.cc.connect that comes first at index 0.
        ASSERT_EQ(requests.size(), c.polled + 1);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "ctl.cc.connect.status");
            EXPECT_EQ(paramsText(requests[i].params), "none");
            // Request 1 is the first poll, which follows the connection request without a pause,
            // so gaps are measured from request 2 on. This runs on the real clock, where a pause
            // may last longer than asked; hence only a lower bound.
            if (i > 1) {
                EXPECT_GE(requests[i].at - requests[i - 1].at, 400ms);
            }
        }
    }
}

// The whole answer is printed, indented and with its keys sorted: "state" comes first in the
// peer's answer but second in the output.
TEST(StatusCommandsAgainstPeer, PrintTheAnswerWhole)
{
    const struct {
        std::string command;
        std::string method;
        std::string answer;
        std::string output;
    } cases[] = {
        {"cc-status", "ctl.cc.status", R"({"state": "idle", "queuedEvents": 0})",
            "{\n  \"queuedEvents\" : 0,\n  \"state\" : \"idle\"\n}\n"},
        {"connect-status", "ctl.cc.connect.status", R"({"phase": "idle", "intervalSeconds": 5, "polls": 0})",
            "{\n  \"intervalSeconds\" : 5,\n  \"phase\" : \"idle\",\n  \"polls\" : 0\n}\n"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.answer(c.method, json(c.answer));
        const auto run = runCtl({c.command, "--root", peer.rootText()});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(paramsText(peer.requests().at(0).params), "none");
    }
}
