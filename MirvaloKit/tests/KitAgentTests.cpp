// The tray kit's live side against the real agent in development mode on a temporary root: test services
// whose manifests carry a tray section and a configuration schema, the state model and the form models on a
// test strand, and the agent stopped, killed and started again under them.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloKit/PanelFormModel.h"
#include "MirvaloKit/PlatformClient.h"
#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloKit/tests/KitLiveSupport.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::kittest;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

constexpr const char* serviceId = "net.example.svc";
constexpr const char* quarantinedId = "net.example.q";

// The restart policy "never" lets a service that exits with an error stay failed instead of coming
// back. The status item's bind "temp" is the key the tray updates fill, and the defaults 0 and 5
// are what the form tests start from when they edit a and b.
const char* const serviceManifest = R"({"id": "net.example.svc", "version": "1.0.0", "displayName": "Servicio",
    "executables": {"linux-x86_64": "bin/service"}, "restartPolicy": {"mode": "never"},
    "tray": {"section": [{"type": "status", "bind": "temp"}, {"type": "panel", "title": "Ajustes", "panel": "settings"}]},
    "configSchema": {"type": "object", "properties": {
        "a": {"type": "integer", "description": "Uno", "x-risk": "safe", "default": 0, "maximum": 100},
        "b": {"type": "integer", "description": "Otro", "x-risk": "safe", "default": 5}}}})";

