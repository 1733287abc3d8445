// The platform client, the state model and the form model against a stand-in agent on the project's own bus
// server: the exact requests each operation sends, what the models make of answers and pushes, and how the
// connection loop lives and ends. The models run on a test strand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloKit/PanelFormModel.h"
#include "MirvaloKit/PlatformClient.h"
#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloKit/tests/KitLiveSupport.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::kittest;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::TemporaryFolder;

namespace {

// A form over two safe fields and one dangerous one.
const char* const formSchema = R"({"type": "object", "properties": {
    "health": {"type": "object", "properties": {"intervalSeconds": {"type": "integer", "x-risk": "safe", "default": 10}}},
    "level": {"type": "integer", "x-risk": "safe"},
    "updates": {"type": "object", "properties": {"owner": {"type": "string", "x-risk": "dangerous", "default": "platform"}}}}})";

// Parses the text and decodes the result into a SchemaNode. A bad text is not handled here, so the
// error of either step reaches the test that called it.
SchemaNode schemaOf(const char* text)
{
    return readJSON<SchemaNode>(MirvaloJSON::parse(text));
}

// Gives each test a fresh folder, loop, UI strand and running agent. Client and agent meet through
// the folder: the agent binds its socket under it, and the client derives the same path from the
// root it is given. Coroutines are driven with runToCompletion from the test's thread, and the
// form is read and edited through onUIThread.
class StandIn : public ::testing::Test {
protected:
    ~StandIn() override
    {
        // The agent goes first because stopping its server is itself a coroutine run on the loop.
        // Its own destructor calls stop() once more after this body, but by then the server should
        // not be running, so the stopped loop is not asked for anything.
        agent.stop();
        loop.stop();
    }

    std::shared_ptr<PlatformClient> connectedClient()
    {
        // Connecting already costs one recorded request, ctl.status, besides the hello. Tests that
        // count requests have to start from that.
        auto client = PlatformClient::make(root.path().string(), PlatformClient::appLogger(), &loop);
        loop.runToCompletion(client->connect());
        return client;
    }

    std::shared_ptr<PanelFormModel> loadedForm(const std::shared_ptr<PlatformClient>& client)
    {
        // Unless the test sets an answer for config.get, the agent replies {}, so the form's
        // values come from the schema's defaults. The load's outcome is not checked here; a test
        // that cares looks at the phase.
        auto form = PanelFormModel::make(ui, "platform", schemaOf(formSchema));
        loop.runToCompletion(form->load(client));
        return form;
    }

    void edit(const std::shared_ptr<PanelFormModel>& form, const std::string& key, JSONValue value)
    {
        // The lambda may capture by reference because onUIThread waits until it has run. For the
        // same reason this must not be called from the UI strand itself: it would wait for work
        // queued behind it.
        onUIThread(ui, [&] { form->setValue(key, value); });
    }

    // The order of these members matters. The agent needs the folder and the loop when it is
    // built, so it is declared last, and it is destroyed first, while both still exist.
    TemporaryFolder root;
    EventLoop loop{2};
    Executor ui = makeStrand(loop.executor());
    StandInAgent agent{loop, root.path()};
};

} // namespace

