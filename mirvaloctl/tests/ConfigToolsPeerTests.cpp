// The config and tools commands against a scripted peer in the agent's place: what each sends, how long each waits, and
// the JSON argument that does not decode.

#include <gtest/gtest.h>

#include "mirvaloctl/Config.h"
#include "mirvaloctl/Tools.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/Eventually.h"

using namespace mirvalo;
using namespace mirvalo::mirvaloctl;
using namespace std::chrono_literals;
using testsupport::runCtl;
using testsupport::ScriptedPeer;

using testsupport::json;
using testsupport::paramsText;

// Checks the commands from the client's side, with a ScriptedPeer that gives prepared answers and
// records the requests it receives. The tests cover the parameters sent, the lines printed for
// incomplete answers, the order of connecting and decoding, and the method and timeout of each
// request. Answers are registered before a command runs, and the command finds the peer through
// the --root argument. In this first test one peer serves all the cases, so the newest recorded
// request belongs to the command just run, and the final count shows that none sent a second one.
TEST(ConfigAndToolsAgainstPeer, ParamsSentByEachCommand)
{
    ScriptedPeer peer;
    for (const char* method : {"config.get", "config.effective", "config.patch", "config.validate", "ctl.tools.call"})
        peer.answer(method, json("{}"));
    for (const char* method : {"ctl.tools.list", "ctl.tools.audit", "ctl.tools.trace"}) peer.answer(method, json("[]"));
    // Expected params are in encoded form, with sorted keys and escaped slashes, so "web/ping" is
    // written web\/ping. "none" is the text for a request without params. The defaults show here
    // too: args becomes {} and limit becomes 50 when left out, while correlationId is left out
    // altogether.
    const struct {
        std::vector<std::string> arguments;
        std::string method;
        std::string params;
    } cases[] = {
        {{"config", "get", "web"}, "config.get", R"({"subject":"web"})"},
        {{"config", "effective", "web"}, "config.get", R"({"subject":"web"})"},
        {{"config", "effective", "web", "--provenance"}, "config.effective", R"({"subject":"web"})"},
        {{"config", "patch", "web", R"({"a": null, "b": {"c": [1, 2.5]}})"}, "config.patch",
            R"({"patch":{"a":null,"b":{"c":[1,2.5]}},"subject":"web"})"},
        // Any JSON value goes as it is: the agent judges it.
        {{"config", "validate", "platform", R"("x")"}, "config.validate", R"({"patch":"x","subject":"platform"})"},
        {{"config", "patch", "web", "5"}, "config.patch", R"({"patch":5,"subject":"web"})"},
        {{"config", "patch", "web", "null"}, "config.patch", R"({"patch":null,"subject":"web"})"},
        {{"tools", "list"}, "ctl.tools.list", "none"},
        {{"tools", "call", "web/ping"}, "ctl.tools.call", R"({"args":{},"tool":"web\/ping"})"},
        {{"tools", "call", "web/ping", "--correlation", "c-1"}, "ctl.tools.call",
            R"({"args":{},"correlationId":"c-1","tool":"web\/ping"})"},
        {{"tools", "call", "echo", "[1, \"a/b\"]"}, "ctl.tools.call", R"({"args":[1,"a\/b"],"tool":"echo"})"},
        {{"tools", "audit"}, "ctl.tools.audit", R"({"limit":50})"},
        {{"tools", "audit", "--limit", "2"}, "ctl.tools.audit", R"({"limit":2})"},
        {{"tools", "trace", "c-1"}, "ctl.tools.trace", R"({"correlationId":"c-1"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--root", peer.rootText()});
        const auto run = runCtl(arguments);
        EXPECT_EQ(run.status, 0) << c.params << run.errors;
        const auto requests = peer.requests();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, c.method) << c.params;
        EXPECT_EQ(paramsText(requests.back().params), c.params);
    }
    EXPECT_EQ(peer.requests().size(), std::size(cases));
}

// Incomplete answers must neither stop the command nor write to standard error. A missing name or
// outcome prints "?", other missing texts print nothing, and an element that is not an object,
// such as 7, still gets its line.
TEST(ConfigAndToolsAgainstPeer, LinesOfOddAnswers)
{
    // Separators stay when their value is missing, hence the trailing spaces in some expected
    // lines. A whole durationMs of 3 prints as 3.0ms in the trace, while the audit line leaves the
    // duration out. An object where a list is expected prints nothing.
    const struct {
        std::vector<std::string> arguments;
        std::string method;
        std::string answer;
        std::string output;
    } cases[] = {
        {{"tools", "list"}, "ctl.tools.list",
            R"([{"qualified": "web/echo", "description": "Repite"}, {"qualified": "web/ping"}, 7, {"description": 1}])",
            "web/echo  —  Repite\nweb/ping  —  \n?  —  \n?  —  \n"},
        {{"tools", "list"}, "ctl.tools.list", R"({"tools": []})", ""},
        {{"tools", "audit"}, "ctl.tools.audit",
            R"([{"caller": "a", "tool": "t", "outcome": "ok", "origin": "local", "durationMs": 1, "correlationId": "c"},
                {"caller": "a", "tool": "t", "outcome": "error", "origin": "agent"}])",
            "a → t  [ok] origin=local c\na → t  [error] origin=agent \n"},
        {{"tools", "trace", "c"}, "ctl.tools.trace",
            R"([{"caller": "a", "tool": "t", "outcome": "ok", "durationMs": 3}, {"caller": "a", "tool": "u"}])",
            "a → t  [ok]  3.0ms\na → u  [?]  \n"},
        {{"tools", "trace", "c"}, "ctl.tools.trace", "[]", ""},
        {{"config", "validate", "web", "{}"}, "config.validate",
            R"({"valid": false, "error": {"code": -32007, "message": "config inválida"}})",
            "{\n  \"error\" : {\n    \"code\" : -32007,\n    \"message\" : \"config "
            "inválida\"\n  },\n  \"valid\" : false\n}\n"},
        {{"tools", "call", "t"}, "ctl.tools.call", R"("a/b")", "\"a\\/b\"\n"},
    };
    for (const auto& c : cases) {
        // A new peer for each case, since several cases give different answers to the same method.
        ScriptedPeer peer;
        peer.answer(c.method, json(c.answer));
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--root", peer.rootText()});
        const auto run = runCtl(arguments);
        EXPECT_EQ(run.status, 0) << c.answer << run.errors;
        EXPECT_EQ(run.output, c.output) << c.answer;
        EXPECT_EQ(run.errors, "") << c.answer;
    }
}