// GoogleTest builds a new fixture for each test, so a test starts with its own folder, event loop
// and agent and may rewrite the service files freely.
class KitOnTheAgent : public ::testing::Test {
protected:
    KitOnTheAgent()
    {
        // Everything on disk comes before startAgent(), so the agent finds both bundles and the
        // quarantine entry when it comes up. The service holds its two identical tray updates
        // until a file named tray appears in its bin folder, which leaves a test time to subscribe
        // first.
        loop.start();
        addService(serviceId, serviceManifest, R"({"requests": [{"waitFor": "tray"},
            {"method": "tray.update", "params": {"values": {"temp": 21}}, "notify": true},
            {"method": "tray.update", "params": {"values": {"temp": 21}}, "notify": true}]})");
        addService(quarantinedId, R"({"id": "net.example.q", "version": "1.0.0", "displayName": "Cuarentena",
            "executables": {"linux-x86_64": "bin/service"}})", "{}");
        testsupport::writeFile(root / "config/control.json", R"({"quarantined": ["net.example.q"], "platformDisabled": false})");
        startAgent();
    }

    ~KitOnTheAgent() override
    {
        // Null after killAgent() without a new start. Otherwise the agent has to be gone before
        // the members are destroyed, since it runs on the temporary folder that goes with them.
        if (agent) {
            agent->signal(SIGTERM);
            agent->waitForExit();
        }
        loop.stop();
    }

    void addService(const std::string& id, const std::string& manifest, const std::string& behaviour)
    {
        const std::filesystem::path bundle = root / "services" / (id + ".mirvaloservice");
        testsupport::writeFile(bundle / "manifest.json", manifest);
        testsupport::writeFile(bundle / "bin/behaviour.json", behaviour);
        // copy_file creates no folders, so it comes after the write into bin. Each bundle gets its
        // own copy of the program, with its behaviour file beside it.
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
    }

    std::filesystem::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }

    void startAgent()
    {
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // A failed ASSERT returns from this function alone. In the constructor's call that makes
        // GoogleTest skip the test body; a test that calls it again runs on to its next check.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    void killAgent()
    {
        // SIGKILL cannot be handled, so the agent ends without any farewell to its clients or
        // services. The pointer is emptied for the destructor's test; until startAgent() runs
        // again nothing may dereference agent.
        agent->signal(SIGKILL);
        agent->waitForExit();
        agent.reset();
    }

    std::shared_ptr<PlatformClient> connectedClient()
    {
        auto client = PlatformClient::make(root.string(), PlatformClient::appLogger(), &loop);
        // Blocks the test's thread until connected and throws when connect() fails; the snapshot
        // is not kept, so callers ask status() for it.
        loop.runToCompletion(client->connect());
        return client;
    }

    // The service's configuration schema as the agent reports it.
    std::optional<SchemaNode> serviceSchema(const std::shared_ptr<PlatformClient>& client)
    {
        const std::optional<PlatformSnapshot> snapshot = loop.runToCompletion(client->status());
        for (const ServiceStatus& status : snapshot.value_or(PlatformSnapshot{}).services)
            if (status.id == serviceId) return status.configSchema;
        return std::nullopt;
    }

    // The service's row as the model holds it.
    std::optional<ServiceStatus> row(const std::shared_ptr<PlatformStateModel>& model, const std::string& id)
    {
        // The model is confined to its UI executor, so the row is copied there and the copy handed
        // back to the test's thread.
        return onUIThread(ui, [&]() -> std::optional<ServiceStatus> {
            for (const ServiceStatus& status : model->services().get())
                if (status.id == id) return status;
            return std::nullopt;
        });
    }

    bool serviceIs(const std::shared_ptr<PlatformStateModel>& model, ServiceState state)
    {
        return eventually([&] {
            auto status = row(model, serviceId);
            return status && status->state == state;
        });
    }

    std::shared_ptr<PlatformStateModel> startedModel()
    {
        auto model = PlatformStateModel::make(ui, &loop);
        onUIThread(ui, [&] { model->start(root.string()); });
        // Rows come from the agent alone, so a running row also means that the loop has connected
        // and applied a snapshot. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(serviceIs(model, ServiceState::running)) << agent->errors();
        return model;
    }

    void stopModel(const std::shared_ptr<PlatformStateModel>& model)
    {
        onUIThread(ui, [&] { model->stop(); });
    }

    // The order of the members matters: root is built from home and ui from loop, and destruction
    // in reverse releases them before what they rest on.
    TemporaryFolder home;
    std::filesystem::path root = home / "root";
    EventLoop loop{2};
    Executor ui = makeStrand(loop.executor());
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

TEST_F(KitOnTheAgent, TheModelFollowsTheAgentsStateAndAggregate)
{
    auto model = startedModel();
    onUIThread(ui, [&] {
        EXPECT_EQ(model->connection().get(), Connection::connected);
        EXPECT_EQ(model->platformVersion().get(), std::optional<std::string>("1.1.0"));
        EXPECT_TRUE(model->platformConfigSchema()->has_value());
    });
    const std::optional<ServiceStatus> service = row(model, serviceId);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->tray);
    EXPECT_EQ(service->tray->section.size(), 2U);
    ASSERT_TRUE(service->configSchema);
    EXPECT_EQ(PanelForm::fields(*service->configSchema).size(), 2U);
    // A quarantined service leaves the aggregate normal.
    EXPECT_EQ(row(model, quarantinedId).value_or(ServiceStatus{}).state, ServiceState::quarantined);
    EXPECT_EQ(onUIThread(ui, [&] { return model->aggregate(); }), PlatformStateModel::AggregateState::normal);

    // The control tool's stop reaches the model through the agent's push.
    Calls aggregateCalls;
    Subscription watching = onUIThread(ui, [&] { return model->observeAggregate(aggregateCalls.observer()); });
    {
        // A second client issues the commands, so the model hears of the change from the agent and
        // not as an answer to its own request.
        testsupport::Client ctl(loop, root / "run/bus.sock", "mirvaloctl-t");
        ctl.result("ctl.stop", json(R"({"id": "net.example.svc"})"));
        ASSERT_TRUE(serviceIs(model, ServiceState::stopped));
        EXPECT_GE(*aggregateCalls, 1);

        // Started again to fail at once, and left failed: attention.
        testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"exitAfterMs": 100, "exitCode": 3})");
        // The behaviour file was replaced while the service was stopped, so this launch starts
        // with it; exit code 3 under the restart policy "never" then leaves the row failed.
        ctl.result("ctl.start", json(R"({"id": "net.example.svc"})"));
        ASSERT_TRUE(serviceIs(model, ServiceState::failed));
    }
    EXPECT_EQ(onUIThread(ui, [&] { return model->aggregate(); }), PlatformStateModel::AggregateState::attention);
    // Let go on the UI executor, where observers are kept and called, rather than by the end of
    // the scope on the test's thread.
    onUIThread(ui, [&] { watching.reset(); });
    stopModel(model);
}

TEST_F(KitOnTheAgent, TrayUpdatesTellEveryTimeAndAnEqualSnapshotNobody)
{
    auto model = startedModel();
    Calls trayCalls;
    Subscription watching = onUIThread(ui, [&] { return model->trayValues().observe(trayCalls.observer()); });
    // Observing comes first, so neither update can slip by; the new file then releases them both.
    testsupport::writeFile(serviceFolder() / "tray", "");
    // The same update twice: told twice.
    ASSERT_TRUE(eventually([&] { return *trayCalls == 2; })) << *trayCalls;
    onUIThread(ui, [&] { EXPECT_EQ(text(JSONValue(model->trayValues()->at(serviceId))), R"({"temp":21})"); });

    // A snapshot equal to what the model holds tells nobody.
    const std::optional<PlatformSnapshot> snapshot
        = loop.runToCompletion(onUIThread(ui, [&] { return model->client(); })->status());
    ASSERT_TRUE(snapshot);
    Calls anyCalls;
    onUIThread(ui, [&] {
        std::vector<Subscription> all;
        all.push_back(model->platformVersion().observe(anyCalls.observer()));
        all.push_back(model->services().observe(anyCalls.observer()));
        all.push_back(model->trayValues().observe(anyCalls.observer()));
        all.push_back(model->platformConfigSchema().observe(anyCalls.observer()));
        // Checks first that the rows are equal, so a difference in the agent's answer is not
        // mistaken for a needless notification.
        ASSERT_EQ(model->services().get(), snapshot->services);
        // apply() goes through set(), which stays silent for an equal value, unlike the modify()
        // behind a tray push.
        model->apply(*snapshot);
        EXPECT_EQ(*anyCalls, 0);
        watching.reset();
    });
    stopModel(model);
}