// Checks how the client introduces itself, then makes one call per table row and compares what the
// agent recorded with the expected method and params text.
TEST_F(StandIn, EachOperationSendsItsMethodAndParams)
{
    auto client = connectedClient();
    // hellos() returns a copy, which this reference keeps alive to the end of the test. It is a
    // picture of this moment and does not grow with later connections.
    const std::vector<std::string>& hellos = agent.hellos();
    ASSERT_EQ(hellos.size(), 1U);
    const std::string prefix = "mirvalo-app-";
    ASSERT_TRUE(hellos[0].starts_with(prefix)) << hellos[0];
    const std::string number = hellos[0].substr(prefix.size());
    // Length and digits are checked before the conversion, so std::stoull below can neither throw
    // on a stray character nor overflow.
    ASSERT_TRUE(!number.empty() && number.size() <= 10
        && number.find_first_not_of("0123456789") == std::string::npos) << hellos[0];
    EXPECT_LE(std::stoull(number), 4294967294ULL);
    EXPECT_EQ(agent.capabilities(hellos[0]), std::vector<std::string>{"ui-push"});

    // The params are compared as text, so the rows depend on how it is written: keys in sorted
    // order and "/" escaped, which turns the tool "s.a/t" into "s.a\/t". An absent optional
    // argument leaves its key out, whereas a JSON null patch is sent as null. The lambdas are
    // coroutines that reach the client through their closure, so the closure has to outlive the
    // call; keeping it in this array ensures that.
    const struct {
        std::function<Awaitable<void>()> call;
        StandInAgent::Request sent;
    } cases[] = {
        {[&]() -> Awaitable<void> { co_await client->status(); }, {"ctl.status", "none"}},
        {[&]() -> Awaitable<void> { co_await client->startService("s.a"); }, {"ctl.start", R"({"id":"s.a"})"}},
        {[&]() -> Awaitable<void> { co_await client->stopService("s.a"); }, {"ctl.stop", R"({"id":"s.a"})"}},
        {[&]() -> Awaitable<void> { co_await client->callTool("s.a/t", json(R"({"x": [1]})")); },
            {"ctl.tools.call", R"({"args":{"x":[1]},"tool":"s.a\/t"})"}},
        {[&]() -> Awaitable<void> { co_await client->ccStatus(); }, {"ctl.cc.status", "none"}},
        {[&]() -> Awaitable<void> { co_await client->enroll("tk", "https://cc"); },
            {"ctl.enroll", R"({"token":"tk","url":"https:\/\/cc"})"}},
        {[&]() -> Awaitable<void> { co_await client->connectAccount("https://cc"); },
            {"ctl.cc.connect", R"({"url":"https:\/\/cc"})"}},
        {[&]() -> Awaitable<void> { co_await client->connectAccount("https://cc", "pk", "kid"); },
            {"ctl.cc.connect", R"({"ccKeyId":"kid","ccPublicKey":"pk","url":"https:\/\/cc"})"}},
        {[&]() -> Awaitable<void> { co_await client->connectAccount("https://cc", std::nullopt, "kid"); },
            {"ctl.cc.connect", R"({"ccKeyId":"kid","url":"https:\/\/cc"})"}},
        {[&]() -> Awaitable<void> { co_await client->connectAccountStatus(); }, {"ctl.cc.connect.status", "none"}},
        {[&]() -> Awaitable<void> { co_await client->cancelConnectAccount(); }, {"ctl.cc.connect.cancel", "none"}},
        {[&]() -> Awaitable<void> { co_await client->configEffective("platform", false); },
            {"config.get", R"({"subject":"platform"})"}},
        {[&]() -> Awaitable<void> { co_await client->configEffective("platform", true); },
            {"config.effective", R"({"subject":"platform"})"}},
        {[&]() -> Awaitable<void> { co_await client->configValidate("s.a", json("null")); },
            {"config.validate", R"({"patch":null,"subject":"s.a"})"}},
        {[&]() -> Awaitable<void> { co_await client->configPatch("s.a", json(R"({"k": 1})")); },
            {"config.patch", R"({"patch":{"k":1},"subject":"s.a"})"}},
    };
    // Comparing the count before and after shows that a call sends exactly one request. A check of
    // the last entry alone would miss an extra request sent ahead of it.
    for (const auto& c : cases) {
        const std::size_t before = agent.requests().size();
        loop.runToCompletion(c.call());
        const auto requests = agent.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.sent.method;
        EXPECT_EQ(requests.back(), c.sent);
    }
    loop.runToCompletion(client->close());
}

