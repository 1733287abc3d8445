// The agent's configuration and control methods and its UI pushes, seen from bus clients of a real agent in
// development mode on a temporary root, with the test service as its one service.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::Client;
using testsupport::eventually;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

constexpr const char* serviceId = "net.example.svc";

JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

// Values are compared as encoded text, so the expected literals in the test are written without
// spaces and with their members in sorted order.
std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Runs one agent process per test. The constructor lays out the bundle, starts the agent and waits
// for its ready line; the test then talks to it through clients on the bus socket and reads the
// files the service leaves in its bin folder. Those files are written by another process, so a
// test waits with eventually() before relying on one that may still be on its way.
class AgentOnTheBus : public ::testing::Test {
protected:
    AgentOnTheBus()
    {
        // 60 output lines at every start; the script holds until the test lays down "go".
        JSONValue::Array lines;
        // 60 lines are more than the 50 that "ctl.logs" gives by default, so the default, a
        // smaller count and a count clamped to what exists give different sizes.
        for (int i = 0; i < 60; ++i)
            lines.emplace_back("l" + std::to_string(i));
        // Of these twelve steps the first waits and the six "tray.update" steps are notifications,
        // which get no reply; that leaves the five answers the test waits for. A step added here
        // shifts the indexes into those answers.
        JSONValue::Object behaviour{{"stdout", JSONValue(std::move(lines))}, {"requests", json(R"([{"waitFor": "go"},
                {"method": "config.get"},
                {"method": "config.patch", "params": {"subject": "platform", "patch": {"updates": {"channel": "beta"}}}},
                {"method": "config.patch", "params": {"subject": 5, "patch": {"own": 1}}},
                {"method": "ctl.status"},
                {"method": "tray.update", "params": {"values": {"a": 1}}, "notify": true},
                {"method": "tray.update", "params": {"values": {"b": 2}}, "notify": true},
                {"method": "tray.update", "params": {"values": {}}, "notify": true},
                {"method": "tray.update", "params": {"values": 5}, "notify": true},
                {"method": "tray.update", "params": {"values": {"o": {"x": 1}}}, "notify": true},
                {"method": "tray.update", "params": {"values": {"o": {"y": 2}}}, "notify": true},
                {"method": "config.get"}])")}};
        const std::filesystem::path bundle = root / "services/net.example.svc.mirvaloservice";
        testsupport::writeFile(bundle / "manifest.json",
            R"({"id": "net.example.svc", "version": "1.0.0",
            "displayName": "Servicio", "executables": {"linux-x86_64": "bin/service"}})");
        // Goes before the copy: copy_file makes no folders, so it relies on "bin" being there once
        // behaviour.json has been written into it.
        setBehaviour(JSONValue(std::move(behaviour)));
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");

        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // An EXPECT because gtest's ASSERT macros return from the function and so cannot be used
        // in a constructor. If the agent did not come up, the test body still runs and fails
        // further on; the agent's output printed here tells why.
        EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    // Checks the agent's stop in each test: SIGTERM must end it with exit code 0. The clients are
    // locals of the test body, so they have closed through the loop before it is stopped here.
    ~AgentOnTheBus() override
    {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        loop.stop();
    }

    std::filesystem::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }

    // Keeps what it writes in behaviour_, so that a later change can start from the current
    // behaviour.
    void setBehaviour(JSONValue behaviour)
    {
        behaviour_ = std::move(behaviour);
        testsupport::writeFile(serviceFolder() / "behaviour.json", text(behaviour_));
    }

    // Changes how the service takes "config.changed" from now on.
    void answerConfigChangedWith(JSONValue mode)
    {
        // Changes a copy of the current behaviour and replaces one member, so the output lines and
        // the script stay as the constructor set them. A further call overwrites the previous
        // mode.
        JSONValue changed = behaviour_;
        (*changed.objectValue())["configChanged"] = std::move(mode);
        setBehaviour(std::move(changed));
    }

    // The pids the service has logged, one per start, oldest first. A line counts once its newline
    // is there: "12\n34" gives just "12", so a pid still being written is not returned cut short.
    std::vector<std::string> starts() const
    {
        std::vector<std::string> pids;
        std::string all = readIfPresent(serviceFolder() / "starts.log");
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            pids.push_back(all.substr(at, end - at));
        return pids;
    }

