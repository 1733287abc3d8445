// The diagnostics bundle, collected in this process over real components on a temporary root, with the real
// zip or a script in its place; and the redaction rule.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "mirvalo_agentd/diagnostics/DiagCollector.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/diagnostics/tests/DiagTestSupport.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::entries;
using testsupport::json;
using testsupport::member;
using testsupport::nowSeconds;
using testsupport::readFile;
using testsupport::text;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The names in "run" that a collection may leave: anything beginning with "diag-" or ".diag-".
std::vector<std::string> diagnosticsLeftIn(const fs::path& run)
{
    std::vector<std::string> names = testsupport::namesIn(run);
    std::erase_if(
        names, [](const std::string& name) { return !name.starts_with("diag-") && !name.starts_with(".diag-"); });
    return names;
}

// The components a collection reads, real and idle (no service), over one temporary root.
class Collection : public testsupport::LoopFixture {
protected:
    Collection()
    {
        fs::create_directories(root / "run");
        fs::create_directories(root / "config");
        Logger logger = quietLogger();
        BusServer::Configuration configuration;
        configuration.socketPath = (root / "run/bus.sock").string();
        // The control tool's ids are local programs here, every other id a service.
        configuration.identityCheck = [](const BusServer::CallerContext& caller)
            -> Awaitable<BusServer::IdentityDecision> {
            co_return BusServer::IdentityDecision::accept(caller.clientId.starts_with("mirvaloctl-")
                    ? BusServer::Binding::localProgram
                    : BusServer::Binding::service);
        };
        bus = BusServer::make(std::move(configuration), logger, &loop);
        logBuffer = std::make_shared<LogBuffer>(loop.executor());
        supervisor = Supervisor::make(loop.executor(), bus, (root / "run/bus.sock").string(), root,
            PidRegistry(root / "run/pids.json", logger), logBuffer, logger, Supervisor::Timings{});
        configManager = std::make_shared<ConfigManager>(loop.executor(), root / "config", logger);
        run(configManager->registerSubject("platform", PlatformConfigSchema::schema()));
        database = std::make_shared<SQLiteDatabase>((root / "run/audit.sqlite").string());
        store = std::make_shared<CCLinkStore>(database);
    }

    ~Collection() override { run(bus->stop()); }

    static Logger quietLogger()
    {
        Logger logger("net.kelvandor.mirvalo.agentd", "test");
        logger.setLevel(LogLevel::critical);
        return logger;
    }

    std::shared_ptr<DiagCollector> collector(Archiver::Programs programs = {}, DiagCollector::LinkReport link = {})
    {
        return std::make_shared<DiagCollector>(loop.executor(),
            DiagCollector::Sources{.root = root,
                .supervisor = supervisor,
                .configManager = configManager,
                .logBuffer = logBuffer,
                .store = store,
                .linkReport = std::move(link),
                .programs = std::move(programs)});
    }

    // A zip that writes what it was given and what it sees into "zip-seen.txt", then runs the real one.
    Archiver::Programs recordingZip()
    {
        const fs::path script = folder / "zip";
        writeFile(script, "#!/bin/sh\n{\n"
                          "echo \"args $*\"\n"
                          "echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
                          "echo \"leads its session $(test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo yes)\"\n"
                          "echo \"options $(env | grep -c -E '^(ZIP|ZIPOPT|UNZIP|UNZIPOPT)=')\"\n"
                          "stat -c '%a %n' . config logs status.json\n"
                          "} > "
                + (folder / "zip-seen.txt").string() + "\nexec /usr/bin/zip \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        return {.zip = script.string()};
    }

    testsupport::TemporaryFolder folder;
    fs::path root = folder / "root";
    std::shared_ptr<BusServer> bus;
    std::shared_ptr<LogBuffer> logBuffer;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<ConfigManager> configManager;
    std::shared_ptr<SQLiteDatabase> database;
    std::shared_ptr<CCLinkStore> store;
};

} // namespace

