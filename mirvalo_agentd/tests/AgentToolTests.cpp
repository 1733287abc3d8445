// The tool methods and the platform tools of a real agent in development mode on a temporary root, with test
// services that declare tools and grants, a control client and an unbound client.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::Answer;
using testsupport::Client;
using testsupport::eventually;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

using Lines = std::vector<std::string>;
using testsupport::json;
using testsupport::text;

// Canonical JSON text with its "/" unescaped, for the eye.
std::string readable(const JSONValue& value)
{
    std::string out = text(value);
    // Erasing one character at the place found drops the backslash and keeps the slash, so "a\/b"
    // becomes "a/b". Each round removes one backslash, so the loop ends.
    for (std::size_t at; (at = out.find("\\/")) != std::string::npos;)
        out.erase(at, 1);
    return out;
}

// Puts success and failure into one comparable string. A result becomes its JSON text, so a string
// keeps its quotes. An error becomes its code and message, such as "-32010 no puedo", with 0 for a
// missing code.
std::string summary(const Answer& answer)
{
    if (answer.result) return readable(*answer.result);
    return std::to_string(answer.code.value_or(0)) + " " + answer.message;
}

// Takes just the lines closed by a newline, so a last line still being written is left out. Each
// is parsed and written again in canonical form, which makes the key order in the file irrelevant.
Lines linesOf(const std::string& all)
{
    Lines lines;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text(json(all.substr(at, end - at))));
    return lines;
}

// A tool of a manifest, taking any object.
std::string tool(const std::string& name)
{
    // The description is made from the name, so "s.echo" is later listed as "hace s.echo".
    return R"({"name": ")" + name + R"(", "description": "hace )" + name + R"(", "inputSchema": {"type": "object"}})";
}

// A test first writes its bundles and control files, then starts the agent and connects clients.
// The test services are steered through files in their own folders: a behaviour file scripts them,
// an empty file releases a waiting step, and their answers and received calls are read back from
// files.
class AgentTools : public ::testing::Test {
protected:
    // The agent stays null when a test never started it. Otherwise every test also checks here
    // that SIGTERM ends the agent with exit code 0.
    ~AgentTools() override
    {
        if (agent) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        }
        loop.stop();
    }

    // The executable, its behaviour file and the files the service writes all lie in this folder.
    // The manifest is one level above.
    std::filesystem::path folderOf(const std::string& id) const
    {
        return root / "services" / (id + ".mirvaloservice") / "bin";
    }

    // A bundle of the test service with the manifest's "tools" and "toolAccess" and its behaviour file.
    void addService(const std::string& id, const std::string& tools, const std::string& access,
        const std::string& behaviour)
    {
        // The tools and grants are pasted between brackets as they are, so they must be
        // comma-separated JSON elements. An empty string gives an empty array.
        testsupport::writeFile(folderOf(id).parent_path() / "manifest.json",
            R"({"id": ")" + id + R"(", "version": "1.0.0", "displayName": "S", "executables": {"linux-x86_64":
            "bin/service"}, "tools": [)" + tools + R"(], "toolAccess": [)" + access + "]}");
        testsupport::writeFile(folderOf(id) / "behaviour.json", behaviour);
        // Copying onto an existing file throws, so an id can be added once per test.
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, folderOf(id) / "service");
    }

    void startAgent()
    {
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // Waits for the agent's own line on its error output, after which clients may connect.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    bool welcomed(const std::string& id) const
    {
        // The hello file appears some time after the agent is up, so it is polled until it
        // contains an acceptance.
        return eventually(
            [&] { return readIfPresent(folderOf(id) / "hello.json").find("true") != std::string::npos; });
    }

    // The answers a service's scripted requests received so far.
    JSONValue::Array answers(const std::string& id) const
    {
        const std::string all = readIfPresent(folderOf(id) / "answers.json");
        // No text yet means no answers yet. Afterwards the file holds one JSON array with an entry
        // per answered request.
        return all.empty() ? JSONValue::Array{} : *json(all).arrayValue();
    }

    bool answered(const std::string& id, std::size_t count) const
    {
        // An exact count works because the script halts at its next "waitFor" and can't run past
        // the expected number.
        return eventually([&] { return answers(id).size() == count; });
    }

    std::filesystem::path socket() const { return root / "run/bus.sock"; }

    TemporaryFolder home;
    // Built from home, which must therefore be declared before it.
    std::filesystem::path root = home / "root";
    EventLoop loop{2};
    std::unique_ptr<testsupport::RunningProgram> agent;
};