// The three commands that take JSON text are each given text that breaks off or is no JSON at all.
// Decoding happens after the connection is made but before a request is built from the value.
TEST(ConfigAndToolsAgainstPeer, ArgumentThatIsNotJSONFailsAfterConnectingAndSendsNothing)
{
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"config", "patch", "web", "nojson"}, {"config", "validate", "web", "{"}, {"tools", "call", "t", "[1,"}}) {
        // All three methods have a good answer ready, so a request sent by mistake would succeed
        // and show up as status 0.
        ScriptedPeer peer;
        for (const char* method : {"config.patch", "config.validate", "ctl.tools.call"})
            peer.answer(method, json("{}"));
        std::vector<std::string> withRoot = arguments;
        withRoot.insert(withRoot.end(), {"--root", peer.rootText()});
        const auto run = runCtl(withRoot);
        EXPECT_EQ(run.status, 1) << arguments.back();
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors.rfind("Error: ", 0), 0u) << run.errors;
        EXPECT_EQ(testsupport::linesOf(run.errors).size(), 1u) << run.errors;
        // The connection stood (one hello), and no request followed.
        EXPECT_TRUE(testsupport::eventually([&] { return peer.endedConnections() == 1; }));
        // Checked only once the connection has ended, when no late request can still arrive on it.
        EXPECT_TRUE(peer.requests().empty());
    }
    // The decoder's own text.
    ScriptedPeer peer;
    // This peer has no answers registered and needs none, because the command fails before it
    // sends a request.
    const auto run = runCtl({"config", "patch", "web", "nojson", "--root", peer.rootText()});
    try {
        // Calls the decoder directly to obtain the same exception. Without the failure on the next
        // line, a call that returned normally would skip the comparison in the handler and the
        // test would pass unnoticed.
        Config::jsonArgument("nojson");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(run.errors, "Error: " + error.describeWithPath() + "\n");
    }
}

// Fixes which of two errors wins when there is both no agent and bad JSON. Decoding first would
// print the decoder's text here instead of the connection error.
TEST(ConfigAndToolsAgainstPeer, WithoutAnAgentTheConnectionFailsFirst)
{
    ScriptedPeer peer;
    // Stopping the peer leaves a root that can still be named on the command line but has nobody
    // answering.
    peer.stop();
    // This command has no JSON argument, so its error can only concern the connection. Its text is
    // the reference for the three below, which keeps the exact wording out of the test.
    const auto plain = runCtl({"config", "get", "web", "--root", peer.rootText()});
    EXPECT_EQ(plain.status, 1);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"config", "patch", "web", "nojson"}, {"config", "validate", "web", "{"}, {"tools", "call", "t", "[1,"}}) {
        std::vector<std::string> withRoot = arguments;
        withRoot.insert(withRoot.end(), {"--root", peer.rootText()});
        const auto run = runCtl(withRoot);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, plain.errors);
    }
}

// Builds the requests directly from the command objects, with no peer and no connection. The
// fields keep their initial values, since only method and timeout are compared.
TEST(ConfigAndToolsRequests, MethodAndWaitOfEachCommand)
{
    Config::Get get;
    Config::Patch patch;
    Config::Validate validate;
    Config::Effective effective, withProvenance;
    // This flag alone moves the command from config.get to config.effective; the timeout stays at
    // 30 seconds.
    withProvenance.provenance = true;
    Tools::ToolsList list;
    Tools::ToolsCall call;
    Tools::ToolsAudit audit;
    Tools::ToolsTrace trace;
    // Patching and calling a tool wait 60 seconds, the other commands 30. A new command with a
    // request of its own needs a row here.
    const struct {
        BusRequest request;
        std::string_view method;
        std::chrono::seconds timeout;
    } cases[] = {
        {get.request(), "config.get", 30s},
        {patch.request(), "config.patch", 60s},
        {validate.request(), "config.validate", 30s},
        {effective.request(), "config.get", 30s},
        {withProvenance.request(), "config.effective", 30s},
        {list.request(), "ctl.tools.list", 30s},
        {call.request(), "ctl.tools.call", 60s},
        {audit.request(), "ctl.tools.audit", 30s},
        {trace.request(), "ctl.tools.trace", 30s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.method, c.method);
        EXPECT_EQ(c.request.timeout, c.timeout) << c.method;
    }
}
