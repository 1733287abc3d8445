// The tool methods on a real bus, with the broker over a real audit store: who may call which method, the origin a
// caller's calls carry, how each method reads its params, and the platform's own tools over a real configuration
// manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "mirvalo_agentd/tools/BrokerAPI.h"
#include "mirvalo_agentd/tools/PlatformTools.h"
#include "mirvalo_agentd/tools/tests/BrokerFixture.h"
#include "tests/support/BusBinding.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// Canonical JSON text with its "/" unescaped, for the eye.
std::string readable(const JSONValue& value)
{
    // Each pass drops the backslash of one "\/" and keeps the slash, so org.a\/echo becomes
    // org.a/echo. The text gets shorter every time, which is why the loop ends.
    std::string out = text(value);
    for (std::size_t at; (at = out.find("\\/")) != std::string::npos;)
        out.erase(at, 1);
    return out;
}

// Answers "tool.call" with the params it received; the tool "fail" with an error of its own.
Awaitable<JSONValue> echoParams(std::optional<JSONValue> params)
{
    // The tool arrives by its bare name, so a call of org.a/fail is seen here as "fail". The
    // result of find is dereferenced unchecked: params without a "tool" member must not reach this
    // handler.
    if (*params->find("tool") == JSONValue("fail")) throw JSONRPCError(-32010, "no puedo", json(R"({"x": true})"));
    co_return *params;
}

// Server, broker and clients share the fixture's one loop, and run drives each operation on it to
// its end. org.a owns echo and fail, org.b owns nothing but may call org.a/echo, and a test
// connects the clients it needs, org.a included when its tools are to answer.
class ToolMethods : public BrokerFixture {
protected:
    ToolMethods()
    {
        BusServer::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        // The identity of a client hangs on the capabilities it announces: the tests pass
        // "genuine" for a bound service, "local" for a bound local program, and none for a client
        // that stays unbound.
        configuration.identityCheck = bindByCapability;
        bus = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop);
        std::filesystem::create_directories(folder / "config");
        // The platform subject has a schema, so its patches are checked field by field; org.a has
        // none, which lets a later test patch a field "n" that nothing declares.
        run(configManager->registerSubject("platform", PlatformConfigSchema::schema()));
        run(configManager->registerSubject("org.a", std::nullopt));
        // The methods are in place before the bus starts, so no client can connect and find one of
        // them still absent.
        run(BrokerAPI::registerMethods(bus, broker, audit, PlatformTools::all(nullptr, configManager, {}), logger));
        run(bus->start());
        run(broker->registerFromManifest(manifest("org.a", {descriptor("echo"), descriptor("fail")}, {})));
        run(broker->registerFromManifest(manifest("org.b", {}, {"org.a/echo"})));
    }

    // This runs before the base destructor, which stops the loop. Closing the clients and stopping
    // the bus both need run, so they have to happen here while the loop still turns.
    ~ToolMethods() override
    {
        for (auto& client : clients) run(client->close());
        run(bus->stop());
    }

    std::shared_ptr<BusClient> connect(const std::string& id, std::vector<std::string> capabilities = {})
    {
        BusClient::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        configuration.clientId = id;
        configuration.capabilities = std::move(capabilities);
        auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        // Set before connecting, so that a tool call coming right after the connection already
        // finds its handler. Each client gets it, whether it owns tools or not.
        client->registerHandler("tool.call", echoParams);
        run(client->connect());
        // The fixture keeps the client until the end of the test, so a test may ignore the
        // returned pointer, as those do that connect org.a just to have its tools answered.
        clients.push_back(client);
        return client;
    }

    // The result as text, or "<code> <message>".
    std::string ask(const std::shared_ptr<BusClient>& client, const std::string& method,
        std::optional<std::string> params = std::nullopt)
    {
        try {
            // Absent params and the text "null" are different requests: the first sends no params
            // at all, the second sends a JSON null. The error's data is left out of the text, so a
            // test that cares about it must catch the error itself.
            std::optional<JSONValue> sent;
            if (params) sent = json(*params);
            return readable(run(client->request(method, std::move(sent), 30s)));
        } catch (const JSONRPCError& error) {
            return std::to_string(error.code()) + " " + error.message();
        }
    }

    std::size_t auditRows(const std::shared_ptr<BusClient>& client, const std::string& params)
    {
        // An error is not caught here as in ask; it leaves the helper and fails the test. The
        // answer has to be an array, since arrayValue is dereferenced unchecked.
        return run(client->request("ctl.tools.audit", json(params), 30s)).arrayValue()->size();
    }

    // Member initializers run before the constructor body, so the manager is made before its
    // folder exists; the body creates the folder before the first subject is registered.
    std::shared_ptr<ConfigManager> configManager
        = std::make_shared<ConfigManager>(loop.executor(), folder / "config", logger);
    std::shared_ptr<BusServer> bus;
    std::vector<std::shared_ptr<BusClient>> clients;
};

