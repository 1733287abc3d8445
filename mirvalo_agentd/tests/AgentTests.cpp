// The functions that start-up hands to the bus and the log buffer, and the hello identity
// check it builds, each tried on a real bus with real clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/OneShot.h"
#include "mirvalo_agentd/Agent.h"
#include "mirvalo_agentd/configuration/ConfigAPI.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/CtlAPI.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/trust/HelloIdentity.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/CodeSignTestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using namespace std::chrono_literals;

namespace {

// Log lines kept for a test to read.
struct CapturedLog {
    // The sink keeps a pointer to this object, so a CapturedLog must outlive the logger and
    // whatever holds a copy of it, such as an identity check kept by a server.
    Logger logger()
    {
        Logger logger("net.kelvandor.mirvalo.agentd", "mirvalo_agentd");
        logger.setSink([this](std::string_view line) {
            // The lock lets a line arrive on one thread while the test reads on another. The view
            // is copied into a string because its text need not outlast the call.
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        return logger;
    }
    std::vector<std::string> taken()
    {
        // Hands back a copy and clears nothing, so a second call returns the earlier lines again.
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Servers and clients made by the helpers go into two vectors, from which the destructor shuts
// them down. They all meet at one socket path in the temporary folder, so a test that needs
// several servers stops one before it starts the next.
class AgentHooks : public ::testing::Test {
protected:
    // Closing and stopping are awaited on the loop, so the loop has to stop last. Some tests have
    // already closed a client or stopped a server themselves, and for those the call here is a
    // second one.
    ~AgentHooks() override
    {
        for (auto& client : clients) loop.runToCompletion(client->close());
        for (auto& server : servers) loop.runToCompletion(server->stop());
        loop.stop();
    }

    // Returns after the start has completed, so the caller can connect a client at once. Without
    // an argument the server gets an empty identity check.
    std::shared_ptr<BusServer> startServer(BusServer::IdentityCheck check = {})
    {
        BusServer::Configuration configuration;
        configuration.socketPath = (folder / "bus.sock").string();
        configuration.identityCheck = std::move(check);
        auto server = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop);
        loop.runToCompletion(server->start());
        servers.push_back(server);
        return server;
    }

    // The client is made but not connected, which leaves room to register handlers before the
    // hello. Clients are kept in order of creation, so a test can find an earlier one by its
    // index.
    std::shared_ptr<BusClient> client(const std::string& id)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = (folder / "bus.sock").string();
        configuration.clientId = id;
        auto made = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        clients.push_back(made);
        return made;
    }

    // The reason the server gave for refusing the hello, or nothing when it accepted it.
    std::optional<std::string> helloRefusal(const std::string& id)
    {
        try {
            // Every call makes a new client. An accepted one stays connected until the fixture is
            // destroyed, and can still send requests.
            loop.runToCompletion(client(id)->connect());
            return std::nullopt;
        } catch (const BusClient::ClientError& error) {
            // A refusal without a reason becomes an empty string, so it can't be mistaken for the
            // empty optional that means acceptance.
            if (error.kind() == BusClient::ClientError::Kind::helloRejected) return error.reason().value_or("");
            // Any other failure, such as no server at the socket, leaves as an exception and can't
            // pass for either answer.
            throw;
        }
    }

    // Members are destroyed in reverse order. The loop comes first so that it outlives the servers
    // and clients built on it, and the log comes before the servers because their checks may hold
    // a logger that writes into it.
    EventLoop loop{2};
    TemporaryFolder folder;
    CapturedLog log;
    std::vector<std::shared_ptr<BusServer>> servers;
    std::vector<std::shared_ptr<BusClient>> clients;
};

std::string textOf(const RPCConnection::Notification& notification)
{
    // The pointer leads into the notification, so the text is copied on return. Missing or
    // non-string params give a visible placeholder, which makes a comparison fail with a readable
    // message.
    const std::string* text = notification.params ? notification.params->stringValue() : nullptr;
    return text ? *text : "<no es un texto>";
}

// A check that accepts every hello with one binding.
BusServer::IdentityCheck binding(BusServer::Binding kind)
{
    // The captured kind lives in the lambda object and not in the coroutine frame, so the check
    // must stay alive while a coroutine it started is running.
    return [kind](const BusServer::CallerContext&) -> Awaitable<BusServer::IdentityDecision> {
        co_return BusServer::IdentityDecision::accept(kind);
    };
}

// A service check that refuses the one id it is given.
BusServer::IdentityCheck refusing(std::string id)
{
    return [id](const BusServer::CallerContext& caller) -> Awaitable<BusServer::IdentityDecision> {
        if (caller.clientId == id) co_return BusServer::IdentityDecision::refuse("identidad no verificada: " + id);
        co_return BusServer::IdentityDecision::accept();
    };
}

} // namespace

// A line goes from the log buffer through the pusher and the bus to the client that follows its
// source. The disconnect hook ends the following, which is shown by reconnecting under the same
// id.
TEST_F(AgentHooks, FollowedLinesReachTheClientUntilItDisconnects)
{
    auto bus = startServer(binding(BusServer::Binding::localProgram));
    auto logBuffer = std::make_shared<LogBuffer>(loop.executor());
    loop.runToCompletion(logBuffer->setPusher(Agent::logPusher(bus)));
    bus->onDisconnect(Agent::disconnectHook(logBuffer));
    // Observers run in their order, and the unfollow is queued on the log buffer first.
    OneShot<> gone;
    bus->onDisconnect([gone, logBuffer](const std::optional<std::string>&) {
        // The promise is passed as a parameter and so copied into the coroutine frame. As a
        // capture it would belong to the temporary lambda, which is gone at the end of this
        // statement, perhaps before the coroutine has run.
        spawn(logBuffer->strand(), [](OneShot<> gone) -> Awaitable<void> {
            gone.setValue();
            co_return;
        }(gone));
    });

    auto first = client("mirvaloctl-1");
    loop.runToCompletion(first->connect());
    auto notifications = first->notifications();
    loop.runToCompletion(logBuffer->follow("mirvaloctl-1", "svc"));
    loop.runToCompletion(logBuffer->append("svc", "stdout", "uno"));
    auto received = loop.runToCompletion(notifications.next());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method, "ctl.log");
    // The text is the stream name in brackets and then the line, so "stdout" and "uno" give
    // "[stdout] uno". The source "svc" is not part of it.
    EXPECT_EQ(textOf(*received), "[stdout] uno");