TEST_F(StandIn, WithoutAConnectionNothingIsSent)
{
    // The root ends in a slash on purpose. The client joins the paths as plain text, giving
    // "//run/bus.sock", and the connection below still works because the system treats repeated
    // slashes as one.
    auto client = PlatformClient::make(root.path().string() + "/", PlatformClient::appLogger(), &loop);
    EXPECT_EQ(client->socketPath(), root.path().string() + "//run/bus.sock");
    // Used both before the first connection and after the close, since the two states must look
    // alike: a request throws ClientError "notConnected", and notifications() yields no value
    // instead of throwing.
    auto expectNotConnected = [&] {
        try {
            loop.runToCompletion(client->configPatch("platform", json("{}")));
            ADD_FAILURE() << "sent without a connection";
        } catch (const PlatformClient::ClientError& error) {
            EXPECT_EQ(std::string(error.what()), "notConnected");
        }
        EXPECT_FALSE(loop.runToCompletion(client->notifications()).has_value());
    };
    expectNotConnected();
    loop.runToCompletion(client->close()); // before any connect(): nothing to do, no failure

    // The value is the snapshot decoded from the agent's default ctl.status answer, which has both
    // a version and a list of services.
    EXPECT_TRUE(loop.runToCompletion(client->connect()).has_value());
    EXPECT_TRUE(loop.runToCompletion(client->notifications()).has_value());
    loop.runToCompletion(client->close());
    // Closing a second time has to be harmless too.
    loop.runToCompletion(client->close());
    expectNotConnected();
    // The one request is the status asked for by connect(). Neither config.patch attempted without
    // a connection got as far as the agent.
    EXPECT_EQ(agent.requests(), (std::vector<StandInAgent::Request>{{"ctl.status", "none"}}));
}

TEST_F(StandIn, AStatusWithoutServicesGivesNoSnapshotAndKeepsTheConnection)
{
    // Valid JSON, but without "services" it does not decode as a snapshot.
    agent.answer("ctl.status", R"({"platformVersion": "1.1.0"})");
    auto client = PlatformClient::make(root.path().string(), PlatformClient::appLogger(), &loop);
    EXPECT_FALSE(loop.runToCompletion(client->connect()).has_value());
    // This request shows that the connection outlived the missing snapshot. The "{}" is the
    // agent's reply for a method with no answer set.
    EXPECT_EQ(text(loop.runToCompletion(client->configEffective("platform", false))), "{}");
    loop.runToCompletion(client->close());
}

TEST_F(StandIn, TheDisconnectHandlerRunsForADropOnly)
{
    auto client = connectedClient();
    // The counter is shared with the handlers, so it stays valid for as long as one of them is
    // held.
    auto drops = std::make_shared<std::atomic<int>>(0);
    loop.runToCompletion(client->onDisconnect([drops] { ++*drops; }));
    loop.runToCompletion(client->close());
    // Waits until the server has seen the client leave, so the deliberate close is over before the
    // second connection begins.
    ASSERT_TRUE(eventually([&] { return agent.disconnects() == 1; }));

    loop.runToCompletion(client->connect());
    // Counts into the same counter as before. A call caused by the earlier close would therefore
    // show up in the final total, which must be exactly 1.
    loop.runToCompletion(client->onDisconnect([drops] { ++*drops; }));
    // Here the server ends the connection, which the client sees as a drop.
    agent.stop();
    EXPECT_TRUE(eventually([&] { return *drops == 1; }));
    EXPECT_EQ(*drops, 1);
    loop.runToCompletion(client->close());
}

