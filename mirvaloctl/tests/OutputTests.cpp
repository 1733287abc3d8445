// The tool's printed forms: JSON for people, service rows, error lines and client ids.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include "MirvaloBus/RPCConnection.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvaloctl/Config.h"
#include "mirvaloctl/Output.h"
#include "mirvaloctl/RootOptions.h"
#include "mirvaloctl/ServiceCommands.h"
#include "mirvaloctl/Tools.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/JSONText.h"

using namespace mirvalo;
using namespace mirvalo::mirvaloctl;
using testsupport::json;

namespace {

// Checks the text the tool prints by calling its formatting functions directly, with no process
// and no bus. Tables feed JSON values, errors or root paths to those functions and compare the
// result exactly, spaces included. Most rows are about bad input: a member that is absent or of
// the wrong type must give a placeholder and not a failure. This helper collects what printJSON
// writes to a stream so that it can be compared as one string.
std::string printed(const JSONValue& value)
{
    std::ostringstream out;
    Config::printJSON(value, out);
    return out.str();
}

} // namespace

// Members are sorted by name, with the ASCII "Z" ahead of the accented name, and empty objects and
// arrays stay on one line at any depth. Slashes are escaped, non-ASCII text is not, and -0 prints
// as 0. A newline ends each value, scalars too.
TEST(PrintJSON, IndentedSortedOneMemberPerLine)
{
    const struct {
        JSONValue value;
        std::string text;
    } cases[] = {
        {json(R"({"b": 1, "a": "x/y"})"), "{\n  \"a\" : \"x\\/y\",\n  \"b\" : 1\n}\n"},
        {json(R"("ok")"), "\"ok\"\n"},
        {json("null"), "null\n"},
        {json(R"({"o": {"n": [1, {"k": true}], "e": {}}, "l": []})"),
            "{\n"
            "  \"l\" : [],\n"
            "  \"o\" : {\n"
            "    \"e\" : {},\n"
            "    \"n\" : [\n"
            "      1,\n"
            "      {\n"
            "        \"k\" : true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n"},
        {json("{}"), "{}\n"},
        {json("[]"), "[]\n"},
        {json(R"({"ñandú": "canción €", "Z": 0})"), "{\n  \"Z\" : 0,\n  \"ñandú\" : \"canción €\"\n}\n"},
        {json("[1.5, -0, 1e300, -2]"), "[\n  1.5,\n  0,\n  1e+300,\n  -2\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed(c.value), c.text) << c.text;
}

// JSON has no form for infinity, so encoding throws. The stream must still be empty afterwards:
// the value is encoded in full before anything is written, and a failure cannot leave half an
// object behind.
TEST(PrintJSON, ANumberThatIsNotFinitePrintsNothing)
{
    std::ostringstream out;
    const JSONValue value(JSONValue::Object{{"x", JSONValue(std::numeric_limits<double>::infinity())}});
    EXPECT_THROW(Config::printJSON(value, out), EncodingError);
    EXPECT_EQ(out.str(), "");
}

// Numbers lose their fraction towards zero: 812.9 gives 812 and -0.5 gives 0. A value outside the
// signed 64-bit range counts as absent, so 1e300 gives "-" for the pid and -1e300 gives 0 for the
// restarts. The lower limit, -2^63, is exact as a double and is kept, while 2^63-1 rounds up to
// 2^63 and falls out. A number sent as a string is not converted, and a row that is not an object
// prints all its fallbacks.
TEST(ServiceRow, MembersAndTheirFallbacks)
{
    const struct {
        const char* row;
        const char* line;
    } cases[] = {
        {R"({"id": "web", "state": "running", "version": "1.2.0", "pid": 812, "restarts": 0})",
            "web  running  v1.2.0  pid=812  restarts=0"},
        {R"({"id": "web", "state": "running", "version": "1.2.0", "pid": 812.9, "restarts": 2.7})",
            "web  running  v1.2.0  pid=812  restarts=2"},
        {R"({"id": "web", "state": "stopped", "version": "1.2.0"})", "web  stopped  v1.2.0  pid=-  restarts=0"},
        {R"({"id": "web", "state": "running", "version": 3, "pid": "812", "restarts": null})",
            "web  running  v?  pid=-  restarts=0"},
        {R"({"id": "web", "state": "running", "version": "1", "pid": 1e300, "restarts": -1e300})",
            "web  running  v1  pid=-  restarts=0"},
        {R"({"id": "web", "state": "running", "version": "1", "pid": -9223372036854775808, "restarts": -0.5})",
            "web  running  v1  pid=-9223372036854775808  restarts=0"},
        {R"({"pid": 9223372036854775807})", "?  ?  v?  pid=-  restarts=0"}, // 2^63 as a double
        {R"({})", "?  ?  v?  pid=-  restarts=0"},
        {R"(["web"])", "?  ?  v?  pid=-  restarts=0"},
        {R"("web")", "?  ?  v?  pid=-  restarts=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderServiceRow(json(c.row)), c.line) << c.row;
}

TEST(ErrorLine, JSONRPCErrorsReadAsTheirFieldsOtherFailuresAsTheirText)
{
    // Takes the error by value with its exact type, because make_exception_ptr stores a copy of
    // the static type. Passing a base class would slice the error, and failureLine could no longer
    // tell the kinds apart.
    const auto line = [](auto error) { return failureLine(std::make_exception_ptr(error)); };
    // In the row with control characters the literal is split after \x7f: a hex escape takes as
    // many hex digits as follow it, so the letter b would otherwise become part of it.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {line(JSONRPCError(-32602, "falta id")), R"(JSONRPCError(code: -32602, message: "falta id", data: nil))"},
        {line(JSONRPCError(-32007, "dice \"no\"\nC:\\tmp\r\tfin", json(R"({"b": [1, "x/y"], "a": null})"))),
            R"(JSONRPCError(code: -32007, message: "dice \"no\"\nC:\\tmp\r\tfin", data: {"a":null,"b":[1,"x\/y"]}))"},
        {line(JSONRPCError(1,
             "a\x01\x1b\x7f"
             "b ñ€")),
            R"(JSONRPCError(code: 1, message: "a\u{1}\u{1B}\u{7F}b ñ€", data: nil))"},
        {line(JSONRPCError(2, "", JSONValue("texto"))), R"(JSONRPCError(code: 2, message: "", data: "texto"))"},
        {line(RPCConnection::ConnectionError::timeout("ctl.status")), R"(timeout(method: "ctl.status"))"},
        {line(RPCConnection::ConnectionError::closed()), "closed"},
        {line(std::runtime_error("otra cosa")), "otra cosa"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Draws 200 ids and checks both their form and their spread. Repeats are possible with random
// numbers, so the test does not ask for 200 different ones.
TEST(ClientId, FreshNumbersWithoutLeadingZeros)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = RootOptions::newClientId();
        // Ends the test at the first malformed id, which would make the count below meaningless.
        ASSERT_TRUE(testsupport::isToolClientId(id)) << id;
        seen.insert(id);
    }
    // Tests the checker itself, since the loop above proves nothing if it accepts everything.
    // Refused are a leading zero, a number just past the range, no digits, a stray letter and
    // another prefix.
    for (const char* id : {"mirvaloctl-01", "mirvaloctl-4294967295", "mirvaloctl-", "mirvaloctl-1a", "otro-1"})
        EXPECT_FALSE(testsupport::isToolClientId(id)) << id;
    // Both ends of the accepted range, 0 and 4294967294. A lone 0 is not a leading zero.
    for (const char* id : {"mirvaloctl-0", "mirvaloctl-4294967294", "mirvaloctl-7"})
        EXPECT_TRUE(testsupport::isToolClientId(id)) << id;
    // At least 191 different ids, so up to 9 repeats are tolerated, while a constant or a counter
    // over a small range fails.
    EXPECT_GT(seen.size(), 190u);
}

// The socket path is plain text joining: "/run/bus.sock" is appended to the root as given. A
// trailing slash therefore doubles, "~" is not expanded and ".." is not resolved. Normalising the
// root would change these results.
TEST(SocketPath, TheRootAsTyped)
{
    for (const auto& [root, path] : {std::pair{"R/", "R//run/bus.sock"}, std::pair{"~/x", "~/x/run/bus.sock"},
             std::pair{"/tmp/x/", "/tmp/x//run/bus.sock"}, std::pair{"a/../b", "a/../b/run/bus.sock"}}) {
        EXPECT_EQ(RootOptions{root}.socketPath(), path);
    }
}

// Missing names give "?", but a missing description, correlation id or duration gives empty text,
// so the separator before it remains as trailing space. A duration sent as the string "3" counts
// as missing.
TEST(ToolLines, MembersAndTheirFallbacks)
{
    // The three renderers share one signature, so a function pointer in each row lets one loop
    // cover them all. Durations are rounded to one decimal: 1234.56 gives 1234.6, and -0.04 keeps
    // its sign as -0.0.
    const struct {
        std::string (*render)(const JSONValue&);
        const char* item;
        const char* line;
    } cases[] = {
        {Tools::listLine, R"({"qualified": "web/echo", "description": "repite"})", "web/echo  —  repite"},
        {Tools::listLine, R"({"qualified": "web/echo"})", "web/echo  —  "},
        {Tools::listLine, R"({"qualified": 1, "description": ["repite"]})", "?  —  "},
        {Tools::listLine, R"("web/echo")", "?  —  "},
        {Tools::auditLine,
            R"({"caller": "mirvaloctl-1", "tool": "web/echo", "origin": "local", "outcome": "ok", "durationMs": 3,
                "correlationId": "c-1"})",
            "mirvaloctl-1 → web/echo  [ok] origin=local c-1"},
        {Tools::auditLine, R"({"caller": "a", "tool": "t", "origin": "agent", "outcome": "error"})",
            "a → t  [error] origin=agent "},
        {Tools::auditLine, R"({"caller": null, "tool": 2, "correlationId": 7})", "? → ?  [?] origin=? "},
        {Tools::auditLine, "[]", "? → ?  [?] origin=? "},
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok", "durationMs": 3})", "a → t  [ok]  3.0ms"},
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok", "durationMs": 0.04})",
            "a → t  [ok]  0.0ms"},
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok", "durationMs": 12.25})",
            "a → t  [ok]  12.2ms"}, // exactly halfway: to the even tenth, as printf
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok", "durationMs": 1234.56})",
            "a → t  [ok]  1234.6ms"},
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok", "durationMs": "3"})", "a → t  [ok]  "},
        {Tools::traceLine, R"({"caller": "a", "tool": "t", "outcome": "ok"})", "a → t  [ok]  "},
        {Tools::traceLine, R"({"durationMs": -0.04})", "? → ?  [?]  -0.0ms"},
        {Tools::traceLine, "null", "? → ?  [?]  "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.render(json(c.item)), c.line) << c.item;
}