TEST_F(ToolMethods, OnlyABoundLocalProgramMayCallTheControlMethods)
{
    connect("org.a", {"genuine"});
    auto local = connect("mirvaloctl-1", {"local"});
    auto claimed = connect("mirvaloctl-2"); // the id alone binds nothing
    auto service = connect("org.b", {"genuine"});

    // The caller is checked before the params: ctl.tools.trace gets no correlationId here, yet the
    // answer is the refusal -32001 and not a -32602 about the params.
    for (const auto& caller : {claimed, service}) {
        for (const char* method : {"ctl.tools.list", "ctl.tools.call", "ctl.tools.audit", "ctl.tools.trace"}) {
            EXPECT_EQ(ask(caller, method, R"({"tool": "org.a/echo"})"),
                std::string("-32001 solo una interfaz local (mirvaloctl o la app) puede invocar ") + method);
        }
    }
    // The service methods stay open to everybody.
    EXPECT_EQ(ask(claimed, "tools.list"), "[]");
    // The list is filtered by what the caller may use. org.b was granted org.a/echo alone, so
    // org.a/fail does not show, and the unbound client, without grants, sees an empty list.
    EXPECT_EQ(ask(service, "tools.list"),
        R"([{"description":"herramienta echo","name":"echo","owner":"org.a","qualified":"org.a/echo"}])");
    // Every tool: the two of org.a and the six of the platform.
    EXPECT_EQ(json(ask(local, "ctl.tools.list")).arrayValue()->size(), 8u);
}

TEST_F(ToolMethods, TheOriginComesFromTheBindingNeverFromTheId)
{
    connect("org.a", {"genuine"});
    auto local = connect("mirvaloctl-1", {"local"});
    auto claimed = connect("mirvaloctl-2");
    auto service = connect("org.b", {"genuine"});

    // A bound local program skips the access list; the same id unbound is a caller like any other.
    EXPECT_EQ(ask(local, "ctl.tools.call", R"({"tool": "org.a/echo", "correlationId": "l"})"),
        R"({"correlationId":"l","tool":"echo"})");
    EXPECT_EQ(ask(claimed, "tool.call", R"({"tool": "org.a/echo", "correlationId": "u"})"),
        "-32001 ACL: 'mirvaloctl-2' no puede invocar 'org.a/echo' (default deny)");
    EXPECT_EQ(ask(service, "tool.call", R"({"tool": "org.a/echo", "correlationId": "s"})"),
        R"({"correlationId":"s","tool":"echo"})");
    // The origin in the audit row follows the binding: "local" for the bound program, "agent" for
    // the bound service and for the unbound client alike. The refused call has its row too.
    EXPECT_EQ(rows("l"), Lines{"mirvaloctl-1 org.a/echo local ok"});
    EXPECT_EQ(rows("u"), Lines{"mirvaloctl-2 org.a/echo agent denied"});
    EXPECT_EQ(rows("s"), Lines{"org.b org.a/echo agent ok"});
}

