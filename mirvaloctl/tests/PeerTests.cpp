// The commands against a scripted peer in the agent's place: what they send, how they read odd answers, and how each
// failure ends them.

#include <gtest/gtest.h>

#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/JSONText.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::json;
using testsupport::linesOf;
using testsupport::runCtl;
using testsupport::ScriptedPeer;

// Runs the real tool against a scripted peer that records requests and replies as told, which
// allows answers that are odd, late or absent. The tests look at both ends: the method and
// parameters the peer received, and the output, error text and exit status of the tool. Each run
// is given the peer's root so that it connects there. This test shares one peer between its runs
// and so can also count requests, while the later tests start a new one for each run, because
// their rows script different replies to the same method.
TEST(CtlAgainstPeer, ParamsSentByEachCommand)
{
    ScriptedPeer peer;
    // The same reply serves all four methods, although it is not a list of services. That is
    // enough here, because a reply of an unexpected shape still ends with status 0.
    for (const char* method : {"ctl.status", "ctl.list", "ctl.start", "ctl.stop"})
        peer.answer(method, json(R"({"ok": true})"));
    peer.answer("ctl.logs", json("[]"));
    const std::string root = peer.rootText();
    // The root may come before or after the service id. Without --lines the tool sends 50, and
    // given values go out unchanged, 0 and -1 included, so limiting them is left to the receiving
    // side. "none" stands for a request without parameters.
    const struct {
        std::vector<std::string> arguments;
        std::string method;
        std::string params;
    } cases[] = {
        {{"status", "--root", root}, "ctl.status", "none"},
        {{"list", "--root", root}, "ctl.list", "none"},
        {{"start", "web", "--root", root}, "ctl.start", R"({"id":"web"})"},
        {{"stop", "--root", root, "web"}, "ctl.stop", R"({"id":"web"})"},
        {{"logs", "web", "--root", root}, "ctl.logs", R"({"follow":false,"id":"web","lines":50})"},
        {{"logs", "web", "--root", root, "--lines", "2"}, "ctl.logs", R"({"follow":false,"id":"web","lines":2})"},
        {{"logs", "web", "--root", root, "--lines", "-1"}, "ctl.logs", R"({"follow":false,"id":"web","lines":-1})"},
        {{"logs", "web", "--root", root, "--lines", "0"}, "ctl.logs", R"({"follow":false,"id":"web","lines":0})"},
    };
    for (const auto& c : cases) {
        const auto run = runCtl(c.arguments);
        EXPECT_EQ(run.status, 0) << c.params << run.errors;
        // The peer keeps the requests of all runs so far, so the last one belongs to this case.
        const auto requests = peer.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, c.method);
        EXPECT_EQ(testsupport::paramsText(requests.back().params), c.params);
    }
    // One request for each run: a command that asked twice or retried would raise the count.
    EXPECT_EQ(peer.requests().size(), std::size(cases));
}

// An answer of the wrong shape is not an error. A services value or log answer that is not an
// array prints no rows, while a bad element inside an array still takes its own line: "basura"
// becomes a row of fallbacks, and the 2 and null among the log lines become empty lines. The
// replies to start and stop are not looked at, so even {"ok": false} prints as completed.
TEST(CtlAgainstPeer, OddAnswersGiveTheirFallbacks)
{
    const struct {
        std::vector<std::string> arguments;
        std::string method;
        std::string answer;
        std::string output; // "<root>" stands for the root as typed
    } cases[] = {
        {{"status"}, "ctl.status", R"({"services": []})", "Mirvalo ? — <root>\n"},
        {{"status"}, "ctl.status", R"({"platformVersion": 7, "services": {"id": "web"}})", "Mirvalo ? — <root>\n"},
        {{"status"}, "ctl.status", R"(["x"])", "Mirvalo ? — <root>\n"},
        {{"status"}, "ctl.status",
            R"({"platformVersion": "1.1.0", "services": [{"id": "web", "state": "running", "version": 3, "pid": 812.9},
                 "basura", {"id": "db", "state": "stopped", "version": "2.0.0", "restarts": 4}]})",
            "Mirvalo 1.1.0 — <root>\nweb  running  v?  pid=812  restarts=0\n?  ?  "
            "v?  pid=-  restarts=0\n"
            "db  stopped  v2.0.0  pid=-  restarts=4\n"},
        {{"list"}, "ctl.list", R"({"services": [{"id": "web"}]})", ""},
        {{"list"}, "ctl.list", R"([{"id": "web", "state": "running", "version": "1", "pid": 1e300, "restarts": 1}])",
            "web  running  v1  pid=-  restarts=1\n"},
        {{"start", "web"}, "ctl.start", "null", "start solicitado: web\n"},
        {{"stop", "web"}, "ctl.stop", R"({"ok": false})", "stop completado: web\n"},
        {{"logs", "web"}, "ctl.logs", R"(["[stdout] uno", 2, null, "[stderr] tres"])",
            "[stdout] uno\n\n\n[stderr] tres\n"},
        {{"logs", "web"}, "ctl.logs", R"({"lines": ["uno"]})", ""},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.answer(c.method, json(c.answer));
        // A root given with a trailing slash is printed as typed.
        const std::string root = peer.rootText() + "/";
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--root", root});
        const auto run = runCtl(arguments);
        EXPECT_EQ(run.status, 0) << c.answer << run.errors;
        std::string expected = c.output;
        // Replaces the six characters of the placeholder with the root, slash included. Rows
        // without it are left as they are.
        if (const auto at = expected.find("<root>"); at != std::string::npos) expected.replace(at, 6, root);
        EXPECT_EQ(run.output, expected) << c.answer;
        EXPECT_EQ(run.errors, "") << c.answer;
    }
}