// Sends pushes the model must ignore, then two it must take, and checks through observers that
// only the latter had an effect.
TEST_F(StandIn, PushesThatDoNotDecodeChangeNothing)
{
    agent.answer("ctl.status", R"({"platformVersion": "1.1.0", "services": [{"id": "s.a", "state": "running"}],
        "trayValues": {"s.a": {"t": 1}}, "platformConfigSchema": {"type": "object"}})");
    auto model = PlatformStateModel::make(ui, &loop);
    onUIThread(ui, [&] { model->start(root.path().string()); });
    // One tray entry means the first snapshot has been applied. Subscribing only after that keeps
    // its notifications out of the counts below.
    ASSERT_TRUE(eventually([&] { return onUIThread(ui, [&] { return model->trayValues()->size() == 1; }); }));
    Calls versionCalls, serviceCalls, trayCalls, schemaCalls, connectionCalls;
    // The handles leave the strand in the returned vector and live until they are cleared on it at
    // the end. Dropping them earlier would end the observation and leave the counters at zero.
    auto subscriptions = onUIThread(ui, [&] {
        std::vector<Subscription> all;
        all.push_back(model->platformVersion().observe(versionCalls.observer()));
        all.push_back(model->services().observe(serviceCalls.observer()));
        all.push_back(model->trayValues().observe(trayCalls.observer()));
        all.push_back(model->platformConfigSchema().observe(schemaCalls.observer()));
        all.push_back(model->connection().observe(connectionCalls.observer()));
        return all;
    });

    // The rows cover missing params, null, a state without services, tray values that are not an
    // object, a service id that is not a string, and methods that are not state or tray pushes.
    // The last row has a well-formed tray body that would empty s.a, so only its method name keeps
    // it from being applied.
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"ui.stateChanged", std::nullopt}, {"ui.stateChanged", R"({"platformVersion": "9"})"},
             {"ui.stateChanged", "null"}, {"ui.trayChanged", std::nullopt}, {"ui.trayChanged", "null"},
             {"ui.trayChanged", R"({"serviceId": "s.a", "values": 5})"},
             {"ui.trayChanged", R"({"serviceId": 7, "values": {}})"}, {"ctl.log", R"("una línea")"},
             {"ui.otra", R"({"serviceId": "s.a", "values": {}})"}}) {
        ASSERT_TRUE(agent.push(method, params)) << method;
    }
    // A state push without a schema keeps the schema; the tray push that follows marks the end.
    ASSERT_TRUE(agent.push("ui.stateChanged", R"({"platformVersion": "1.1.0", "services": [],
        "trayValues": {"s.a": {"t": 1}}})"));
    // Only this push can bring the tray map to two entries, because the state push before it
    // carries s.a alone.
    ASSERT_TRUE(agent.push("ui.trayChanged", R"({"serviceId": "s.b", "values": {"u": 2}})"));
    ASSERT_TRUE(eventually([&] { return onUIThread(ui, [&] { return model->trayValues()->size() == 2; }); }));
    onUIThread(ui, [&] {
        // The version is the same "1.1.0", so nobody is told. The services go from one row to
        // none: one call. The state push repeats the tray values already held, so the single tray
        // call comes from s.b.
        EXPECT_EQ(*versionCalls, 0);
        EXPECT_EQ(*serviceCalls, 1);
        EXPECT_EQ(*trayCalls, 1);
        EXPECT_EQ(*schemaCalls, 0);
        EXPECT_EQ(*connectionCalls, 0);
        EXPECT_TRUE(model->platformConfigSchema()->has_value());
        EXPECT_EQ(model->connection().get(), Connection::connected);
        // The observers are released before stop(), on the strand the model runs on, so the
        // shutdown has nobody left to tell.
        subscriptions.clear();
        model->stop();
    });
}

// Follows the connection loop through a repeated start, a stop, a restart and the release of the
// model, using the agent's hellos and disconnects as outside evidence.
TEST_F(StandIn, TheLoopStartsOnceAndEndsWithItsModel)
{
    auto model = PlatformStateModel::make(ui, &loop);
    onUIThread(ui, [&] {
        model->start(root.path().string());
        model->start(root.path().string());
    });
    ASSERT_TRUE(eventually([&] { return onUIThread(ui, [&] { return model->connection().get() == Connection::connected; }); }));
    // start() was called twice in a row, yet the agent saw one hello: the second call opened no
    // connection of its own.
    EXPECT_EQ(agent.hellos().size(), 1U);

    // stop(): no client, the connection closed; a new start() connects afresh.
    onUIThread(ui, [&] { model->stop(); });
    EXPECT_EQ(onUIThread(ui, [&] { return model->client(); }), nullptr);
    ASSERT_TRUE(eventually([&] { return agent.disconnects() == 1; }));
    onUIThread(ui, [&] { model->start(root.path().string()); });
    // The second hello proves a new connection on the agent's side; the wait after it covers the
    // model, which reports the connection in its own time.
    ASSERT_TRUE(eventually([&] { return agent.hellos().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return onUIThread(ui, [&] { return model->connection().get() == Connection::connected; }); }));

    // The loop holds the model weakly: releasing the model ends the loop and closes its client.
    std::weak_ptr<PlatformStateModel> weak = model;
    // The last strong reference is dropped on the UI strand, so the model is also destroyed there.
    // It expires at once, while closing the client takes a while longer, which is why the
    // disconnect is waited for.
    onUIThread(ui, [&] { model.reset(); });
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(eventually([&] { return agent.disconnects() == 2; }));
}