TEST_F(KitOnTheAgent, TheLoopReconnectsAfterTheAgentIsKilled)
{
    auto model = startedModel();
    const std::optional<ServiceStatus> before = row(model, serviceId);
    ASSERT_TRUE(before && before->pid);
    Calls connecting;
    Subscription watching = onUIThread(ui, [&] {
        // Counts entries into connecting alone; the model is connected when this is registered, so
        // the count starts with the first attempt after the kill.
        return model->connection().observe([&, count = connecting.count] {
            if (model->connection().get() == Connection::connecting) ++*count;
        });
    });

    killAgent();
    ASSERT_TRUE(eventually(
        [&] { return onUIThread(ui, [&] { return model->connection().get() == Connection::disconnected; }); }));
    // Rows stay while the agent is away, and the loop tries again each cycle.
    EXPECT_EQ(row(model, serviceId), before);
    // Two entries into connecting mean that a whole attempt failed and its pause was waited before
    // the next.
    ASSERT_TRUE(eventually([&] { return *connecting >= 2; }));
    EXPECT_EQ(onUIThread(ui, [&] { return model->aggregate(); }), PlatformStateModel::AggregateState::disconnected);

    startAgent();
    ASSERT_TRUE(eventually([&] {
        auto now = row(model, serviceId);
        // The kept row from before the kill also says running, so the changed pid is what proves
        // that it comes from the new agent.
        return now && now->state == ServiceState::running && now->pid && now->pid != before->pid;
    }));
    EXPECT_EQ(onUIThread(ui, [&] { return model->connection().get(); }), Connection::connected);
    onUIThread(ui, [&] { watching.reset(); });
    stopModel(model);
    EXPECT_EQ(onUIThread(ui, [&] { return model->client(); }), nullptr);
}

TEST_F(KitOnTheAgent, WithoutAnAgentConnectFailsAfterFiveAttempts)
{
    killAgent();
    auto client = PlatformClient::make(root.string(), PlatformClient::appLogger(), &loop);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(loop.runToCompletion(client->connect()));
    // The four pauses between the attempts, 1.6 s in all, were waited.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1600ms);
    // A request without a connection ends in an error as well, instead of waiting for one.
    EXPECT_THROW(loop.runToCompletion(client->configPatch("platform", json("{}"))), PlatformClient::ClientError);
}

TEST_F(KitOnTheAgent, TheFormLoadsAppliesAndReportsTheAgentsAnswers)
{
    auto client = connectedClient();
    auto platform = PanelFormModel::make(ui, "platform", loop.runToCompletion(client->status())->platformConfigSchema);
    loop.runToCompletion(platform->load(client));
    onUIThread(ui, [&] {
        EXPECT_EQ(platform->phase().get(), PanelFormModel::Phase::ready());
        // Puts the whole value map into one JSON text, so a missing or extra key fails the
        // comparison too.
        EXPECT_EQ(text(JSONValue(JSONValue::Object(platform->values()->begin(), platform->values()->end()))),
            R"({"health.intervalSeconds":10,"updates.channel":"estable","updates.owner":"platform",)"
            R"("updates.windowEnd":"06:00","updates.windowStart":"02:00"})");
        platform->setValue("health.intervalSeconds", 20);
    });
    EXPECT_TRUE(loop.runToCompletion(platform->apply(client)));
    // The epoch is asked from the agent, not written down here; the argument true yields an answer
    // that carries it.
    const JSONValue effective = loop.runToCompletion(client->configEffective("platform", true));
    const std::string epoch = text(*effective.find("epoch"));
    onUIThread(ui, [&] {
        EXPECT_EQ(platform->statusMessage().get(), std::optional<std::string>("Aplicado (epoch " + epoch + ")"));
        platform->setValue("health.intervalSeconds", 5000);
    });

    // Above the schema's maximum: the agent's message under the field, the edit kept.
    EXPECT_FALSE(loop.runToCompletion(platform->apply(client)));
    onUIThread(ui, [&] {
        ASSERT_EQ(platform->fieldErrors()->count("health.intervalSeconds"), 1U);
        EXPECT_FALSE(platform->fieldErrors()->at("health.intervalSeconds").empty());
        EXPECT_EQ(platform->statusMessage().get(),
            std::optional<std::string>("la plataforma rechazó el cambio — revisa los campos marcados"));
        EXPECT_EQ(text(platform->changes().at("health.intervalSeconds")), "5000");
    });

    // The service asks for a restart: the suffix.
    testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"configChanged": {"restartRequired": true}})");
    auto form = PanelFormModel::make(ui, serviceId, serviceSchema(client));
    loop.runToCompletion(form->load(client));
    onUIThread(ui, [&] { form->setValue("a", 7); });
    EXPECT_TRUE(loop.runToCompletion(form->apply(client)));
    onUIThread(ui, [&] {
        const std::string status = form->statusMessage()->value_or("");
        EXPECT_TRUE(status.starts_with("Aplicado (epoch ")) << status;
        EXPECT_TRUE(status.ends_with(") — el servicio se reinicia para tomarlo")) << status;
    });

    // An unknown subject: the load fails with the agent's text.
    auto unknown = PanelFormModel::make(ui, "nadie", std::nullopt);
    loop.runToCompletion(unknown->load(client));
    onUIThread(ui, [&] {
        EXPECT_EQ(unknown->phase().get(),
            PanelFormModel::Phase::failed("no se pudo cargar la config: sujeto de config desconocido: nadie"));
    });
    loop.runToCompletion(client->close());
}

