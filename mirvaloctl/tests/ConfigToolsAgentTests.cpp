// The config and tools commands against the real agent in development mode on a temporary root, with a test service
// that declares a configuration schema and tools.

#include <gtest/gtest.h>

#include <csignal>

#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/integration/RunningProgram.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::linesOf;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

// Runs config and tools commands against a live agent and checks their printed text, exit status
// and effects on a test service. For each test the fixture lays out a service bundle under a fresh
// root, starts the agent and waits until the service has left its hello file; afterwards it stops
// the agent with SIGTERM and expects a clean exit. Effects are read from log files that the
// service writes inside its bundle. The steps of a test build on each other: epochs, log positions
// and audit entries depend on the commands before them, so adding or moving one shifts later
// expectations.
constexpr const char* web = "net.example.web";

// One field of each risk, each with its default; the greeting's slash shows the printer's escape.
constexpr const char* webSchema = R"({"type": "object", "properties": {
    "greeting": {"type": "string", "default": "hola/adiós", "description": "Saludo", "x-risk": "safe"},
    "port": {"type": "integer", "minimum": 1, "maximum": 65535, "default": 8080, "description": "Puerto",
        "x-risk": "disruptive"},
    "allowRemote": {"type": "boolean", "default": false, "description": "Acceso remoto", "x-risk": "dangerous"}}})";

// Declared as echo, ping, fail, while the listing is expected as echo, fail, ping, so the order of
// the output cannot come from here. The integer type of x is what makes {"x": "uno"} a refusal.
constexpr const char* webTools = R"([
    {"name": "web.echo", "description": "Repite", "inputSchema": {"type": "object", "properties": {"x": {"type": "integer"}}}},
    {"name": "web.ping", "description": "Responde", "inputSchema": {"type": "object"}},
    {"name": "web.fail", "description": "Falla", "inputSchema": {}}])";

// Fixed answers by tool name. web.echo returns the same result whatever it is given, so the
// arguments that arrived are checked in tool-calls.log instead. The quotes in the message of
// web.fail show how the error line escapes them.
constexpr const char* webBehaviour =
    R"({"tools": {"web.echo": {"result": {"eco": [1, "dos"]}}, "web.ping": {"result": "pong"},
    "web.fail": {"error": {"code": -32010, "message": "no puedo \"hoy\""}}}})";

