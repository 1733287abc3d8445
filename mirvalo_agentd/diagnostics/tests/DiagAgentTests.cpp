// "ctl.diag.collect" asked of the real agent in development mode on a temporary root, with the real zip and
// unzip, as the control tool asks it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/diagnostics/tests/DiagTestSupport.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::entries;
using testsupport::eventually;
using testsupport::json;
using testsupport::member;
using testsupport::nowSeconds;
using testsupport::text;
using testsupport::readIfPresent;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// A connection of a local program ("mirvaloctl-" ids) to the agent, driven from the test's thread.
class LocalProgram {
public:
    // Returns only once the connect has completed, so the test can send its first request at once.
    LocalProgram(EventLoop& loop, const fs::path& socket, std::string id) : loop_(loop)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = socket.string();
        configuration.clientId = std::move(id);
        client_ = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        loop.runToCompletion(client_->connect());
    }
    // Waits for the close to finish. The programs are locals of the test body, so they go before
    // the fixture does, while its loop can still run the close and the agent is still up.
    ~LocalProgram() { loop_.runToCompletion(client_->close()); }

    // Hands back the awaitable without blocking, which lets a test drive two requests from two
    // threads. The 120 s limit leaves room for a whole collection.
    Awaitable<JSONValue> request(const std::string& method, std::optional<JSONValue> params = std::nullopt)
    {
        return client_->request(method, std::move(params), 120s);
    }
    JSONValue call(const std::string& method, std::optional<JSONValue> params = std::nullopt)
    {
        return loop_.runToCompletion(request(method, std::move(params)));
    }

private:
    EventLoop& loop_;
    std::shared_ptr<BusClient> client_;
};

// The archive a successful answer names, checked against the root and the time of the call: "run/diag-T.zip"
// with T the call's time in whole seconds, mode 0600, and no bundle folder left beside it.
fs::path archiveOf(const JSONValue& result, const fs::path& root, std::int64_t before, std::int64_t after)
{
    const JSONValue* path = result.find("path");
    EXPECT_TRUE(path && path->stringValue()) << text(result);
    // The function returns a value, so the ASSERT macros cannot be used in it. An empty path tells
    // the caller that there is no archive to open.
    if (!path || !path->stringValue()) return {};
    const fs::path archive = *path->stringValue();
    const std::string name = archive.filename().string();
    EXPECT_EQ(archive.parent_path(), root / "run");
    EXPECT_TRUE(name.starts_with("diag-") && name.ends_with(".zip")) << name;
    // "diag-" takes 5 characters and ".zip" 4, hence the 9: "diag-1800000000.zip" has 19, and
    // substr(5, 10) gives "1800000000". Text that is not a number makes stoll throw, which fails
    // the test.
    const std::int64_t t = std::stoll(name.substr(5, name.size() - 9));
    // Both bounds are whole seconds and inclusive, since a quick collection can begin and end
    // within one second.
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(testsupport::modeOf(archive), 0600u);
    EXPECT_FALSE(fs::exists(root / "run" / ("diag-" + std::to_string(t))));
    return archive;
}

// Runs one real agent per test over a temporary root. Whatever the agent must find at its start,
// such as a service bundle or crash-report copies, is laid down before startAgent. The members are
// destroyed in reverse order, so the agent's object goes first and the temporary folder last, and
// root must follow home because it is built from it.
class AgentDiagnostics : public ::testing::Test {
protected:
    // A bundle of the test service, whose behaviour file says what it does once running.
    void installService(const JSONValue& behaviour)
    {
        const fs::path bundle = root / "services/net.example.svc.mirvaloservice";
        writeFile(bundle / "manifest.json", R"({"id": "net.example.svc", "version": "1.0.0",
            "displayName": "Servicio", "executables": {"linux-x86_64": "bin/service"}})");
        writeFile(bundle / "bin/behaviour.json", text(behaviour));
        // copy_file creates no folders; "bin" is there because the behaviour file has just been
        // written into it.
        fs::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
    }

    void startAgent()
    {
        // HOME and PATH are set here, so the agent works with the temporary home and finds
        // programs only in the system folders.
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // This line on the error output is the sign that the agent is up; a test connects only
        // after it.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    ~AgentDiagnostics() override
    {
        // A test that never got as far as starting the agent has nothing to stop. Otherwise an
        // orderly exit with status 0 after SIGTERM is part of what each test checks.
        if (agent) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        }
        loop.stop();
    }

    fs::path socket() const { return root / "run/bus.sock"; }
    // The folder through which the test and the running service exchange "go" and "answers.json".
    fs::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }

    testsupport::TemporaryFolder home;
    fs::path root = home / "root";
    EventLoop loop{2};
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