    loop.runToCompletion(first->close());
    // The client's close doesn't tell when the log buffer has dropped the old following. Without
    // this wait the second client could connect while "svc" is still followed under its id.
    loop.runToCompletion(gone.wait());

    // The same client id again: only what it follows now reaches it.
    auto second = client("mirvaloctl-1");
    loop.runToCompletion(second->connect());
    auto later = second->notifications();
    loop.runToCompletion(logBuffer->follow("mirvaloctl-1", "other"));
    // This line is appended before the one the client follows. Had the old following survived,
    // "dos" would be the first notification read, so a single read shows its absence without
    // waiting for a timeout.
    loop.runToCompletion(logBuffer->append("svc", "stdout", "dos"));
    loop.runToCompletion(logBuffer->append("other", "stderr", "tres"));
    received = loop.runToCompletion(later.next());
    ASSERT_TRUE(received);
    EXPECT_EQ(textOf(*received), "[stderr] tres");
}

TEST_F(AgentHooks, LocalProgramsNeedTheAgentsOwnTeam)
{
    // This test program carries no signature, so it can be no platform program.
    struct Case {
        std::optional<std::string> ownTeam;
        std::string id;
    };
    // The cases cover both prefixes of local programs with a known team of the agent, and then an
    // agent that has no team of its own, which must not let an unsigned program through.
    const Case cases[] = {{"TEAMA", "mirvaloctl-7"}, {"TEAMA", "mirvalo-app-8"}, {std::nullopt, "mirvaloctl-9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The service check is empty here, so the refusal has to come from the signature check for
        // local programs.
        auto check = HelloIdentity::identityCheck(BusServer::IdentityCheck(), c.ownTeam, true, log.logger(),
            CodeSignVerifier::systemCodeSigning());
        startServer(check);
        EXPECT_EQ(helloRefusal(c.id), "identidad no verificada: " + c.id);
        loop.runToCompletion(servers.back()->stop());
    }
    // An enforced refusal is told to the client and leaves no log line. The warning belongs to
    // development mode.
    EXPECT_TRUE(log.taken().empty());
}

TEST_F(AgentHooks, TheReservedClientIdsAreRefusedInEveryMode)
{
    // A service check that would bind anyone, and a relaxed signature check: neither is asked.
    for (const bool enforce : {true, false}) {
        SCOPED_TRACE(enforce ? "enforced" : "development");
        startServer(HelloIdentity::identityCheck(binding(BusServer::Binding::service), "TEAMA", enforce, log.logger(),
            CodeSignVerifier::systemCodeSigning()));
        EXPECT_EQ(helloRefusal("platform"), "id de cliente reservado: platform");
        EXPECT_EQ(helloRefusal("cc"), "id de cliente reservado: cc");
        // Only those very ids.
        EXPECT_EQ(helloRefusal("platform.x"), std::nullopt);
        // The comparison heeds case, and a longer id such as "platform.x" is no match either. Both
        // go on to the service check, which accepts everyone.
        EXPECT_EQ(helloRefusal("CC"), std::nullopt);
        loop.runToCompletion(servers.back()->stop());
    }
    // Even the development round logs nothing, because none of these ids claims to be a local
    // program.
    EXPECT_TRUE(log.taken().empty());
}

TEST_F(AgentHooks, ServiceIdsAreLeftToTheServiceCheck)
{
    // The service check refuses one id and accepts the rest. Since this program is unsigned, an
    // acceptance under enforcement also shows that the signature check is not applied to service
    // ids.
    auto check = HelloIdentity::identityCheck(refusing("net.example.impostor"), "TEAMA", true, log.logger(),
        CodeSignVerifier::systemCodeSigning());
    startServer(check);
    EXPECT_EQ(helloRefusal("net.example.impostor"), "identidad no verificada: net.example.impostor");
    EXPECT_EQ(helloRefusal("net.example.genuine"), std::nullopt);
    // "mirvaloctl" alone is no platform program's id.
    EXPECT_EQ(helloRefusal("mirvaloctl"), std::nullopt);
}

TEST_F(AgentHooks, DevelopmentRelaxesOnlyTheLocalProgramsSignature)
{
    auto check = HelloIdentity::identityCheck(
        refusing("net.example.impostor"), "TEAMA", false, log.logger(), CodeSignVerifier::systemCodeSigning());
    auto bus = startServer(check);
    // The method returns the binding the server recorded for the connection, as a number, so the
    // test can read from outside what the hello decided.
    bus->registerMethod(
        "who", [](const BusServer::CallerContext& caller, std::optional<JSONValue>) -> Awaitable<JSONValue> {
            co_return JSONValue(static_cast<int>(caller.binding));
        });
    // The local claim goes on with a warning and keeps its kind; the service id does not.
    EXPECT_EQ(helloRefusal("mirvaloctl-3"), std::nullopt);
    EXPECT_EQ(helloRefusal("net.example.impostor"), "identidad no verificada: net.example.impostor");
    // Index 0 is the client of the first helloRefusal call above, "mirvaloctl-3", which is still
    // connected.
    EXPECT_EQ(loop.runToCompletion(clients[0]->request("who", std::nullopt, 5s)),
        JSONValue(static_cast<int>(BusServer::Binding::localProgram)));

    const auto lines = log.taken();
    // One line for two claims: the refused service id adds none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" warning net.kelvandor.mirvalo.agentd: razon=gate SO: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("identidad no verificada: mirvaloctl-3 — solo log"), std::string::npos) << lines[0];
}

TEST_F(AgentHooks, TheBindingTheCheckAcceptedIsTheCallersAndDecidesWhoIsReached)
{
    // The service check binds "svc" only on a connection whose hello asks for "genuine".
    auto serviceCheck = [](const BusServer::CallerContext& caller) -> Awaitable<BusServer::IdentityDecision> {
        // The capabilities come from the hello, so two connections with the same id can get
        // different bindings. A hello without "genuine" is still accepted, but with no binding.
        const bool genuine
            = std::find(caller.capabilities.begin(), caller.capabilities.end(), "genuine") != caller.capabilities.end();
        co_return BusServer::IdentityDecision::accept(genuine ? BusServer::Binding::service : BusServer::Binding::none);
    };
    // Signature checks enforced: a "mirvaloctl-" claim of this unsigned program is refused.
    auto bus = startServer(
        HelloIdentity::identityCheck(serviceCheck, "TEAMA", true, log.logger(), CodeSignVerifier::systemCodeSigning()));
    EXPECT_EQ(helloRefusal("mirvaloctl-1"), "identidad no verificada: mirvaloctl-1");

    std::filesystem::create_directories(folder / "config");
    auto manager = std::make_shared<ConfigManager>(loop.executor(), folder / "config", log.logger());
    loop.runToCompletion(manager->registerSubject("svc", std::nullopt));
    int restarts = 0;
    // The counter is captured by reference. That holds because each change runs to completion
    // inside the test, while the counter is in scope.
    ConfigAPI::Restart restart = [&restarts](std::string) -> Awaitable<void> {
        ++restarts;
        co_return;
    };
    // Runs the whole path for one change: apply the patch {"n": n} with the agent as origin, ask
    // the bound service whether it needs a restart, and call the restart function if it says so.
    auto change = [&](int n) {
        return loop.runToCompletion(ConfigAPI::applyAndNotify(manager, bus, restart, log.logger(), "svc",
            JSONValue(JSONValue::Object{{"n", JSONValue(n)}}), ConfigOrigin::agent));
    };

    // Only an impostor is connected: it is never asked, the change stays.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto impostor = client("svc");
    // The handler shares ownership of the counter because the client, kept by the fixture,
    // outlives the test's local variables. It would answer true, so being asked would show both in
    // the counter and in the result.
    impostor->registerHandler("config.changed", [asked](std::optional<JSONValue>) -> Awaitable<JSONValue> {
        ++*asked;
        co_return JSONValue(JSONValue::Object{{"restartRequired", true}});
    });
    loop.runToCompletion(impostor->connect());
    // With no bound service to ask, the answer is false although an "svc" is connected. The first
    // change of the subject has epoch 1.
    EXPECT_EQ(MirvaloJSON::encode(change(1)), R"({"diff":{"n":1},"epoch":1,"restartRequired":false})");

    // The genuine one comes after it, and is the one asked.
    BusClient::Configuration configuration;
    // Built by hand because the helper sets no capabilities. It is added to the fixture's clients
    // so that the destructor closes it too.
    configuration.socketPath = (folder / "bus.sock").string();
    configuration.clientId = "svc";
    configuration.capabilities = {"genuine"};
    auto genuine = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
    clients.push_back(genuine);
    genuine->registerHandler("config.changed", [](std::optional<JSONValue> params) -> Awaitable<JSONValue> {
        // The service is told the difference and the epoch of the second change. Whether a restart
        // is required is missing here because this handler's answer decides it.
        EXPECT_EQ(MirvaloJSON::encode(params.value_or(JSONValue())), R"({"diff":{"n":2},"epoch":2})");
        co_return JSONValue(JSONValue::Object{{"restartRequired", true}});
    });
    loop.runToCompletion(genuine->connect());
    EXPECT_EQ(MirvaloJSON::encode(change(2)), R"({"diff":{"n":2},"epoch":2,"restartRequired":true})");
    // Two changes but one restart, the one the genuine service asked for.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(*asked, 0);

    // The configuration origin follows the binding, not the claimed id.
    BusServer::CallerContext caller{"mirvaloctl-1", {}, std::nullopt, std::nullopt};
    // The id stays the same through the three calls, so the binding alone can change the result:
    // the default and a service give agent, a local program gives ui.
    EXPECT_EQ(ConfigAPI::origin(caller), ConfigOrigin::agent);
    caller.binding = BusServer::Binding::service;
    EXPECT_EQ(ConfigAPI::origin(caller), ConfigOrigin::agent);
    caller.binding = BusServer::Binding::localProgram;
    EXPECT_EQ(ConfigAPI::origin(caller), ConfigOrigin::ui);
}

TEST_F(AgentHooks, ALocalProgramSignedByTheAgentsTeamIsAccepted)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
    testsupport::CodeSignWorld world;
    auto check = HelloIdentity::identityCheck(BusServer::IdentityCheck(), "TEAMA", true, log.logger(), world.signing);
    startServer(check);

    // The test service, signed by a team, says hello as a control tool and records the answer.
    struct Case {
        std::string team;
        std::string id;
        bool accepted;
    };
    // Both programs are signed in the same way but for different teams. The agent's team is TEAMA,
    // so a valid signature of TEAMB is not enough.
    const Case cases[] = {{"TEAMA", "mirvaloctl-42", true}, {"TEAMB", "mirvalo-app-43", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::filesystem::path program = world.folder / c.team / "mirvaloctl";
        std::filesystem::create_directories(program.parent_path());
        // Each case has its own folder, since the program's behaviour file and the recorded answer
        // sit next to the executable.
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, program);
        world.sign(program, world.team, world.certificate(c.team, world.team, world.anchor));
        testsupport::writeFile(program.parent_path() / "behaviour.json", R"({"clientId": ")" + c.id + R"("})");

        LaunchRequest request{.executable = program.string(),
            .environment = {{"MIRVALO_BUS_SOCKET", (folder / "bus.sock").string()}, {"PATH", "/usr/bin:/bin"}}};
        const LaunchResult launched = ProcessLauncher::launch(request);
        ASSERT_EQ(launched.error, 0);
        auto child = ProcessHandle::open(launched.pid);

        const std::filesystem::path answer = program.parent_path() / "hello.json";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(answer) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // The child is killed and reaped before the assertion on the answer file, so a wait that
        // ran out leaves no process behind.
        child->sendSignal(SIGKILL);
        child->reap();
        ASSERT_TRUE(std::filesystem::exists(answer));
        const JSONValue hello = MirvaloJSON::decode(testsupport::readFile(answer));
        // A missing field becomes an empty optional, which equals neither true nor false, so an
        // incomplete answer fails the comparison.
        EXPECT_EQ(hello.find("accepted") ? hello.find("accepted")->boolValue() : std::nullopt, c.accepted);
        if (!c.accepted) {
            const JSONValue* reason = hello.find("reason");
            EXPECT_EQ(reason && reason->stringValue() ? *reason->stringValue() : "", "identidad no verificada: " + c.id);
        }
    }
}

// ---- The configuration subjects of start-up, on the real program ------------------------------

namespace {

// Every file under `folder`, by relative path, with its bytes.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // A folder gets a placeholder instead of bytes, so a newly created empty folder shows up
        // as a difference too.
        files[std::filesystem::relative(entry.path(), folder).string()] =
            entry.is_directory() ? "<carpeta>" : testsupport::readFile(entry.path());
    }
    return files;
}

} // namespace