bool startsWith(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }
bool endsWith(const std::string& text, std::string_view end)
{
    // The size comparison must come first: with a shorter text the subtraction would wrap round
    // and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "<this tool's client id> → <rest>".
bool fromTheTool(const std::string& line, std::string_view rest)
{
    // The arrow takes several bytes in UTF-8, so the skip below uses the size of the literal and
    // not a count of characters.
    const auto arrow = line.find(" → ");
    // The rest must match up to the end of the line. Callers whose line ends in a varying part cut
    // that part off before calling.
    return arrow != std::string::npos && testsupport::isToolClientId(line.substr(0, arrow))
        && line.substr(arrow + std::string_view(" → ").size()) == rest;
}

// A duration as the trace prints it: digits, a point, one digit, "ms".
bool isDuration(const std::string& text)
{
    // The shortest match is "0.3ms": five characters, the point at index 1 and the digit at index
    // 2. In "12.5ms" the first character that is not a digit is at 2, which is size 6 minus 4, so
    // everything before the point is a digit. A sign or a second decimal fails.
    return text.size() >= 5 && endsWith(text, "ms") && text[text.size() - 4] == '.'
        && std::isdigit(static_cast<unsigned char>(text[text.size() - 3]))
        && text.find_first_not_of("0123456789") == text.size() - 4;
}

// Decoding and encoding again removes layout, so {"port": 0} and a version spread over lines
// compare equal. Expected texts must be written as the encoder does: keys sorted, no spaces,
// slashes escaped.
std::string canonical(const std::string& text) { return MirvaloJSON::encode(MirvaloJSON::decode(text)); }

// The agent in --dev on a temporary root with the web service; the tool runs with that root.
class ConfigAndToolsWithAgent : public ::testing::Test {
protected:
    ConfigAndToolsWithAgent()
    {
        // The bundle has to be complete before the agent starts. The manifest is joined from the
        // same schema and tools constants that the expectations below are written for.
        testsupport::writeFile(bundle() / "manifest.json",
            std::string(
                R"({"id": "net.example.web", "version": "1.0.0", "displayName": "Web",
                "executables": {"linux-x86_64": "bin/service"}, "configSchema": )")
                + webSchema + R"(, "tools": )" + webTools + "}");
        testsupport::writeFile(bundle() / "bin/behaviour.json", webBehaviour);
        // copy_file does not create folders, so bin must already exist through the write of
        // behaviour.json above.
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle() / "bin/service");
        // Built here and not in the member's initialiser, because the program may only start once
        // the files exist. HOME points into the temporary folder, away from the user's own.
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // EXPECT, since a fatal assertion cannot be used in a constructor. After a failed start
        // the test body still runs and fails as well.
        EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        // A second wait, for the service itself: the agent's line above does not show that the
        // service has started.
        EXPECT_TRUE(eventually([&] {
            return readIfPresent(bundle() / "bin/hello.json").find("true") != std::string::npos;
        })) << agent->errors();
    }

    ~ConfigAndToolsWithAgent() override
    {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    }

    std::filesystem::path bundle() const { return root / "services/net.example.web.mirvaloservice"; }

    // Takes the arguments by value so that the root can be appended; each command thereby reaches
    // this fixture's agent.
    testsupport::ProgramResult ctl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.end(), {"--root", root.string()});
        return testsupport::runCtl(arguments);
    }

    // The output of a command that must succeed without a word on standard error.
    std::string output(const std::vector<std::string>& arguments)
    {
        const auto run = ctl(arguments);
        EXPECT_EQ(run.status, 0) << arguments.front() << " " << run.errors;
        EXPECT_EQ(run.errors, "");
        return run.output;
    }

    // A refusal: status 1, nothing on standard output, the one error line.
    void expectRefused(const std::vector<std::string>& arguments, const std::string& errorLine)
    {
        // The whole error line is compared, including "data: nil" for an error that carries no
        // data.
        const auto run = ctl(arguments);
        EXPECT_EQ(run.status, 1) << errorLine;
        EXPECT_EQ(run.output, "") << errorLine;
        EXPECT_EQ(run.errors, "Error: " + errorLine + "\n");
    }

    // The subject's epoch as the agent reports it.
    std::string epoch()
    {
        // Reading the epoch does not change it, so it can be asked between steps to show whether a
        // patch was applied.
        const JSONValue answer = MirvaloJSON::decode(output({"config", "effective", web, "--provenance"}));
        return MirvaloJSON::encode(*answer.find("epoch"));
    }

    // The lines of a file the service wrote, each as canonical JSON.
    std::vector<std::string> serviceLog(const std::string& name) const
    {
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(readIfPresent(bundle() / "bin" / name)))
            lines.push_back(canonical(line));
        return lines;
    }

    // The order of these members matters: root is derived from home, and on destruction the agent
    // goes first and the temporary folder last.
    TemporaryFolder home{"ctl-config"};
    std::filesystem::path root = home / "root";
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