// The pushes arrive between the request and its answer, yet must print after the answer's lines
// and in the order sent, so the tool has to hold them until it starts to follow. Another method's
// push is skipped. A ctl.log push with an object, or with no parameters, prints an empty line,
// which gives the two blank lines in the expected text.
TEST(CtlAgainstPeer, FollowYieldsWhatWasPushedBeforeItSubscribedAndEndsWithTheConnection)
{
    ScriptedPeer peer;
    // The pushes go out before the answer, so before the tool opens its stream.
    peer.script("ctl.logs",
        {.result = json(R"(["[stdout] reciente"])"),
            .pushesFirst = {{"ctl.log", JSONValue("[stdout] empujada antes")}, {"ui.stateChanged", json("{}")},
                {"ctl.log", json(R"({"no": "texto"})")}, {"ctl.log", std::nullopt},
                {"ctl.log", JSONValue("[stderr] última")}}});
    testsupport::RunningProgram follow(MIRVALOCTL, {"logs", "web", "--follow", "--root", peer.rootText()},
        testsupport::ctlEnvironment(), peer.root.path());
    const std::string expected = "[stdout] reciente\n[stdout] empujada antes\n\n\n[stderr] última\n";
    // Each line is out while the command still follows.
    EXPECT_TRUE(testsupport::eventually([&] { return follow.output() == expected; })) << follow.output();
    // Still running after 200 ms, so the lines seen above were not merely flushed at exit.
    EXPECT_FALSE(follow.waitForExit(200ms).has_value());
    EXPECT_EQ(testsupport::paramsText(peer.requests().at(0).params), R"({"follow":true,"id":"web","lines":50})");

    // Closing the connection is the normal end of following and gives status 0. A connection
    // dropped before the answer is a failure instead, as the next test shows.
    peer.stop();
    EXPECT_EQ(follow.waitForExit(), 0);
    // Compared again after the exit, so that nothing is repeated or added while the command ends.
    EXPECT_EQ(follow.output(), expected);
    EXPECT_EQ(follow.errors(), "");
}

// Covers errors sent by the peer and connections dropped in place of an answer. Line breaks,
// quotes and backslashes in a message are escaped, so the report stays on one line whatever the
// peer sends, and standard output stays empty.
TEST(CtlAgainstPeer, FailuresEndWithOneErrorLineAndStatus1)
{
    const struct {
        std::vector<std::string> arguments;
        std::string method;
        ScriptedPeer::Script script;
        std::string errors;
    } cases[] = {
        {{"start", "web"}, "ctl.start", {.error = JSONRPCError(-32602, "falta id")},
            "Error: JSONRPCError(code: -32602, message: \"falta id\", data: nil)\n"},
        {{"stop", "web"}, "ctl.stop",
            {.error = JSONRPCError(-32007, "dijo \"no\"\nsegunda\\línea", json(R"({"path": "$.a/b", "n": [1]})"))},
            "Error: JSONRPCError(code: -32007, message: \"dijo "
            "\\\"no\\\"\\nsegunda\\\\línea\", "
            "data: {\"n\":[1],\"path\":\"$.a\\/b\"})\n"},
        {{"logs", "web"}, "ctl.logs", {.dropConnection = true}, "Error: closed\n"},
        {{"list"}, "ctl.list", {.dropConnection = true}, "Error: closed\n"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.script(c.method, c.script);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--root", peer.rootText()});
        const auto run = runCtl(arguments);
        EXPECT_EQ(run.status, 1) << c.errors;
        EXPECT_EQ(run.output, "") << c.errors;
        EXPECT_EQ(run.errors, c.errors);
    }
}

// Waits out the tool's real limit, so this test takes at least half a minute. Only the lower bound
// is checked, since a loaded machine may take longer.
TEST(CtlAgainstPeer, AnUnansweredStatusTimesOutAfter30Seconds)
{
    ScriptedPeer peer;
    peer.script("ctl.status", {.silent = true});
    // Taken before the tool starts, so the measured time includes its launch. The steady clock is
    // not affected by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const auto run = runCtl({"status", "--root", peer.rootText()});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "Error: timeout(method: \"ctl.status\")\n");
}