TEST_F(ToolMethods, CallsTakeToolArgsAndCorrelationIdAsTheyCame)
{
    connect("org.a", {"genuine"});
    auto local = connect("mirvaloctl-1", {"local"});
    // The owner gets the args as they were sent: absent stays absent, null stays null. An unknown
    // member such as "x" is dropped on the way. A missing tool, a tool that is no string, and
    // params that are no object share one answer for tool.call, while ctl.tools.call has its own
    // wording.
    const struct {
        const char* method;
        const char* params;
        std::string answer;
    } cases[] = {
        {"tool.call", R"({"tool": "org.a/echo", "correlationId": "c"})", R"({"correlationId":"c","tool":"echo"})"},
        {"tool.call", R"({"tool": "echo", "args": null, "correlationId": "c"})",
            R"({"args":null,"correlationId":"c","tool":"echo"})"},
        {"ctl.tools.call", R"({"tool": "echo", "args": {"k": [1]}, "correlationId": "c", "x": 1})",
            R"({"args":{"k":[1]},"correlationId":"c","tool":"echo"})"},
        {"tool.call", R"({"args": {}})", "-32602 tool.call exige {tool, args}"},
        {"tool.call", R"({"tool": 5})", "-32602 tool.call exige {tool, args}"},
        {"tool.call", R"([1])", "-32602 tool.call exige {tool, args}"},
        {"tool.call", "null", "-32602 tool.call exige {tool, args}"},
        {"ctl.tools.call", R"({"args": {}})", "-32602 falta tool"},
        // The broker's and the owner's errors pass unchanged.
        {"tool.call", R"({"tool": "nada"})", "-32601 tool desconocida: nada"},
        {"ctl.tools.call", R"({"tool": "org.a/fail"})", "-32010 no puedo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(local, c.method, c.params), c.answer) << c.method << " " << c.params;
    }

    // A correlation id that is no string counts as absent: the span goes under a fresh id.
    const JSONValue answer = run(local->request("tool.call", json(R"({"tool": "echo", "correlationId": 7})"), 30s));
    // The echo tells which id the owner was given. Finding the span under that same id shows that
    // the broker traces the call and hands it on with one id, not two.
    const std::string fresh = *answer.find("correlationId")->stringValue();
    EXPECT_NE(fresh, "7");
    EXPECT_EQ(spans(fresh), Lines{"mirvaloctl-1 org.a/echo ok"});
    // The duration differs from run to run, so the expected text takes it from the broker's own
    // trace of the call; the other members are fixed.
    EXPECT_EQ(ask(local, "ctl.tools.trace", R"({"correlationId": ")" + fresh + R"("})"),
        R"([{"caller":"mirvaloctl-1","durationMs":)"
            + text(*run(broker->trace(fresh)).front().find("durationMs")) + R"(,"outcome":"ok","tool":"org.a/echo"}])");
    EXPECT_EQ(ask(local, "ctl.tools.trace", R"({"correlationId": "nadie"})"), "[]");
    EXPECT_EQ(ask(local, "ctl.tools.trace", R"({"correlationId": 1})"), "-32602 falta correlationId");

    // The owner's error keeps its data too.
    try {
        // ask would drop the error's data, so this request is made directly and the whole error
        // compared: code, message and data.
        run(local->request("ctl.tools.call", json(R"({"tool": "org.a/fail"})"), 30s));
        ADD_FAILURE() << "no error";
    } catch (const JSONRPCError& error) {
        EXPECT_EQ(error, JSONRPCError(-32010, "no puedo", json(R"({"x": true})")));
    }
}

TEST_F(ToolMethods, RunTimeToolsAreTheCallersOwn)
{
    auto dynamic = connect("net.example.dyn");
    auto local = connect("mirvaloctl-1", {"local"});
    const std::string schema = R"("inputSchema": {"type": "object"})";
    // The "owner" member in the params has no effect. The tool belongs to the calling client's id,
    // which the listing below shows as net.example.dyn and not org.a.
    EXPECT_EQ(ask(dynamic, "tools.register", R"({"name": "t", "description": "uno", "owner": "org.a", )" + schema + "}"),
        R"({"registered":"t"})");
    // The same name again replaces the descriptor instead of failing or adding a second: the
    // listing then has one "t", described as "dos".
    EXPECT_EQ(ask(dynamic, "tools.register", R"({"name": "t", "description": "dos", )" + schema + "}"),
        R"({"registered":"t"})");
    // In turn: no inputSchema, a name that is no string, and params that are no object. None of
    // them disturbs the tool "t" registered before.
    for (const char* bad : {R"({"name": "t", "description": "d"})", R"({"name": 1, "description": "d", "inputSchema": {}})",
             "[]"}) {
        EXPECT_EQ(ask(dynamic, "tools.register", bad), "-32602 tools.register exige un ToolDescriptor") << bad;
    }
    EXPECT_EQ(ask(dynamic, "tools.register"), "-32602 tools.register exige un ToolDescriptor");
    EXPECT_EQ(ask(dynamic, "tools.list"),
        R"([{"description":"dos","name":"t","owner":"net.example.dyn","qualified":"net.example.dyn/t"}])");
    EXPECT_EQ(ask(local, "ctl.tools.call", R"({"tool": "net.example.dyn/t", "args": {}, "correlationId": "d"})"),
        R"({"args":{},"correlationId":"d","tool":"t"})");

    // Another's tool, a manifest tool or a platform tool: answered, nothing removed.
    auto other = connect("net.example.otro");
    // The answer repeats the name it was given whether or not something was removed, so it proves
    // nothing by itself. The count of 9 below does: two tools of org.a, six of the platform, and
    // "t" still there.
    EXPECT_EQ(ask(other, "tools.unregister", R"({"name": "t"})"), R"({"unregistered":"t"})");
    EXPECT_EQ(ask(dynamic, "tools.unregister", R"({"name": "nunca"})"), R"({"unregistered":"nunca"})");
    EXPECT_EQ(ask(dynamic, "tools.unregister", R"({"name": 3})"), "-32602 falta name");
    EXPECT_EQ(listed("mirvaloctl-1", true).size(), 9u);
    EXPECT_EQ(ask(dynamic, "tools.unregister", R"({"name": "t"})"), R"({"unregistered":"t"})");
    EXPECT_EQ(ask(dynamic, "tools.list"), "[]");
    // The platform's owner id is refused by the broker, unchanged.
    auto platform = connect("platform");
    // This client announced no capability; the id "platform" alone is enough to be refused.
    EXPECT_EQ(ask(platform, "tools.register", R"({"name": "t", "description": "d", )" + schema + "}"),
        "-32001 propietario reservado: platform");
    EXPECT_EQ(ask(platform, "tools.unregister", R"({"name": "platform.x"})"), "-32001 propietario reservado: platform");
}

TEST_F(ToolMethods, TheAuditShowsTheNewestRowsOldestFirst)
{
    connect("org.a", {"genuine"});
    auto local = connect("mirvaloctl-1", {"local"});
    // The raw strings are cut around the number, so the three calls get the ids a0, a1 and a2. A
    // limit of 2 then leaves a1 and a2, with a2 last.
    for (int i = 0; i < 3; ++i)
        ask(local, "ctl.tools.call", R"({"tool": "echo", "correlationId": "a)" + std::to_string(i) + R"("})");
    const JSONValue rows = run(local->request("ctl.tools.audit", json(R"({"limit": 2})"), 30s));
    ASSERT_EQ(rows.arrayValue()->size(), 2u);
    const JSONValue& last = rows.arrayValue()->back();
    EXPECT_EQ(*last.find("correlationId"), JSONValue("a2"));
    EXPECT_EQ(readable(*last.find("origin")) + readable(*last.find("caller")) + readable(*last.find("tool"))
            + readable(*last.find("outcome")),
        R"("local""mirvaloctl-1""org.a/echo""ok")");
    // The six are the members read around this line: correlationId, origin, caller, tool, outcome
    // and durationMs. A new member in the audit answer has to be counted here.
    EXPECT_EQ(last.objectValue()->size(), 6u);
    EXPECT_TRUE(last.find("durationMs")->numberValue());

    // Three rows are stored, and asking for the audit adds none. 2.9 becomes 2 and shows two rows,
    // 0.5 becomes 0 and shows none, a negative limit shows all three, and a value that is no
    // number falls back to 100, which is more than there are.
    const struct {
        const char* params;
        std::size_t rows;
    } limits[] = {{R"({"limit": 2.9})", 2}, {R"({"limit": -2.9})", 3}, {R"({"limit": 0.5})", 0},
        {R"({"limit": "1"})", 3}, {R"({"limit": null})", 3}, {R"({"limit": true})", 3}, {"{}", 3},
        {R"({"limit": 1e300})", 3}, {R"({"limit": -1e300})", 3}};
    for (const auto& l : limits)
        EXPECT_EQ(auditRows(local, l.params), l.rows) << l.params;

    // A store that cannot be read shows no rows, and the agent goes on.
    database->execute("DROP TABLE audit");
    EXPECT_EQ(ask(local, "ctl.tools.audit"), "[]");
}

TEST(AuditLimit, IsTruncatedTowardZeroAndHeldInsideTheRange)
{
    // Limits pass through a double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // it reads as 9007199254740992. 9223372036854775807 rounds up to 2^63, one above the largest
    // int64, and is held at that maximum. Converting such a double without the range check would
    // be undefined behaviour in C++.
    const struct {
        const char* params;
        std::int64_t limit;
    } cases[] = {{"null", 100}, {"{}", 100}, {R"({"limit": "5"})", 100}, {R"({"limit": 2.9})", 2},
        {R"({"limit": -2.9})", -2}, {R"({"limit": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
        {R"({"limit": 1e19})", std::numeric_limits<std::int64_t>::max()},
        {R"({"limit": -1e19})", std::numeric_limits<std::int64_t>::min()},
        {R"({"limit": 9007199254740993})", 9007199254740992}};
    for (const auto& c : cases)
        EXPECT_EQ(BrokerAPI::auditLimit(json(c.params)), c.limit) << c.params;
    EXPECT_EQ(BrokerAPI::auditLimit(std::nullopt), 100);
}

TEST_F(ToolMethods, PlatformToolsActOnThePlatformSubjectAsTheAgent)
{
    auto local = connect("mirvaloctl-1", {"local"});
    // The platform's tool names begin with "platform." themselves, so the qualified name reads
    // platform/platform.config.get. The args are pasted in as raw JSON and must be valid text.
    auto call = [&](const std::string& tool, const std::string& args) {
        return ask(local, "ctl.tools.call", R"({"tool": "platform/)" + tool + R"(", "args": )" + args + "}");
    };
    const std::string defaults
        = R"({"health":{"intervalSeconds":10},"updates":{"channel":"estable","owner":"platform","windowEnd":"06:00","windowStart":"02:00"}})";
    EXPECT_EQ(call("platform.config.get", "{}"), defaults);
    // Two layers refuse here. A subject of the wrong type fails the tool's schema with -32007
    // before the handler runs; a well-formed but unknown subject reaches the handler, which
    // answers -32602.
    EXPECT_EQ(call("platform.config.get", R"({"subject": 5})"),
        "-32007 args inválidos: $.subject: [type] se esperaba string, llegó integer");
    EXPECT_EQ(call("platform.config.get", R"({"subject": "nadie"})"), "-32602 sujeto de config desconocido: nadie");
    EXPECT_EQ(call("platform.config.effective", R"({"subject": "nadie"})"),
        "-32602 sujeto de config desconocido: nadie");
    EXPECT_EQ(call("platform.config.patch", R"({"patch": {"updates": {"windowStart": "03:00"}}})"),
        R"({"diff":{"updates":{"windowStart":"03:00"}},"epoch":1})");
    // A local caller's own patch of a disruptive field is allowed; through the tool it is the agent's.
    EXPECT_EQ(call("platform.config.patch", R"({"patch": {"updates": {"channel": "beta"}}})"),
        "-32001 x-risk: el origen 'agent' no puede tocar '$.updates.channel' (riesgo disruptive)");
    // The epoch is counted for each subject: the platform's is already 1, and the first patch of
    // org.a gives 1 again. The schema of the tool does not forbid the "extra" member.
    EXPECT_EQ(call("platform.config.patch", R"({"subject": "org.a", "patch": {"n": 1}, "extra": true})"),
        R"({"diff":{"n":1},"epoch":1})");
    // The same patch that config.patch refused is no error here: the dry run answers normally and
    // puts the verdict in "valid".
    EXPECT_EQ(text(*json(call("platform.config.validate", R"({"patch": {"updates": {"channel": "beta"}}})"))
                        .find("valid")),
        "false");
    // The schema check answers before the handler.
    EXPECT_EQ(call("platform.config.patch", "{}").substr(0, 6), "-32007");
    EXPECT_EQ(call("platform.config.effective", "{}").substr(0, 13), R"({"effective":)");

    // Called any other way, a handler still wants its patch.
    PlatformTools::Table tools = PlatformTools::all(nullptr, configManager, {});
    BusServer::CallerContext platform;
    platform.clientId = "platform";
    for (const char* name : {"platform.config.validate", "platform.config.patch"}) {
        for (const std::optional<JSONValue>& args : {std::optional<JSONValue>(), std::optional<JSONValue>(json("{}"))}) {
            try {
                run(tools.at(name).handler(platform, args));
                ADD_FAILURE() << name;
            } catch (const JSONRPCError& error) {
                EXPECT_EQ(std::to_string(error.code()) + " " + error.message(), "-32602 falta patch") << name;
            }
        }
    }
}

TEST(PlatformToolTable, DescribesEachToolAsRegistered)
{
    // Null dependencies are enough because the descriptors are read and no handler is called.
    const PlatformTools::Table tools = PlatformTools::all(nullptr, nullptr, {});
    const std::string subject = R"("subject":{"description":"serviceId o 'platform'","type":"string","x-risk":"safe"})";
    // One line for each tool as name|description|schema, in the order in which the table is
    // walked, which is by name. The whole list is compared, so a tool added, removed or reworded
    // has to be changed here as well.
    const Lines expected = {
        R"(platform.config.effective|Config efectiva con procedencia por valor|{"properties":{)" + subject
            + R"(},"type":"object"})",
        R"(platform.config.get|Config efectiva de un sujeto|{"properties":{)" + subject + R"(},"type":"object"})",
        R"(platform.config.patch|Aplica un JSON Merge Patch|{"properties":{"patch":{"description":"JSON Merge Patch","type":"object","x-risk":"safe"},)"
            + subject + R"(},"required":["patch"],"type":"object"})",
        R"(platform.config.validate|Dry-run de un parche: veredicto + impacto|{"properties":{"patch":{"description":"JSON Merge Patch","type":"object","x-risk":"safe"},)"
            + subject + R"(},"required":["patch"],"type":"object"})",
        R"(platform.status|Estado de la plataforma y sus servicios|{"properties":{},"type":"object"})",
        "platform.uninstall|Desinstala la plataforma de esta máquina (código y launchd; los datos se conservan). "
        "Irreversible sin reinstalar. La ruta se decide sola: user-space o vía mirvalod si es instalación de "
        R"(máquina.|{"properties":{},"type":"object"})",
    };
    Lines seen;
    for (const auto& [name, tool] : tools) {
        EXPECT_EQ(name, tool.descriptor.name);
        seen.push_back(name + "|" + tool.descriptor.description + "|"
                       + MirvaloJSON::encode(tool.descriptor.inputSchema.toJSON()));
    }
    EXPECT_EQ(seen, expected);
}

} // namespace