TEST_F(StandIn, TheFormAbsorbsTheAgentsRefusals)
{
    auto client = connectedClient();
    // Code -32007 marks fields from "violations": "$.level" becomes the key "level", a missing
    // message becomes "inválido", entries without a text path are skipped, and the last message
    // for a path wins. Code -32001 uses the single "path" with the error's own message, and "$"
    // gives the empty key. Each ignores the other's member. Other codes mark no field and show
    // their message as the status.
    const struct {
        std::int64_t code;
        const char* message;
        const char* data;
        std::map<std::string, std::string> fieldErrors;
        const char* status;
    } cases[] = {
        {-32007, "config inválida", R"({"violations": [{"path": "$.health.intervalSeconds", "rule": "maximum", "message": "demasiado"}]})",
            {{"health.intervalSeconds", "demasiado"}}, "la plataforma rechazó el cambio — revisa los campos marcados"},
        {-32007, "config inválida", R"({"violations": [{"path": "$.level", "rule": "maximum"}, {"path": "$.updates.owner"},
            {"rule": "sin camino"}, {"path": 3, "message": "no"}, {"path": "$.level", "message": "el último"}]})",
            {{"level", "el último"}, {"updates.owner", "inválido"}}, "la plataforma rechazó el cambio — revisa los campos marcados"},
        {-32007, "config inválida", R"({"violations": [], "path": "$.level"})", {},
            "la plataforma rechazó el cambio — revisa los campos marcados"},
        {-32001, "x-risk: el origen 'ui' no puede tocar '$.updates.owner' (riesgo dangerous)", R"({"path": "$.updates.owner"})",
            {{"updates.owner", "x-risk: el origen 'ui' no puede tocar '$.updates.owner' (riesgo dangerous)"}},
            "cambio denegado por política de riesgo"},
        {-32001, "denegado", R"({"violations": 5, "path": "$"})", {{"", "denegado"}}, "cambio denegado por política de riesgo"},
        {-32602, "sujeto de config desconocido: nadie", nullptr, {}, "sujeto de config desconocido: nadie"},
        {-32603, "config en disco corrupta: x", R"({"path": 1})", {}, "config en disco corrupta: x"},
    };
    for (const auto& c : cases) {
        // The pointer is tested first because building a std::string from null is undefined. A
        // null row sends an error without data.
        agent.refuse("config.patch", c.code, c.message, c.data ? std::optional<std::string>(c.data) : std::nullopt);
        // A new form for each row, so no errors or edits carry over from the previous one.
        auto form = loadedForm(client);
        edit(form, "level", 11);
        // A refusal comes back as false, not as an exception. What went wrong is left in the
        // form's field errors and status.
        EXPECT_FALSE(loop.runToCompletion(form->apply(client))) << c.message;
        onUIThread(ui, [&] {
            EXPECT_EQ(form->fieldErrors().get(), c.fieldErrors) << c.message;
            EXPECT_EQ(form->statusMessage().get(), std::optional<std::string>(c.status)) << c.message;
            EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::ready());
            EXPECT_EQ(text(form->changes().at("level")), "11"); // the edit stays
            form->revert();
            EXPECT_TRUE(form->fieldErrors()->empty());
            EXPECT_FALSE(form->statusMessage()->has_value());
            EXPECT_FALSE(form->hasChanges());
        });
    }
    loop.runToCompletion(client->close());
}