// The Part's examples and the added words, one table. Each case is a configuration and what it becomes.
TEST(DiagSanitize, SecretLookingStringsAreBlankedAndNothingElse)
{
    const struct {
        const char* value;
        const char* keyHint;
        const char* expected;
    } cases[] = {
        // A string under "token" inside "auth" is blanked, the number beside it stays.
        {R"({"auth": {"token": "abc", "port": 8443}})", "", R"({"auth":{"port":8443,"token":"«redactado»"}})"},
        // A keychain reference stays readable.
        {R"({"apikey": "keychain:cc", "api_key": "k"})", "",
            R"({"api_key":"«redactado»","apikey":"keychain:cc"})"},
        // Numbers, booleans and null under a secret-looking key stay.
        {R"({"tokenLifetime": 3600, "secretEnabled": true, "password": null})", "",
            R"({"password":null,"secretEnabled":true,"tokenLifetime":3600})"},
        // Every string element of an array takes the array's key; other elements stay.
        {R"({"tokens": ["a", "b", 3, {"x": "y"}]})", "",
            R"({"tokens":["«redactado»","«redactado»",3,{"x":"y"}]})"},
        // The top level has an empty key hint: never blanked.
        {R"("secreto")", "", R"("secreto")"},
        {R"(["secreto"])", "", R"(["secreto"])"},
        // An object under a secret-looking key: its members are judged by their own keys only.
        {R"({"credentials": {"user": "ana", "Password": "p"}})", "",
            R"({"credentials":{"Password":"«redactado»","user":"ana"}})"},
        // Case is ignored and the words count anywhere in the key.
        {R"({"MyAPIKEY": "k", "x_Secret_y": "s", "ClientCredential": "c", "plain": "p"})", "",
            R"({"ClientCredential":"«redactado»","MyAPIKEY":"«redactado»","plain":"p","x_Secret_y":"«redactado»"})"},
        // The added words.
        {R"({"passphrase": "a", "db_passwd": "b", "private_key": "c", "sshPrivateKey": "d", "x-api-key": "e",
             "Authorization": "f", "keychain": "g"})",
            "",
            R"({"Authorization":"«redactado»","db_passwd":"«redactado»","keychain":"g","passphrase":"«redactado»",)"
            R"("private_key":"«redactado»","sshPrivateKey":"«redactado»","x-api-key":"«redactado»"})"},
        // A key hint given for the value itself.
        {R"("abc")", "deviceToken", R"("«redactado»")"},
        {R"("keychain:abc")", "deviceToken", R"("keychain:abc")"},
        {R"("Keychain:abc")", "deviceToken", R"("«redactado»")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(DiagCollector::sanitize(json(c.value), c.keyHint)), c.expected) << c.value << " / " << c.keyHint;
    }
}