TEST_F(AgentDiagnostics, BundleOfAServiceForALocalProgramOnly)
{
    // 250 output lines; the service's own "ctl.diag.collect" waits until the test lays down "go".
    JSONValue::Array lines;
    // More lines than the 200 a bundle holds, so the test can see that the oldest 50 are dropped.
    for (int i = 0; i < 250; ++i) lines.emplace_back("l" + std::to_string(i));
    JSONValue::Object behaviour{{"stdout", JSONValue(std::move(lines))},
        {"requests", json(R"([{"waitFor": "go"}, {"method": "ctl.diag.collect"}])")}};
    installService(JSONValue(std::move(behaviour)));
    // Crash-report copies kept by the agent: the regular file enters the bundle, the link does not.
    writeFile(root / "run/crash-reports/service_2026-12-17.ips", "informe");
    // The link's target lies outside the root, so its text in the archive would show that the link
    // had been followed.
    writeFile(home / "fuera.txt", "no debe entrar");
    fs::create_directories(root / "run/crash-reports");
    fs::create_symlink(home / "fuera.txt", root / "run/crash-reports/service_enlace.ips");
    startAgent();

    LocalProgram ctl(loop, socket(), "mirvaloctl-1");
    // The last line is l249, so once it is the newest one in the agent's buffer all 250 have
    // arrived. Collecting earlier could catch a shorter log.
    ASSERT_TRUE(eventually([&] {
        return text(ctl.call("ctl.logs", json(R"({"id": "net.example.svc", "lines": 1})"))) == R"(["[stdout] l249"])";
    }));
    // Mixes strings under secret-looking keys, one of them nested, with a number, a plain name, a
    // keychain reference and an array, to show that only the first kind is blanked.
    ctl.call("config.patch", json(R"({"subject": "net.example.svc", "patch": {"apiToken": "t1", "port": 8443,
        "auth": {"password": "p", "user": "ana"}, "ref": "keychain:cc", "hosts": ["a"]}})"));

    // The clock is read before the request and again once the result is in hand, so the second in
    // the archive's name must lie between the two readings.
    const std::int64_t before = nowSeconds();
    const JSONValue result = ctl.call("ctl.diag.collect");
    const fs::path archive = archiveOf(result, root, before, nowSeconds());
    ASSERT_FALSE(archive.empty());
    // The whole set is compared, so an unexpected member fails the test as much as a missing one.
    // Names ending in "/" are folders.
    EXPECT_EQ(entries(archive),
        (std::set<std::string>{"status.json", "config/", "config/net.example.svc.json", "config/platform.json",
            "logs/", "logs/net.example.svc.log", "events-pending.json", "crash-reports/",
            "crash-reports/service_2026-12-17.ips"}));

    const JSONValue status = json(member(archive, "status.json"));
    EXPECT_EQ(text(*status.find("platformVersion")), R"("1.1.0")");
    // Must stop the test when it fails, because front() below needs an element.
    ASSERT_EQ(status.find("services")->arrayValue()->size(), 1u);
    EXPECT_EQ(text(*status.find("services")->arrayValue()->front().find("id")), R"("net.example.svc")");
    // Not enrolled: the link is idle.
    ASSERT_NE(status.find("ccLink"), nullptr);
    EXPECT_EQ(text(*status.find("ccLink")), R"({"queuedEvents":0,"state":"idle"})");
    // The newest 200 lines, oldest first, no line feed after the last.
    std::string expectedLog;
    // 250 lines less the newest 200 leaves i = 50 as the first, so the text runs from l50 to l249,
    // and only i = 249 gets no line feed.
    for (int i = 50; i < 250; ++i) expectedLog += "[stdout] l" + std::to_string(i) + (i < 249 ? "\n" : "");
    EXPECT_EQ(member(archive, "logs/net.example.svc.log"), expectedLog);
    // Decoding and encoding again removes the file's layout, so only the keys and values are
    // compared.
    EXPECT_EQ(text(json(member(archive, "config/net.example.svc.json"))),
        R"({"apiToken":"«redactado»","auth":{"password":"«redactado»","user":"ana"},"hosts":["a"],"port":8443,)"
        R"("ref":"keychain:cc"})");
    EXPECT_EQ(member(archive, "crash-reports/service_2026-12-17.ips"), "informe");
    EXPECT_EQ(text(json(member(archive, "events-pending.json"))), "[]");

    // The service itself is refused.
    writeFile(serviceFolder() / "go", "");
    // The service sends its request only after "go" appears, so its answer is polled for.
    ASSERT_TRUE(eventually([&] { return !readIfPresent(serviceFolder() / "answers.json").empty(); }));
    EXPECT_EQ(readIfPresent(serviceFolder() / "answers.json"),
        R"([{"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la app) puede invocar )"
        R"(ctl.diag.collect"}}])");
}