// The epoch follows the applied patches: 0 after the validations, 1 after the first patch, 2 after
// the one with null, and still 2 after the refusals.
TEST_F(ConfigAndToolsWithAgent, ConfigReadsJudgesAndChangesTheLayers)
{
    // Compared as raw text to fix the layout: two spaces of indentation, a space on both sides of
    // the colon, sorted keys and a final newline.
    const std::string defaults = "{\n  \"allowRemote\" : false,\n  \"greeting\" "
                                 ": \"hola\\/adiós\",\n  \"port\" : 8080\n}\n";
    EXPECT_EQ(output({"config", "get", web}), defaults);
    EXPECT_EQ(output({"config", "effective", web}), defaults);
    EXPECT_EQ(canonical(output({"config", "effective", web, "--provenance"})),
        R"({"effective":{"allowRemote":false,"greeting":"hola\/adiós","port":8080},"epoch":0,)"
        R"("provenance":{"$.allowRemote":"default","$.greeting":"default","$.port":"default"}})");

    // Judged, not applied.
    EXPECT_EQ(canonical(output({"config", "validate", web, R"({"greeting": "hey", "port": 9090})"})),
        R"({"affectedPaths":["$.greeting","$.port"],"valid":true})");
    // Numbers appear as decimals in the message, so the patch's 0 reads 0.0 and the schema's
    // minimum reads 1.0.
    const std::string tooLow
        = R"({"code":-32007,"data":{"violations":[{"message":"0.0 < mínimo 1.0","path":"$.port",)"
          R"("rule":"minimum"}]},"message":"config inválida: $.port: [minimum] 0.0 < mínimo 1.0"})";
    // A negative verdict is still a successful command: output() requires status 0 here, while the
    // same value given to patch below ends with status 1.
    EXPECT_EQ(canonical(output({"config", "validate", web, R"({"port": 0})"})),
        R"({"error":)" + tooLow + R"(,"valid":false})");
    EXPECT_EQ(output({"config", "get", web}), defaults);
    EXPECT_EQ(epoch(), "0");

    // Applied: the disruptive port and the dangerous switch, from this tool's origin ui.
    const std::string patched = output({"config", "patch", web, R"({"port": 9090, "allowRemote": true})"});
    // The diff holds just the members that changed, so greeting is missing from it.
    EXPECT_EQ(patched,
        "{\n  \"diff\" : {\n    \"allowRemote\" : true,\n    "
        "\"port\" : 9090\n  },\n  \"epoch\" : 1,\n"
        "  \"restartRequired\" : false\n}\n");
    EXPECT_EQ(
        canonical(output({"config", "get", web})), R"({"allowRemote":true,"greeting":"hola\/adiós","port":9090})");
    // The service hears of the change on its own time, hence the polling. Waiting here also has
    // the first notice logged before the next patch goes out.
    EXPECT_TRUE(eventually([&] { return serviceLog("config-changed.log").size() == 1; }));

    // A member set to null returns to its default.
    EXPECT_EQ(canonical(output({"config", "patch", web, R"({"port": null})"})),
        R"({"diff":{"port":8080},"epoch":2,"restartRequired":false})");
    // Only port went back; allowRemote keeps the true of the first patch. The diff above reports
    // 8080, the value now in effect, and not the null that was sent.
    EXPECT_EQ(
        canonical(output({"config", "get", web})), R"({"allowRemote":true,"greeting":"hola\/adiós","port":8080})");

    // Refused: the line with its data, nothing changed.
    expectRefused({"config", "patch", web, R"({"port": 0})"},
        R"(JSONRPCError(code: -32007, message: "config inválida: $.port: [minimum] 0.0 < mínimo 1.0", data: )"
        R"({"violations":[{"message":"0.0 < mínimo 1.0","path":"$.port","rule":"minimum"}]}))");
    expectRefused({"config", "get", "nosuch"},
        R"(JSONRPCError(code: -32602, message: "sujeto de config desconocido: nosuch", data: nil))");
    // Text that is not JSON fails on the decoder before anything is sent.
    const auto broken = ctl({"config", "patch", web, "nojson"});
    // The decoder's wording is left open here. One error line without JSONRPCError shows that the
    // failure did not come as an answer from the agent.
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.output, "");
    EXPECT_EQ(linesOf(broken.errors).size(), 1u) << broken.errors;
    EXPECT_EQ(broken.errors.rfind("Error: ", 0), 0u) << broken.errors;
    EXPECT_EQ(broken.errors.find("JSONRPCError"), std::string::npos) << broken.errors;
    EXPECT_EQ(epoch(), "2");
    EXPECT_TRUE(eventually([&] { return serviceLog("config-changed.log").size() == 2; }));
}