TEST_F(Collection, BundleOfAnIdlePlatform)
{
    // Two events wait in the outbox; a report of the link is at hand.
    store->enqueue(CCEvent{.eventId = "e1",
        .deviceId = "d",
        .ts = Date(std::chrono::seconds(1'800'000'000)),
        .type = "service.crashed",
        .payload = json(R"({"id": "x"})")});
    store->enqueue(CCEvent{.eventId = "e2",
        .deviceId = "d",
        .ts = Date(std::chrono::seconds(1'800'000'001)),
        .type = "t",
        .payload = std::nullopt});
    // Kept crash-report copies: only the regular file enters the bundle.
    writeFile(root / "run/crash-reports/svc.ips", "informe");
    writeFile(folder / "fuera.txt", "no debe entrar");
    fs::create_symlink(folder / "fuera.txt", root / "run/crash-reports/svc-enlace.ips");
    fs::create_directory(root / "run/crash-reports/carpeta.ips");
    // Folders of an interrupted collection, for this second and the next few: the stale file never enters.
    const std::int64_t before = nowSeconds();
    for (std::int64_t t = before; t < before + 5; ++t)
        writeFile(root / "run" / ("diag-" + std::to_string(t)) / "viejo.txt", "");

    auto diag = collector(recordingZip(), []() -> Awaitable<JSONValue> { co_return json(R"({"state": "idle"})"); });
    const fs::path archive = run(diag->collect());
    const std::int64_t after = nowSeconds();

    const std::string name = archive.filename().string();
    ASSERT_TRUE(name.starts_with("diag-") && name.ends_with(".zip")) << archive;
    const std::int64_t t = std::stoll(name.substr(5, name.size() - 9));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(archive, root / "run" / name);
    EXPECT_EQ(testsupport::modeOf(archive), 0600u);
    EXPECT_EQ(entries(archive), (std::set<std::string>{"status.json", "config/", "config/platform.json", "logs/",
                                    "events-pending.json", "crash-reports/", "crash-reports/svc.ips"}));
    EXPECT_EQ(member(archive, "crash-reports/svc.ips"), "informe");

    const JSONValue status = json(member(archive, "status.json"));
    EXPECT_EQ(text(*status.find("platformVersion")), R"("1.1.0")");
    EXPECT_EQ(text(*status.find("services")), "[]");
    EXPECT_EQ(text(*status.find("ccLink")), R"({"state":"idle"})");
    const std::optional<Date> collectedAt = MirvaloJSON::parseDate(*status.find("collectedAt")->stringValue());
    ASSERT_TRUE(collectedAt);
    EXPECT_EQ(collectedAt->time_since_epoch().count(), t);
    // Indented for people, keys sorted.
    EXPECT_EQ(member(archive, "status.json"), MirvaloJSON::encodeIndented(status));
    EXPECT_EQ(text(json(member(archive, "events-pending.json"))),
        R"([{"deviceId":"d","eventId":"e1","payload":{"id":"x"},"ts":"2027-01-15T08:00:00Z","type":"service.crashed"},)"
        R"({"deviceId":"d","eventId":"e2","ts":"2027-01-15T08:00:01Z","type":"t"}])");

    // What the zip program was given and saw: the flags, the null device, a session of its own, no options
    // from the environment, and private folders and files.
    const std::string seen = readFile(folder / "zip-seen.txt");
    EXPECT_NE(seen.find("args -r -q -y " + (root / "run").string() + "/.diag-"), std::string::npos) << seen;
    EXPECT_NE(seen.find(".zip .\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("stdin /dev/null\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("leads its session yes\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("options 0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("700 .\n700 config\n700 logs\n600 status.json\n"), std::string::npos) << seen;

    // Only the archive stays, and the stale folders of the other seconds.
    std::vector<std::string> expected{name};
    for (std::int64_t other = before; other < before + 5; ++other) {
        if (other != t) expected.push_back("diag-" + std::to_string(other));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(diagnosticsLeftIn(root / "run"), expected);
}

// A service whose configuration cannot be read has no configuration file and still its log; a service without
// output has an empty log.
TEST_F(Collection, ServicesWithoutConfigurationOrOutput)
{
    for (const char* id : {"net.example.a", "net.example.b"}) {
        const ServiceManifest manifest = ServiceManifest::decode(MirvaloJSON::parse(std::string(R"({"id": ")") + id
            + R"(", "version": "1.0.0", "displayName": "S", "executables": {"linux-x86_64": "bin/s"}})"));
        const fs::path bundle = root / "services" / id;
        run(supervisor->addService(RegisteredService{manifest, bundle, bundle / "bin/s"}));
    }
    // Only the first is a configuration subject.
    run(configManager->registerSubject("net.example.a", std::nullopt));
    run(configManager->apply("net.example.a", json(R"({"secretKey": "s", "n": 1})"), ConfigOrigin::ui));
    run(logBuffer->append("net.example.a", "stdout", "uno"));
    run(logBuffer->append("net.example.a", "stderr", "dos"));

    const fs::path archive = run(collector()->collect());
    EXPECT_EQ(entries(archive),
        (std::set<std::string>{"status.json", "config/", "config/net.example.a.json", "config/platform.json", "logs/",
            "logs/net.example.a.log", "logs/net.example.b.log", "events-pending.json"}));
    EXPECT_EQ(text(json(member(archive, "config/net.example.a.json"))), R"({"n":1,"secretKey":"«redactado»"})");
    EXPECT_EQ(member(archive, "logs/net.example.a.log"), "[stdout] uno\n[stderr] dos");
    EXPECT_EQ(member(archive, "logs/net.example.b.log"), "");
}

TEST_F(Collection, UnreadableOutboxLeavesTheEventsOut)
{
    database->execute("DROP TABLE cc_events");
    const fs::path archive = run(collector()->collect());
    EXPECT_EQ(entries(archive), (std::set<std::string>{"status.json", "config/", "config/platform.json", "logs/"}));
    EXPECT_EQ(json(member(archive, "status.json")).find("ccLink"), nullptr);
}

// Collections asked together run one after the other: in the same second they share the names, and none
// removes another's folder or archive under it.
TEST_F(Collection, ConcurrentCollectionsEachEndWithACompleteArchive)
{
    auto diag = collector();
    std::vector<Task<fs::path>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(spawn(makeStrand(loop.executor()), diag->collect()));
    for (Task<fs::path>& task : tasks) {
        const fs::path archive = run(task.wait());
        EXPECT_EQ(entries(archive), (std::set<std::string>{"status.json", "config/", "config/platform.json", "logs/",
                                        "events-pending.json"}))
            << archive;
    }
    for (const std::string& left : diagnosticsLeftIn(root / "run")) EXPECT_TRUE(left.ends_with(".zip")) << left;
}

// Over the bus: a failing zip gives -32603 with its text and leaves neither folder nor archive; a service is
// refused before anything is collected.
TEST_F(Collection, MethodAnswersFailuresAndRefusesServices)
{
    const fs::path script = folder / "zip";
    writeFile(script, "#!/bin/sh\necho parcial > \"$4\"\nexit 12\n");
    fs::permissions(script, fs::perms::owner_all);
    auto diag = collector({.zip = script.string()});
    DiagCollector::registerMethod(*bus, diag);
    run(bus->start());

    auto call = [&](const std::string& clientId) {
        BusClient::Configuration configuration;
        configuration.socketPath = (root / "run/bus.sock").string();
        configuration.clientId = clientId;
        auto client = BusClient::make(configuration, quietLogger(), &loop);
        run(client->connect());
        std::optional<JSONRPCError> error;
        try {
            run(client->request("ctl.diag.collect", json(R"({"ignored": true})"), 60s));
        } catch (const JSONRPCError& failure) {
            error = failure;
        }
        run(client->close());
        return error;
    };

    const auto failed = call("mirvaloctl-1");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code(), -32603);
    EXPECT_EQ(failed->message(), "diag falló: zip falló (diag 12)");
    EXPECT_TRUE(diagnosticsLeftIn(root / "run").empty());

    const auto refused = call("net.example.svc");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), -32001);
    EXPECT_EQ(refused->message(), "solo una interfaz local (mirvaloctl o la app) puede invocar ctl.diag.collect");
}