// Takes a snapshot of the config folder and compares it twice, with the agent running and after
// its exit, since either start-up or shutdown could write there.
TEST(AgentStartUp, ABrokenPlatformLayerAndAServiceWithoutSchemaChangeNothingUnderConfig)
{
    TemporaryFolder home;
    const std::filesystem::path root = home / "root";
    // The text stops after "channel":, so it can't be parsed. The remote layer below is an empty
    // file, which is no valid JSON either.
    testsupport::writeFile(root / "config/platform.local.json", R"({"updates": {"channel": )");
    testsupport::writeFile(root / "config/platform.remote.json", "");
    const std::filesystem::path bundle = root / "services/net.example.sinschema.mirvaloservice";
    testsupport::writeFile(bundle / "manifest.json",
        R"({"id": "net.example.sinschema", "version": "1.0.0",
        "displayName": "Sin schema", "executables": {"linux-x86_64": "bin/service"}})");
    testsupport::writeFile(bundle / "bin/behaviour.json", "{}");
    std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
    const auto before = filesUnder(root / "config");

    testsupport::RunningProgram agent(MIRVALO_AGENTD, {"--dev", "--root", root.string()},
        {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
    // The line with services=1 marks the end of start-up. Comparing earlier could miss a later
    // write.
    ASSERT_TRUE(agent.waitForError("services=1 [mirvalo_agentd] plataforma arriba")) << agent.errors();
    EXPECT_NE(agent.errors().find("id=net.example.sinschema [mirvalo_agentd] running"), std::string::npos)
        << agent.errors();
    EXPECT_EQ(filesUnder(root / "config"), before);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.errors();
    EXPECT_EQ(filesUnder(root / "config"), before);
}
