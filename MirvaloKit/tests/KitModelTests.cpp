// Observation of the kit's fields, the aggregate of the state model, what its snapshot and push
// operations change and whom they tell, and the panel target's coded form. The model runs on a
// test strand; nothing here touches a bus.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MirvaloKit/Observed.h"
#include "MirvaloKit/PanelFormModel.h"
#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloKit/tests/KitLiveSupport.h"

using namespace mirvalo;
using namespace mirvalo::kittest;

TEST(KitObservation, EqualValuesTellNobodyAndAReleasedHandleIsNeverCalled)
{
    Observed<std::vector<int>> field({1});
    std::vector<std::string> calls;
    Subscription first = field.observe([&] { calls.push_back("first"); });
    Subscription second;
    second = field.observe([&] {
        calls.push_back("second");
        first.reset(); // an observer that closes another window
    });

    EXPECT_FALSE(field.set({1}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(field.set({2}));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    field.modify([](std::vector<int>&) {}); // in place: told even without a change
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));

    // Released from inside a notification: the later observer is skipped at once.
    Observed<int> other(0);
    Subscription late;
    Subscription early = other.observe([&] { late.reset(); });
    late = other.observe([&] { calls.push_back("late"); });
    other.set(1);
    EXPECT_EQ(calls.back(), "second");

    // A handle that outlives its field is released quietly.
    Subscription survivor;
    {
        Observed<int> shortLived(0);
        survivor = shortLived.observe([] {});
    }
    survivor.reset();
}

TEST(KitStateModel, AggregateOfConnectionAndRows)
{
    auto rows = [](std::vector<ServiceState> states) {
        std::vector<ServiceStatus> all;
        for (ServiceState state : states) all.push_back(ServiceStatus{.id = "s", .state = state});
        return all;
    };
    using Aggregate = PlatformStateModel::AggregateState;
    const struct {
        Connection connection;
        std::vector<ServiceState> states;
        Aggregate expected;
    } cases[] = {
        {Connection::connected, {}, Aggregate::normal},
        {Connection::connected, {ServiceState::running, ServiceState::quarantined}, Aggregate::normal},
        {Connection::connected, {ServiceState::stopped, ServiceState::starting}, Aggregate::normal},
        {Connection::connected, {ServiceState::running, ServiceState::degraded}, Aggregate::attention},
        {Connection::connected, {ServiceState::blocked}, Aggregate::attention},
        {Connection::connected, {ServiceState::failed}, Aggregate::attention},
        {Connection::connecting, {ServiceState::failed}, Aggregate::disconnected},
        {Connection::disconnected, {}, Aggregate::disconnected},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlatformStateModel::aggregate(c.connection, rows(c.states)), c.expected);
}

TEST(KitStateModel, SnapshotsAndPushesTellOnlyWhatChanged)
{
    EventLoop loop(1);
    loop.start();
    const Executor ui = makeStrand(loop.executor());
    auto model = PlatformStateModel::make(ui, &loop);
    onUIThread(ui, [&] {
        Calls version, services, tray, schema;
        std::vector<Subscription> all;
        all.push_back(model->platformVersion().observe(version.observer()));
        all.push_back(model->services().observe(services.observer()));
        all.push_back(model->trayValues().observe(tray.observer()));
        all.push_back(model->platformConfigSchema().observe(schema.observer()));

        model->applyStateChanged(json(R"({"platformVersion": "1.1.0", "services": [{"id": "s.a", "state": "running"}],
            "trayValues": {"s.a": {"t": 1}, "s.b": 5}, "platformConfigSchema": {"type": "object"}})"));
        EXPECT_EQ(*version + *services + *tray + *schema, 4);
        EXPECT_TRUE(model->trayValues()->at("s.b").empty()); // stays, with no values

        // Without a schema: the schema stays; the tray values go as a whole.
        model->applyStateChanged(json(R"({"platformVersion": "1.1.0", "services": [{"id": "s.a", "state": "running"}]})"));
        EXPECT_EQ(*tray, 2);
        EXPECT_TRUE(model->trayValues()->empty());
        EXPECT_TRUE(model->platformConfigSchema()->has_value());
        EXPECT_EQ(*version + *services + *schema, 3);

        // A tray push for a service in no row adds it, and the same push again tells again.
        for (int i = 0; i < 2; ++i) model->applyTrayChanged(json(R"({"serviceId": "s.z", "values": {"u": 2}})"));
        EXPECT_EQ(*tray, 4);
        EXPECT_EQ(text(JSONValue(model->trayValues()->at("s.z"))), R"({"u":2})");
        model->applyTrayChanged(json(R"({"serviceId": "s.z", "values": {}})")); // replaces the whole map
        EXPECT_TRUE(model->trayValues()->at("s.z").empty());

        model->setConnection(Connection::connected);
        EXPECT_EQ(model->aggregate(), PlatformStateModel::AggregateState::normal);
    });
    EXPECT_EQ(model->client(), nullptr);
}

TEST(KitPanelTarget, CodedFormHasBothStrings)
{
    const PanelTarget target{"platform", "settings"};
    EXPECT_EQ(text(target.toJSON()), R"({"panel":"settings","serviceId":"platform"})");
    EXPECT_EQ(PanelTarget::fromJSON(target.toJSON()), target);
    for (const char* coded : {R"({"serviceId": "platform"})", R"({"serviceId": "platform", "panel": 3})",
             R"({"panel": "settings"})", "[]", "null"}) {
        EXPECT_FALSE(PanelTarget::fromJSON(json(coded))) << coded;
    }
    EXPECT_NE(std::hash<PanelTarget>{}(target), std::hash<PanelTarget>{}(PanelTarget{"settings", "platform"}));
}