    // Splits the log as starts() does, then decodes and encodes each line again, so that the
    // spacing and member order the service wrote do not matter to a comparison.
    std::vector<std::string> configChanges() const
    {
        std::vector<std::string> lines;
        std::string all = readIfPresent(serviceFolder() / "config-changed.log");
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text(json(all.substr(at, end - at))));
        return lines;
    }

    std::filesystem::path socket() const { return root / "run/bus.sock"; }

    // Must stay above root, which is built from it: members are initialised in the order they are
    // declared.
    TemporaryFolder home;
    std::filesystem::path root = home / "root";
    EventLoop loop{2};
    std::unique_ptr<testsupport::RunningProgram> agent;
    JSONValue behaviour_;
};

} // namespace

// One long sequence on a single agent, where later steps build on earlier ones. Each patch of the
// service's subject raises its epoch: 1 by the service's own script, 2 to 6 in the loop over the
// modes, then 7 and 8. A patch added or moved changes the numbers expected after it.
TEST_F(AgentOnTheBus, ConfigurationControlAndPushesFollowTheCallersBinding)
{
    ASSERT_TRUE(
        eventually([&] { return readIfPresent(serviceFolder() / "hello.json").find("true") != std::string::npos; }));
    // In development a "mirvaloctl-" claim stays a local program; the unknown id binds nothing.
    Client local(loop, socket(), "mirvaloctl-t");
    // ui has both a local id and "ui-push". local lacks the capability and stranger lacks the
    // binding, so between them they show that a client needs both to get UI pushes.
    Client ui(loop, socket(), "mirvaloctl-ui", {"ui-push"});
    Client stranger(loop, socket(), "net.example.otro", {"ui-push"});

    // Configuration: the subject defaults to the caller's own id, under both names.
    for (const char* method : {"config.get", "platform.config.get"}) {
        // No subject is given, so the caller's id in the message proves that it was used as the
        // default.
        const Answer answer = local.call(method);
        EXPECT_EQ(answer.code, -32602) << method;
        EXPECT_EQ(answer.message, "sujeto de config desconocido: mirvaloctl-t") << method;
    }
    // A local program may patch "platform"; the service sends the same patch later and is refused.
    EXPECT_EQ(text(local.result(
                  "config.patch", json(R"({"subject": "platform", "patch": {"updates": {"channel": "beta"}}})"))),
        R"({"diff":{"updates":{"channel":"beta"}},"epoch":1,"restartRequired":false})");
    // An empty patch counts as given: the second row gets past "falta patch" and fails on its
    // subject.
    for (const auto& [params, message] : {std::pair{R"({"subject": "platform"})", "falta patch"},
             std::pair{R"({"patch": {}, "subject": "nadie"})", "sujeto de config desconocido: nadie"}}) {
        EXPECT_EQ(local.call("config.patch", json(params)).message, message) << params;
    }
    // A null patch must bring a result and not an error; what the result says is not checked.
    EXPECT_EQ(
        local.call("config.validate", json(R"({"subject": "platform", "patch": null})")).result.has_value(), true);

    // Control: only a bound local program; the unknown id is answered before its params are read.
    for (const char* method : {"ctl.status", "ctl.list", "ctl.start", "ctl.stop", "ctl.logs"}) {
        const Answer refused = stranger.call(method);
        EXPECT_EQ(refused.code, -32001) << method;
        EXPECT_EQ(
            refused.message, std::string("solo una interfaz local (mirvaloctl o la app) puede invocar ") + method);
    }
    // An id that is not a string is treated as a missing one.
    EXPECT_EQ(local.call("ctl.start", json(R"({"id": 7})")).message, "falta id");
    // An unknown id is answered with ok, here and for "ctl.stop", so that reply is no proof that
    // the service exists.
    EXPECT_EQ(text(local.result("ctl.start", json(R"({"id": "nadie"})"))), R"({"ok":true})");
    EXPECT_EQ(text(local.result("ctl.stop", json(R"({"id": "nadie"})"))), R"({"ok":true})");

    // "lines": clamped before any conversion.
    const struct {
        const char* lines;
        std::size_t count;
    } counts[] = {{"null", 50}, {"3", 3}, {"2.9", 2}, {"\"3\"", 50}, {"-1", 0}, {"1e300", 60}, {"-1e300", 0}, {"0", 0}};
    // 2.9 is cut to 2, while null and the string "3" are no numbers and take the default of 50.
    // Converting 1e300 straight to an integer would be undefined behaviour in C++, hence the clamp
    // first; it ends at the 60 lines there are.
    for (const auto& c : counts) {
        const JSONValue lines
            = local.result("ctl.logs", json(std::string(R"({"id": "net.example.svc", "lines": )") + c.lines + "}"));
        ASSERT_TRUE(lines.arrayValue()) << c.lines;
        EXPECT_EQ(lines.arrayValue()->size(), c.count) << c.lines;
        // back() on an empty array is undefined, so the rows that expect 0 skip it. For the others
        // the last line must be l59, which shows that the count is taken from the end of the log.
        if (c.count) {
            EXPECT_EQ(text(lines.arrayValue()->back()), R"("[stdout] l59")") << c.lines;
        }
    }
    // Makes local a follower, which the wait for "ctl.log" after the restart depends on. With 0
    // lines the reply holds no old output.
    EXPECT_EQ(text(local.result("ctl.logs", json(R"({"id": "net.example.svc", "lines": 0, "follow": true})"))), "[]");
    // Only the boolean true follows.
    Client notFollowing(loop, socket(), "mirvaloctl-nf");
    EXPECT_EQ(text(notFollowing.result("ctl.logs", json(R"({"id": "net.example.svc", "lines": 0, "follow": 1})"))),
        "[]");

    // The service's own calls, once it may go on.
    testsupport::writeFile(serviceFolder() / "go", "");
    // The brackets turn the file into an array with one element per run of the script, and an
    // empty text into [] where decoding it bare would fail.
    auto answered = [&] { return json("[" + readIfPresent(serviceFolder() / "answers.json") + "]"); };
    ASSERT_TRUE(eventually([&] {
        const JSONValue all = answered();
        return all.arrayValue()->size() == 1 && all.arrayValue()->front().arrayValue()->size() == 5;
    })) << readIfPresent(serviceFolder() / "answers.json")
        << agent->errors();
    // Has to be a copy: the array belongs to the temporary that answered() returns, which is gone
    // at the end of this statement.
    const JSONValue answers = answered().arrayValue()->back();
    const JSONValue::Array& a = *answers.arrayValue();
    EXPECT_EQ(text(a[0]), R"({"result":{}})");
    EXPECT_EQ(text(*a[1].find("error")->find("code")), "-32001") << text(a[1]);
    // The subject 5 is no string, so the caller's own id is used. The epoch is 1 although
    // "platform" has been patched before: each of the two subjects has its own count.
    EXPECT_EQ(text(a[2]), R"({"result":{"diff":{"own":1},"epoch":1,"restartRequired":false}})");
    EXPECT_EQ(text(a[3]),
        R"({"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la app) puede invocar ctl.status"}})");
    // The same call as a[0], now after the service's own patch.
    EXPECT_EQ(text(a[4]), R"({"result":{"own":1}})");
    // Only the service's own change was announced to it.
    EXPECT_EQ(configChanges(), std::vector<std::string>{R"({"diff":{"own":1},"epoch":1})"});

    // Tray values reach the local UI client only, merged member by member (an object member is replaced
    // whole); an empty or non-object "values" changes nothing. "ctl.status" shows the same.
    const std::string lastTray
        = R"({"method":"ui.trayChanged","params":{"serviceId":"net.example.svc","values":{"a":1,"b":2,"o":{"y":2}}}})";
    // Pushes are kept in the order they arrive, so once the last one is here the complete list can
    // be compared without further waiting.
    ASSERT_TRUE(eventually([&] { return contains(ui.received(), lastTray); }));
    // ui gets state changes as well, which would otherwise mix with the tray pushes.
    std::vector<std::string> trayPushes;
    for (const std::string& item : ui.received())
        if (item.starts_with(R"({"method":"ui.trayChanged")")) trayPushes.push_back(item);
    EXPECT_EQ(trayPushes,
        (std::vector<std::string>{
            R"({"method":"ui.trayChanged","params":{"serviceId":"net.example.svc","values":{"a":1}}})",
            R"({"method":"ui.trayChanged","params":{"serviceId":"net.example.svc","values":{"a":1,"b":2}}})",
            R"({"method":"ui.trayChanged","params":{"serviceId":"net.example.svc","values":{"a":1,"b":2,"o":{"x":1}}}})",
            lastTray}));
    EXPECT_EQ(text(*local.result("ctl.status").find("trayValues")), R"({"net.example.svc":{"a":1,"b":2,"o":{"y":2}}})");

    // A patch of the service's subject, by each answer to "config.changed".
    const struct {
        const char* mode;
        bool restarted;
    } modes[] = {{R"({"restartRequired": "yes"})", false}, {R"("error")", false}, {"{}", false}, {R"("silent")", false},
        {R"({"restartRequired": true})", true}};
    // Left in place, the file would let the new process run its script again. Its patch would
    // raise the epoch even with nothing to change, and the numbers expected below would be off.
    std::filesystem::remove(serviceFolder() / "go"); // a restarted service keeps its script to itself
    // Using i as the value makes each patch a real change. The epoch is i + 2 because the
    // service's own patch took 1: the last round sets n to 4 at epoch 6. The mode that restarts
    // comes last, so the earlier rounds all meet the first process.
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE(modes[i].mode);
        answerConfigChangedWith(json(modes[i].mode));
        auto pid = [&] { return text(*local.result("ctl.list").arrayValue()->front().find("pid")); };
        const std::string before = pid();
        const JSONValue reply = local.result(
            "config.patch", json(R"({"subject": "net.example.svc", "patch": {"n": )" + std::to_string(i) + "}}"));
        EXPECT_EQ(text(reply),
            R"({"diff":{"n":)" + std::to_string(i) + R"(},"epoch":)" + std::to_string(i + 2) + R"(,"restartRequired":)"
                + (modes[i].restarted ? "true" : "false") + "}");
        // The spawn is over when the reply comes: a restart shows in the pid at once.
        EXPECT_EQ(pid() != before, modes[i].restarted);
    }
    // Restarted: a new process, running, whose output the follower receives.
    const JSONValue rows = local.result("ctl.list");
    ASSERT_EQ(rows.arrayValue()->size(), 1u);
    // Two starts in all, the agent's first and the one from the last round, so the other four
    // modes started nothing. The service writes this log itself, hence the wait.
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
    EXPECT_EQ(text(*rows.arrayValue()->front().find("pid")), starts().back());
    // The new pid is listed before the service has to be running, so the state is polled.
    EXPECT_TRUE(eventually(
        [&] { return text(*local.result("ctl.list").arrayValue()->front().find("state")) == R"("running")"; }));
    // The first process had printed its lines before local began to follow, so a pushed l59 can
    // come from the new process alone.
    ASSERT_TRUE(
        eventually([&] { return contains(local.received(), R"({"method":"ctl.log","params":"[stdout] l59"})"); }));
    // received() returns a new copy at each call. The list only grows, so the check for empty on
    // the first copy also covers back() on the second.
    ASSERT_TRUE(eventually(
        [&] { return !ui.received().empty() && ui.received().back().starts_with(R"({"method":"ui.stateChanged")"); }));
    // The same change again: diff {} is announced too.
    answerConfigChangedWith(json("{}"));
    // n is 4 already from the last round, so the diff is empty, yet the epoch still goes from 6 to
    // 7.
    EXPECT_EQ(text(local.result("config.patch", json(R"({"subject": "net.example.svc", "patch": {"n": 4}})"))),
        R"({"diff":{},"epoch":7,"restartRequired":false})");
    EXPECT_EQ(configChanges().back(), R"({"diff":{},"epoch":7})");

    // Gone: the change stays, nobody is told.
    EXPECT_EQ(text(local.result("ctl.stop", json(R"({"id": "net.example.svc"})"))), R"({"ok":true})");
    // Counted after the stop and before the patch, so an announcement caused by the patch would
    // show as a larger count.
    const std::size_t told = configChanges().size();
    EXPECT_EQ(text(local.result("config.patch", json(R"({"subject": "net.example.svc", "patch": {"n": 9}})"))),
        R"({"diff":{"n":9},"epoch":8,"restartRequired":false})");
    EXPECT_EQ(configChanges().size(), told);
    // The stored configuration holds the value set while the service was stopped beside the one
    // its own script set earlier.
    EXPECT_EQ(text(local.result("config.get", json(R"({"subject": "net.example.svc"})"))), R"({"n":9,"own":1})");

    // Neither the client without "ui-push" nor the unbound one heard any push.
    EXPECT_TRUE(stranger.received().empty());
    // Asked with "follow": 1. By now the restarted service has printed its lines and local has
    // received them, so a follower would have something here.
    EXPECT_TRUE(notFollowing.received().empty());
    for (const std::string& item : local.received())
        EXPECT_TRUE(item.starts_with(R"({"method":"ctl.log")")) << item;
}