TEST_F(KitOnTheAgent, TheAgentKilledMidPatchEndsTheApply)
{
    testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"configChangedHoldUntil": "release"})");
    auto client = connectedClient();
    auto form = PanelFormModel::make(ui, serviceId, serviceSchema(client));
    loop.runToCompletion(form->load(client));
    onUIThread(ui, [&] { form->setValue("a", 9); });
    // runToCompletion() blocks its thread, so the apply runs on another while this one watches the
    // log and kills the agent. The future is declared after form and client, so even an early
    // return waits for the task before they are destroyed.
    auto applied = std::async(std::launch::async, [&] { return loop.runToCompletion(form->apply(client)); });
    // Content in the log shows that the service has received the change, and with no release file
    // it holds its answer, so the patch is still open when the agent dies.
    ASSERT_TRUE(eventually([&] { return !readIfPresent(serviceFolder() / "config-changed.log").empty(); }));
    killAgent();
    EXPECT_FALSE(applied.get());
    onUIThread(ui, [&] {
        EXPECT_EQ(form->statusMessage().get(), std::optional<std::string>("error aplicando: closed"));
        EXPECT_EQ(text(form->changes().at("a")), "9");
    });
}

TEST_F(KitOnTheAgent, AnEditMadeWhileTheServiceHoldsTheChangeGoesWithTheNextPatch)
{
    testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"configChangedHoldUntil": "release"})");
    auto client = connectedClient();
    auto form = PanelFormModel::make(ui, serviceId, serviceSchema(client));
    loop.runToCompletion(form->load(client));
    onUIThread(ui, [&] {
        form->setValue("a", 1);
        form->setValue("b", 6);
    });
    auto applied = std::async(std::launch::async, [&] { return loop.runToCompletion(form->apply(client)); });
    ASSERT_TRUE(eventually([&] { return !readIfPresent(serviceFolder() / "config-changed.log").empty(); }));
    onUIThread(ui, [&] {
        EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::applying());
        form->setValue("a", 2); // edited again
        form->setValue("b", 5); // back to what was loaded
    });
    // Lets the service answer the first patch, which carried 1 for a and 6 for b.
    testsupport::writeFile(serviceFolder() / "release", "");
    EXPECT_TRUE(applied.get());
    onUIThread(ui, [&] {
        EXPECT_TRUE(form->statusMessage()->value_or("").starts_with("Aplicado (epoch ")) << form->statusMessage()->value_or("");
        const auto changes = form->changes();
        // Compared with what the patch stored, both fields differ: a is 2 against 1, and b is 5
        // against 6, although 5 is the default it was loaded with. Measuring against the values
        // from the load would have lost b.
        EXPECT_EQ(text(JSONValue(JSONValue::Object(changes.begin(), changes.end()))), R"({"a":2,"b":5})");
    });
    EXPECT_TRUE(loop.runToCompletion(form->apply(client)));
    onUIThread(ui, [&] { EXPECT_FALSE(form->hasChanges()); });
    // With false the answer is the bare values, and the 5 for b shows that the second patch
    // replaced the stored 6.
    const JSONValue stored = loop.runToCompletion(client->configEffective(serviceId, false));
    EXPECT_EQ(text(stored), R"({"a":2,"b":5})");
    loop.runToCompletion(client->close());
}