TEST_F(StandIn, TheStatusLineOfAnAppliedPatch)
{
    auto client = connectedClient();
    // Only the boolean true announces a restart; the text "true" does not. The epoch is cut to a
    // whole number, so 7.9 shows as 7; anything that is not a number shows as 0; and values beyond
    // 64 bits stop at the limits, so 1e30 shows as 9223372036854775807.
    const struct {
        const char* result;
        const char* status;
    } cases[] = {
        {R"({"epoch": 7, "restartRequired": true})", "Aplicado (epoch 7) — el servicio se reinicia para tomarlo"},
        {R"({"epoch": 7, "restartRequired": false})", "Aplicado (epoch 7)"},
        {R"({"epoch": 7, "restartRequired": "true"})", "Aplicado (epoch 7)"},
        {R"({"epoch": 7.9})", "Aplicado (epoch 7)"},
        {R"({"epoch": "7"})", "Aplicado (epoch 0)"},
        {"{}", "Aplicado (epoch 0)"},
        {"[]", "Aplicado (epoch 0)"},
        {R"({"epoch": 1e30})", "Aplicado (epoch 9223372036854775807)"},
        {R"({"epoch": -1e30})", "Aplicado (epoch -9223372036854775808)"},
    };
    for (const auto& c : cases) {
        agent.answer("config.patch", c.result);
        auto form = loadedForm(client);
        edit(form, "updates.owner", "mdm");
        // The schema marks updates.owner as dangerous, and one such pending edit sets the risk of
        // the whole form.
        onUIThread(ui, [&] { EXPECT_EQ(form->pendingRisk(), RiskLevel::dangerous); });
        EXPECT_TRUE(loop.runToCompletion(form->apply(client))) << c.result;
        onUIThread(ui, [&] {
            EXPECT_EQ(form->statusMessage().get(), std::optional<std::string>(c.status)) << c.result;
            // After success the values sent become the new baseline, so no change is pending and
            // the risk falls back to safe.
            EXPECT_FALSE(form->hasChanges());
            EXPECT_EQ(form->pendingRisk(), RiskLevel::safe);
            EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::ready());
        });
    }
    // The dotted key "updates.owner" is sent as nested objects, holding only the edited field.
    // That the patch is the last request also shows that applying does not load the config again.
    EXPECT_EQ(agent.requests().back(),
        (StandInAgent::Request{"config.patch", R"({"patch":{"updates":{"owner":"mdm"}},"subject":"platform"})"}));
    loop.runToCompletion(client->close());
}