// "qualified description" of every tool listed.
Lines listing(const JSONValue& tools)
{
    // Keeps the order of the answer, so comparing two lists checks the sorting as well.
    Lines lines;
    for (const JSONValue& item : *tools.arrayValue())
        lines.push_back(*item.find("qualified")->stringValue() + " " + *item.find("description")->stringValue());
    return lines;
}

constexpr const char* owner = "net.example.owner";
constexpr const char* caller = "net.example.caller";

// The steps depend on each other: the caller's script is released in three stages, and the audit
// checks near the end count on the calls made before them, in that order.
TEST_F(AgentTools, ServicesAndTheControlToolCallToolsThroughTheBroker)
{
    // Each tool stands for one case: s.echo succeeds, s.fail returns an error, s.big is too large
    // to send inline, s.secret is not granted to the caller, and s.hidden is granted but switched
    // off.
    addService(owner, tool("s.echo") + "," + tool("s.fail") + "," + tool("s.big") + "," + tool("s.secret") + "," + tool("s.hidden"),
        "", R"({"tools": {"s.echo": {"result": {"eco": true}}, "s.secret": {"result": 1}, "s.hidden": {"result": 2},
            "s.fail": {"error": {"code": -32010, "message": "no puedo", "data": {"x": 1}}},
            "s.big": {"encodedSize": 65537}}})");
    // The script has three halts. "go" releases six requests, "next" the second registration and
    // "last" the removal, so the answers number 6, 7 and 8. A halt itself gives no answer.
    addService(caller, "",
        R"("net.example.owner/s.echo", "net.example.owner/s.big", "net.example.owner/s.fail", "net.example.owner/s.hidden")",
        R"({"tools": {"s.dyn": {"result": "dinámica"}}, "requests": [{"waitFor": "go"},
            {"method": "tools.list"},
            {"method": "tool.call", "params": {"tool": "net.example.owner/s.echo", "args": {"a": 1},
                "correlationId": "svc-1"}},
            {"method": "tool.call", "params": {"tool": "net.example.owner/s.echo", "correlationId": "svc-2"}},
            {"method": "tool.call", "params": {"tool": "net.example.owner/s.secret", "correlationId": "svc-3"}},
            {"method": "ctl.tools.call", "params": {"tool": "net.example.owner/s.echo"}},
            {"method": "tools.register", "params": {"name": "s.dyn", "description": "primera", "inputSchema": {}}},
            {"waitFor": "next"},
            {"method": "tools.register", "params": {"name": "s.dyn", "description": "segunda", "inputSchema": {},
                "owner": "net.example.owner"}},
            {"waitFor": "last"},
            {"method": "tools.unregister", "params": {"name": "s.dyn"}}]})");
    addService("net.example.off", tool("s.t"), "", "{}");
    addService("net.example.quar", tool("s.q"), "", "{}");
    // A flag may name a single tool by its qualified name or a whole service by its id.
    testsupport::writeFile(root / "config/flags.json", R"({"net.example.owner/s.hidden": false, "net.example.off": false})");
    testsupport::writeFile(root / "config/control.json", R"({"quarantined": ["net.example.quar"], "platformDisabled": false})");
    startAgent();
    ASSERT_TRUE(welcomed(owner)) << agent->errors();
    ASSERT_TRUE(welcomed(caller));
    // The prefix of this id makes it a local interface, which development mode accepts without a
    // valid signature. The client below uses an id that no installed service has and stays
    // unbound.
    Client control(loop, socket(), "mirvaloctl-t");
    Client stranger(loop, socket(), "net.example.otro");

    // Every tool but the switched-off ones and the quarantined service's, in qualified-name order.
    const Lines platformTools{"platform/platform.config.effective Config efectiva con procedencia por valor",
        "platform/platform.config.get Config efectiva de un sujeto",
        "platform/platform.config.patch Aplica un JSON Merge Patch",
        "platform/platform.config.validate Dry-run de un parche: veredicto + impacto",
        "platform/platform.status Estado de la plataforma y sus servicios",
        "platform/platform.uninstall Desinstala la plataforma de esta máquina (código y launchd; los datos se "
        "conservan). Irreversible sin reinstalar. La ruta se decide sola: user-space o vía mirvalod si es "
        "instalación de máquina."};
    Lines everything{"net.example.owner/s.big hace s.big", "net.example.owner/s.echo hace s.echo",
        "net.example.owner/s.fail hace s.fail", "net.example.owner/s.secret hace s.secret"};
    everything.insert(everything.end(), platformTools.begin(), platformTools.end());
    // The caller is still halted at "go", so its run-time tool is not in the list yet.
    EXPECT_EQ(listing(control.result("ctl.tools.list")), everything);
    // The quarantined service is there, its tools are not.
    EXPECT_NE(text(control.result("ctl.list")).find("net.example.quar"), std::string::npos);
    EXPECT_EQ(summary(control.call("ctl.tools.call", json(R"({"tool": "net.example.quar/s.q"})"))),
        "-32601 tool desconocida: net.example.quar/s.q");

    // The service's own calls.
    testsupport::writeFile(folderOf(caller) / "go", "");
    ASSERT_TRUE(answered(caller, 6)) << readIfPresent(folderOf(caller) / "answers.json") << agent->errors();
    JSONValue::Array a = answers(caller);
    // A service sees what it may call. Of the owner's five tools, s.secret is missing for want of
    // a grant and s.hidden because it is off, and no platform tool appears.
    EXPECT_EQ(listing(*a[0].find("result")),
        (Lines{"net.example.owner/s.big hace s.big", "net.example.owner/s.echo hace s.echo", "net.example.owner/s.fail hace s.fail"}));
    EXPECT_EQ(text(a[1]), R"({"result":{"eco":true}})");
    EXPECT_EQ(text(a[2]), R"({"result":{"eco":true}})");
    EXPECT_EQ(readable(a[3]),
        R"x({"error":{"code":-32001,"message":"ACL: 'net.example.caller' no puede invocar 'net.example.owner/s.secret' (default deny)"}})x");
    // The caller holds a grant for this very tool. The refusal is about the method, which is kept
    // for local interfaces.
    EXPECT_EQ(text(a[4]),
        R"x({"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la app) puede invocar ctl.tools.call"}})x");
    EXPECT_EQ(text(a[5]), R"({"result":{"registered":"s.dyn"}})");
    // What the owner received, with and without args.
    EXPECT_EQ(linesOf(readIfPresent(folderOf(owner) / "tool-calls.log")),
        (Lines{R"({"args":{"a":1},"correlationId":"svc-1","tool":"s.echo"})",
            R"({"correlationId":"svc-2","tool":"s.echo"})"}));

    // The control tool needs no grant; an unbound client does.
    EXPECT_EQ(summary(control.call("ctl.tools.call", json(R"({"tool": "net.example.owner/s.secret"})"))), "1");
    EXPECT_EQ(summary(stranger.call("tool.call", json(R"({"tool": "net.example.owner/s.echo"})"))),
        "-32001 ACL: 'net.example.otro' no puede invocar 'net.example.owner/s.echo' (default deny)");
    EXPECT_EQ(summary(stranger.call("ctl.tools.audit")),
        "-32001 solo una interfaz local (mirvaloctl o la app) puede invocar ctl.tools.audit");
    // The owner's error arrives unchanged.
    const Answer failed = control.call("ctl.tools.call", json(R"({"tool": "net.example.owner/s.fail"})"));
    EXPECT_EQ(summary(failed), "-32010 no puedo");
    // A result beyond 64 KiB arrives as a file under "run/payloads".
    const JSONValue big = control.result("ctl.tools.call", json(R"({"tool": "net.example.owner/s.big"})"));
    // The result is replaced by an object whose "$largePayload" gives the size and the path of the
    // file.
    const JSONValue* payload = big.find("$largePayload");
    ASSERT_TRUE(payload) << text(big);
    // The limit is 64 * 1024 = 65536 bytes, so this result is one byte over it.
    EXPECT_EQ(text(*payload->find("bytes")), "65537");
    const std::filesystem::path file = *payload->find("path")->stringValue();
    EXPECT_EQ(file.parent_path(), root / "run/payloads");
    EXPECT_EQ(std::filesystem::file_size(file), 65537u);

    // The run-time tool: called, replaced, removed.
    EXPECT_EQ(summary(control.call("ctl.tools.call", json(R"({"tool": "net.example.caller/s.dyn"})"))), R"("dinámica")");
    // Asks the agent anew on each call, so it shows the caller's tools as they are at that moment.
    auto dynamic = [&] {
        Lines found;
        for (const std::string& line : listing(control.result("ctl.tools.list")))
            if (line.starts_with("net.example.caller/")) found.push_back(line);
        return found;
    };
    EXPECT_EQ(dynamic(), Lines{"net.example.caller/s.dyn primera"});
    testsupport::writeFile(folderOf(caller) / "next", "");
    ASSERT_TRUE(answered(caller, 7));
    EXPECT_EQ(text(answers(caller)[6]), R"({"result":{"registered":"s.dyn"}})");
    // Still one entry, so the second registration replaced the first. It named the other service
    // as owner, yet the tool remains under the caller: that field does not move it.
    EXPECT_EQ(dynamic(), Lines{"net.example.caller/s.dyn segunda"});
    testsupport::writeFile(folderOf(caller) / "last", "");
    ASSERT_TRUE(answered(caller, 8));
    EXPECT_EQ(text(answers(caller)[7]), R"({"result":{"unregistered":"s.dyn"}})");
    EXPECT_EQ(dynamic(), Lines{});

    // Audit and trace: the service's calls are the agent's, the control tool's are local.
    Lines audited;
    // Rows run from older to newer even under a limit. The last four calls were the stranger's
    // denied s.echo, then the control tool's s.fail, s.big and s.dyn.
    const JSONValue newest = control.result("ctl.tools.audit", json(R"({"limit": 4})"));
    for (const JSONValue& row : *newest.arrayValue())
        audited.push_back(*row.find("caller")->stringValue() + " " + *row.find("origin")->stringValue() + " "
                          + *row.find("outcome")->stringValue());
    EXPECT_EQ(audited, (Lines{"net.example.otro agent denied", "mirvaloctl-t local error", "mirvaloctl-t local ok",
                           "mirvaloctl-t local ok"}));
    Lines first;
    // A negative limit reaches back to the oldest row, the call to the quarantined service's tool.
    // That one counts as an error and not as denied, because the tool was unknown.
    const JSONValue all = control.result("ctl.tools.audit", json(R"({"limit": -1})"));
    for (const JSONValue& row : *all.arrayValue()) {
        first.push_back(*row.find("caller")->stringValue() + " " + *row.find("tool")->stringValue() + " "
                        + *row.find("origin")->stringValue() + " " + *row.find("outcome")->stringValue());
    }
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(Lines(first.begin(), first.begin() + 4),
        (Lines{"mirvaloctl-t net.example.quar/s.q local error", "net.example.caller net.example.owner/s.echo agent ok",
            "net.example.caller net.example.owner/s.echo agent ok",
            "net.example.caller net.example.owner/s.secret agent denied"}));
    // The caller used this correlation id for one call, so the trace holds one span.
    const JSONValue spans = control.result("ctl.tools.trace", json(R"({"correlationId": "svc-1"})"));
    ASSERT_EQ(spans.arrayValue()->size(), 1u) << text(spans);
    EXPECT_EQ(*spans.arrayValue()->front().find("tool"), JSONValue("net.example.owner/s.echo"));
    EXPECT_EQ(*spans.arrayValue()->front().find("caller"), JSONValue(caller));
    EXPECT_EQ(*spans.arrayValue()->front().find("outcome"), JSONValue("ok"));

    // Platform configuration through the tools: the agent's risk, no "config.changed".
    auto platformTool = [&](const std::string& name, const std::string& args) {
        // The arguments are pasted in as JSON text, so they must form a complete object.
        return summary(control.call(
            "ctl.tools.call", json(R"({"tool": "platform/)" + name + R"(", "args": )" + args + "}")));
    };
    // The test wrote no platform configuration, so these values come from the defaults.
    EXPECT_EQ(platformTool("platform.config.get", "{}"),
        R"({"health":{"intervalSeconds":10},"updates":{"channel":"estable","owner":"platform","windowEnd":"06:00","windowStart":"02:00"}})");
    EXPECT_EQ(platformTool("platform.config.patch", R"({"patch": {"health": {"intervalSeconds": 20}}})"),
        R"({"diff":{"health":{"intervalSeconds":20}},"epoch":1})");
    EXPECT_EQ(platformTool("platform.config.patch", R"({"patch": {"updates": {"windowEnd": "07:00"}}})"),
        R"({"diff":{"updates":{"windowEnd":"07:00"}},"epoch":2})");
    // The call comes from a local interface, but a change made through a tool counts as the
    // agent's. That origin may change the interval and the window, while the channel is disruptive
    // and refused.
    EXPECT_EQ(platformTool("platform.config.patch", R"({"patch": {"updates": {"channel": "beta"}}})"),
        "-32001 x-risk: el origen 'agent' no puede tocar '$.updates.channel' (riesgo disruptive)");
    // Epochs are counted per subject: the platform has reached 2, and the owner's first change
    // gets 1.
    EXPECT_EQ(platformTool("platform.config.patch", R"({"subject": "net.example.owner", "patch": {"n": 1}})"),
        R"({"diff":{"n":1},"epoch":1})");
    EXPECT_EQ(text(control.result("config.get", json(R"({"subject": "net.example.owner"})"))), R"({"n":1})");
    EXPECT_FALSE(std::filesystem::exists(folderOf(owner) / "config-changed.log"));
    // The first 50 characters end just after "net.", so the comparison covers the version and the
    // start of the first service and leaves the rest open.
    EXPECT_EQ(platformTool("platform.status", "{}").substr(0, 50), R"({"platformVersion":"1.1.0","services":[{"id":"net.)");
}

TEST_F(AgentTools, WithoutServicesThePlatformStatusIsEmpty)
{
    startAgent();
    Client control(loop, socket(), "mirvaloctl-t");
    // Without services the list is present and empty, not left out.
    EXPECT_EQ(summary(control.call("ctl.tools.call", json(R"({"tool": "platform/platform.status", "args": {}})"))),
        R"({"platformVersion":"1.1.0","services":[]})");
    // Even a control client gets nothing from the plain tools.list, although platform tools exist.
    // They are shown by ctl.tools.list.
    EXPECT_EQ(listing(control.result("tools.list")), Lines{});
}

} // namespace