TEST_F(ConfigAndToolsWithAgent, ToolsListCallAuditAndTrace)
{
    // Sorted by qualified name, with the platform's own tools among the service's. A change to any
    // platform tool's name or description changes this text.
    EXPECT_EQ(output({"tools", "list"}),
        "net.example.web/web.echo  —  Repite\n"
        "net.example.web/web.fail  —  Falla\n"
        "net.example.web/web.ping  —  Responde\n"
        "platform/platform.config.effective  —  Config efectiva con procedencia "
        "por valor\n"
        "platform/platform.config.get  —  Config efectiva de un sujeto\n"
        "platform/platform.config.patch  —  Aplica un JSON Merge Patch\n"
        "platform/platform.config.validate  —  Dry-run de un parche: veredicto + "
        "impacto\n"
        "platform/platform.status  —  Estado de la plataforma y sus servicios\n"
        "platform/platform.uninstall  —  Desinstala la plataforma de esta máquina (código y launchd; los datos se "
        "conservan). Irreversible sin reinstalar. La ruta se decide sola: user-space o vía mirvalod si es "
        "instalación de máquina.\n");

    EXPECT_EQ(output({"tools", "call", "net.example.web/web.echo", R"({"x":1})", "--correlation", "c-1"}),
        "{\n  \"eco\" : [\n    1,\n    \"dos\"\n  ]\n}\n");
    // A bare name that one tool has; no args: an empty object.
    EXPECT_EQ(output({"tools", "call", "web.ping"}), "\"pong\"\n");
    // Read without polling, since both calls have already been answered. The size is asserted
    // first because the entries are then taken by index, in call order.
    const auto calls = serviceLog("tool-calls.log");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find(R"("args":{"x":1})"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find(R"("correlationId":"c-1")"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find(R"("args":{})"), std::string::npos) << calls[1];

    expectRefused(
        {"tools", "call", "nope"}, R"(JSONRPCError(code: -32601, message: "tool desconocida: nope", data: nil))");
    // Only the start and the end of this error are fixed; the validator's wording between them is
    // left open.
    const auto mistyped = ctl({"tools", "call", "net.example.web/web.echo", R"({"x": "uno"})"});
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_EQ(mistyped.output, "");
    EXPECT_TRUE(startsWith(mistyped.errors, R"(Error: JSONRPCError(code: -32007, message: "args inválidos: )"))
        << mistyped.errors;
    EXPECT_NE(mistyped.errors.find(R"(", data: {"violations":[{)"), std::string::npos) << mistyped.errors;
    EXPECT_TRUE(endsWith(mistyped.errors, "}]})\n")) << mistyped.errors;
    // The service's own code and message come through unchanged, apart from the escaped quotes.
    expectRefused({"tools", "call", "net.example.web/web.fail"},
        R"(JSONRPCError(code: -32010, message: "no puedo \"hoy\"", data: nil))");

    // The call under c-1, its span and the audit log with this tool's origin.
    const auto trace = linesOf(output({"tools", "trace", "c-1"}));
    ASSERT_EQ(trace.size(), 1u);
    const std::string span = "net.example.web/web.echo  [ok]  ";
    // The duration differs on each run, so the line is cut after the span text: the front is
    // compared exactly, the tail only by its form.
    const auto spanAt = trace[0].find(span);
    ASSERT_NE(spanAt, std::string::npos) << trace[0];
    EXPECT_TRUE(fromTheTool(trace[0].substr(0, spanAt + span.size()), span)) << trace[0];
    EXPECT_TRUE(isDuration(trace[0].substr(spanAt + span.size()))) << trace[0];
    EXPECT_EQ(output({"tools", "trace", "c-2"}), "");

    const auto audit = linesOf(output({"tools", "audit"}));
    // A lower bound, because the later calls that were refused or failed may have entries too. The
    // oldest entry comes first, so 0 is echo and 1 is ping.
    ASSERT_GE(audit.size(), 2u);
    EXPECT_TRUE(fromTheTool(audit[0], "net.example.web/web.echo  [ok] origin=local c-1")) << audit[0];
    // The broker's own correlation id for a call without one.
    const std::string ping = "net.example.web/web.ping  [ok] origin=local ";
    const auto pingAt = audit[1].find(ping);
    ASSERT_NE(pingAt, std::string::npos) << audit[1];
    EXPECT_TRUE(fromTheTool(audit[1].substr(0, pingAt + ping.size()), ping)) << audit[1];
    // The generated id is different each time, so only its length of 36 characters is checked.
    EXPECT_EQ(audit[1].size(), pingAt + ping.size() + 36) << audit[1];
    // The limit keeps the newest entries in the same order. The equality also shows that reading
    // the audit adds no entry to it.
    const auto lastTwo = linesOf(output({"tools", "audit", "--limit", "2"}));
    EXPECT_EQ(lastTwo, std::vector<std::string>(audit.end() - 2, audit.end()));
}