TEST_F(StandIn, LoadingTakesDefaultsAndSaysWhyItFailed)
{
    auto client = connectedClient();
    // "health" is a number where the schema has an object, so the interval inside it takes its
    // default, 10. The level comes from the config, and the owner, which is absent, takes its
    // default.
    agent.answer("config.get", R"({"level": 3, "health": 5})");
    auto form = loadedForm(client);
    onUIThread(ui, [&] {
        EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::ready());
        EXPECT_EQ(text(JSONValue(JSONValue::Object(form->values()->begin(), form->values()->end()))),
            R"({"health.intervalSeconds":10,"level":3,"updates.owner":"platform"})");
        EXPECT_FALSE(form->hasChanges());
        form->setValue("level", 3.0); // equal as JSON numbers
        EXPECT_FALSE(form->hasChanges());
    });
    // A config that is not an object counts as one without values. "level" has no default, so it
    // becomes null, and setting it back to null below cancels the edit.
    agent.answer("config.get", "[1]");
    loop.runToCompletion(form->load(client));
    onUIThread(ui, [&] {
        EXPECT_EQ(text(form->values()->at("level")), "null");
        form->setValue("level", 4);
        EXPECT_TRUE(form->hasChanges());
        form->setValue("level", nullptr);
        EXPECT_FALSE(form->hasChanges());
    });

    // A failed load keeps what was loaded and says why.
    edit(form, "level", 5);
    agent.refuse("config.get", -32602, "sujeto de config desconocido: platform");
    loop.runToCompletion(form->load(client));
    onUIThread(ui, [&] {
        EXPECT_EQ(form->phase().get(),
            PanelFormModel::Phase::failed("no se pudo cargar la config: sujeto de config desconocido: platform"));
        EXPECT_EQ(text(form->values()->at("level")), "5");
    });
    // Without a client the load fails with its own message, and the edit of level to 5 is still
    // pending afterwards.
    loop.runToCompletion(form->load(nullptr));
    onUIThread(ui, [&] { EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::failed("sin conexión con la plataforma")); });

    // Without a schema: no fields, an empty load, nothing to apply.
    agent.answer("config.get", "{}");
    auto bare = PanelFormModel::make(ui, "s.a", std::nullopt);
    loop.runToCompletion(bare->load(client));
    onUIThread(ui, [&] {
        EXPECT_TRUE(bare->fields()->empty());
        EXPECT_EQ(bare->phase().get(), PanelFormModel::Phase::ready());
    });
    // Neither apply sends anything, for different reasons: the form without a schema has no
    // changes, and the other has an edit but no client.
    const std::size_t sent = agent.requests().size();
    EXPECT_FALSE(loop.runToCompletion(bare->apply(client)));
    EXPECT_FALSE(loop.runToCompletion(form->apply(nullptr)));
    EXPECT_EQ(agent.requests().size(), sent);

    // A client that has closed: the platform client's own error.
    loop.runToCompletion(client->close());
    // The pending level 5 matters here. It gives apply something to send, so the call reaches the
    // closed client and the status carries that client's error.
    EXPECT_FALSE(loop.runToCompletion(form->apply(client)));
    onUIThread(ui, [&] { EXPECT_EQ(form->statusMessage().get(), std::optional<std::string>("error aplicando: notConnected")); });
}

TEST_F(StandIn, AnEditMadeWhileThePatchIsOutGoesWithTheNext)
{
    auto client = connectedClient();
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds the answer back until the test allows it. The wait is a suspended sleep, so the loop
    // stays free to run the form's strand meanwhile.
    agent.answer("config.patch", [release](std::optional<JSONValue>) -> Awaitable<JSONValue> {
        while (!release->load())
            co_await sleepFor(5ms);
        co_return json(R"({"epoch": 2})");
    });
    auto form = loadedForm(client);
    edit(form, "level", 1);
    edit(form, "health.intervalSeconds", 20);
    // runToCompletion blocks its caller, so it runs on another thread while this one edits the
    // form.
    auto applied = std::async(std::launch::async, [&] { return loop.runToCompletion(form->apply(client)); });
    // Once the agent has recorded the patch, its content is fixed at level 1 and interval 20.
    // Edits made before this point could still have gone into it.
    ASSERT_TRUE(eventually([&] { return agent.requests().back().method == "config.patch"; }));
    onUIThread(ui, [&] {
        EXPECT_EQ(form->phase().get(), PanelFormModel::Phase::applying());
        form->setValue("level", 2);                           // edited again
        form->setValue("health.intervalSeconds", JSONValue(10)); // discarded by hand
    });
    release->store(true);
    EXPECT_TRUE(applied.get());
    onUIThread(ui, [&] {
        EXPECT_EQ(form->statusMessage().get(), std::optional<std::string>("Aplicado (epoch 2)"));
        // Changes are measured against what was just applied, 1 and 20. Level 2 therefore differs,
        // and so does the interval of 10: although it is the value first loaded, the agent now has
        // 20, and dropping the edit would leave the form and the agent apart.
        const auto changes = form->changes();
        EXPECT_EQ(changes.size(), 2U);
        EXPECT_EQ(text(changes.at("level")), "2");
        EXPECT_EQ(text(changes.at("health.intervalSeconds")), "10");
    });
    // The flag is still set, so this patch is answered without waiting.
    EXPECT_TRUE(loop.runToCompletion(form->apply(client)));
    EXPECT_EQ(agent.requests().back().params,
        R"({"patch":{"health":{"intervalSeconds":10},"level":2},"subject":"platform"})");
    loop.runToCompletion(client->close());
}