// With no service installed the bundle still has its fixed members; then two programs ask at the
// same time.
TEST_F(AgentDiagnostics, NoServicesAndConcurrentCollections)
{
    startAgent();
    LocalProgram first(loop, socket(), "mirvaloctl-1");
    LocalProgram second(loop, socket(), "mirvaloctl-2");

    const std::int64_t before = nowSeconds();
    const fs::path archive = archiveOf(first.call("ctl.diag.collect"), root, before, nowSeconds());
    // No crash report was kept, so there is no "crash-reports/" entry, while "logs/" is present
    // even though it is empty.
    EXPECT_EQ(entries(archive),
        (std::set<std::string>{"status.json", "config/", "config/platform.json", "logs/", "events-pending.json"}));
    EXPECT_EQ(text(*json(member(archive, "status.json")).find("services")), "[]");

    // Two at once, from two programs: both succeed and each path holds a whole archive.
    const std::int64_t together = nowSeconds();
    // The async policy gives each request its own thread. With the default policy both could be
    // deferred to get() and run one after the other.
    auto one = std::async(std::launch::async, [&] { return loop.runToCompletion(first.request("ctl.diag.collect")); });
    auto two = std::async(std::launch::async, [&] { return loop.runToCompletion(second.request("ctl.diag.collect")); });
    const JSONValue resultOne = one.get();
    const JSONValue resultTwo = two.get();
    const std::int64_t after = nowSeconds();
    // The two answers may name the same path when both collections fall in the same second, so the
    // paths are not required to differ.
    for (const JSONValue& result : {resultOne, resultTwo}) {
        const fs::path path = archiveOf(result, root, together, after);
        EXPECT_EQ(entries(path), (std::set<std::string>{"status.json", "config/", "config/platform.json", "logs/",
                                     "events-pending.json"}));
    }
    // Looks for "diag-" anywhere in the name, so a leftover ".diag-" file is examined too and
    // fails the starts_with check.
    for (const auto& entry : fs::directory_iterator(root / "run")) {
        const std::string name = entry.path().filename().string();
        if (name.find("diag-") == std::string::npos) continue;
        EXPECT_TRUE(name.starts_with("diag-") && name.ends_with(".zip")) << name;
    }
}
