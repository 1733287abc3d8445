// kill -9 in the middle of the operations that write files the agent reads again. Each row drives its operation
// as a stream of requests from a local program, the agent is killed after a random delay, then started again on
// the same root: every file decodes, each holds the content of the last change that reached it or of the one
// before, nothing the agent answered is lost, no temporary file is left and no process of the killed run survives.
// The operations that later components bring (service install and update, the platform handover) come as rows
// of this same table. The outbox, which the agent writes as it delivers rather than as it answers, has a test of
// its own at the end.

#include "tests/stress/StressSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "MirvaloProtocol/SignatureAlgorithm.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "tests/integration/TestControlCentre.h"

using namespace mirvalo;
using namespace mirvalo::stress;
using namespace std::chrono_literals;
using testsupport::eventually;
namespace fs = std::filesystem;

namespace {

// A local program that asks one request after the other on a thread of its own until the agent goes away, and
// keeps the last result it got.
class RequestStream {
public:
    using Next = std::function<JSONValue(std::size_t)>; // the params of the request with that index

    RequestStream(const fs::path& socket, std::string method, Next next, std::size_t most)
        : peer_(socket), method_(std::move(method)), next_(std::move(next)), most_(most)
    {
        peer_.sendMessage(request(JSONValue(0), "service.hello", helloParams("mirvaloctl-kill")));
        if (!peer_.readFrame()) throw std::runtime_error("sin respuesta al hello");
        thread_ = std::thread([this] { run(); });
    }
    ~RequestStream() { join(); }

    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

    std::size_t sent() const { return sent_; }
    // The result of the last request answered with one; none when no request was.
    std::optional<JSONValue> lastResult() const
    {
        std::lock_guard lock(mutex_);
        return lastResult_;
    }
    std::vector<std::string> errors() const
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    void run()
    {
        for (std::size_t i = 0; i < most_; ++i) {
            const double id = static_cast<double>(i + 1);
            if (!peer_.sendMessage(request(JSONValue(id), method_, next_(i)))) return;
            sent_ = i + 1;
            for (;;) {
                const std::optional<std::string> frame = peer_.readFrame(30s);
                if (!frame) return;
                const JSONValue answer = MirvaloJSON::decode(*frame);
                const JSONValue* answerId = answer.find("id");
                if (!answerId || answerId->numberValue() != id) continue;
                std::lock_guard lock(mutex_);
                if (const JSONValue* result = answer.find("result")) {
                    lastResult_ = *result;
                } else {
                    errors_.push_back(MirvaloJSON::encode(answer));
                }
                break;
            }
        }
    }

    RawPeer peer_;
    std::string method_;
    Next next_;
    std::size_t most_;
    std::atomic<std::size_t> sent_{0};
    mutable std::mutex mutex_;
    std::optional<JSONValue> lastResult_;
    std::vector<std::string> errors_;
    std::thread thread_;
};

// The file's JSON; an empty object while the file does not exist.
JSONValue parsedFile(const fs::path& path)
{
    return fs::exists(path) ? MirvaloJSON::decode(testsupport::readFile(path)) : JSONValue(JSONValue::Object{});
}

std::int64_t integerAt(const JSONValue& value, std::initializer_list<const char*> path)
{
    const JSONValue* at = &value;
    for (const char* name : path) {
        at = at->find(name);
        if (!at) return 0;
    }
    return static_cast<std::int64_t>(at->numberValue().value_or(0));
}

// What a row's files held before a run, as numbers the row compares.
struct Mark {
    std::int64_t content = 0; // which change the file holds: 0 for none yet
    std::int64_t epoch = 0;   // the epoch or revision recorded beside it
};

// One operation that writes: the method its stream asks, the params of its i-th request after `before`, what
// the disk holds, and the checks after a restart.
struct WriteOperation {
    const char* name;
    std::string method;
    std::function<void(AgentOnRoot&)> prepare;
    // Before each restart: the test service writes into its own bundle, which a seal must cover again.
    std::function<void(AgentOnRoot&)> beforeRestart;
    // Added to the agent's environment.
    Environment environment{};
    // What the row needs beside the agent for as long as it runs (a control centre).
    std::shared_ptr<void> beside{};
    std::function<JSONValue(const Mark& before, std::size_t index)> params;
    std::function<Mark(const fs::path& root)> read;
    // `answered`: the last result the agent gave before the kill; `sent`: how many requests went out.
    std::function<void(const Mark& before, const Mark& after, const std::optional<JSONValue>& answered,
        std::size_t sent)>
        check;
};

// ---- A configuration change -------------------------------------------------------------------

// Each change sets the health interval to the next number: the number in the layer tells which change it holds.
WriteOperation configurationChange()
{
    return {
        .name = "un cambio de configuración",
        .method = "platform.config.patch",
        .prepare = {},
        .beforeRestart = {},
        .params =
            [](const Mark& before, std::size_t index) {
                const auto value = static_cast<double>(before.content + static_cast<std::int64_t>(index) + 1);
                return JSONValue(JSONValue::Object{{"subject", "platform"},
                    {"patch",
                        JSONValue::Object{{"health", JSONValue::Object{{"intervalSeconds", JSONValue(value)}}}}}});
            },
        .read =
            [](const fs::path& root) {
                return Mark{integerAt(parsedFile(root / "config/platform.local.json"), {"health", "intervalSeconds"}),
                    integerAt(parsedFile(root / "config/platform.meta.json"), {"epoch"})};
            },
        .check =
            [](const Mark& before, const Mark& after, const std::optional<JSONValue>& answered, std::size_t sent) {
                const std::int64_t changes = after.content - before.content;
                EXPECT_GE(changes, 0);
                EXPECT_LE(changes, static_cast<std::int64_t>(sent));
                // The epoch file follows the layer: the last change may have reached the layer alone.
                EXPECT_TRUE(after.epoch - before.epoch == changes || after.epoch - before.epoch == changes - 1)
                    << "epoch " << before.epoch << " → " << after.epoch << " con " << changes << " cambios";
                if (answered) {
                    // What the agent answered survives: neither the epoch nor the content goes back.
                    EXPECT_GE(after.epoch, integerAt(*answered, {"epoch"}));
                    EXPECT_GE(after.content, before.content + (integerAt(*answered, {"epoch"}) - before.epoch));
                }
            },
    };
}

// ---- A vendor allowlist rotation ------------------------------------------------------------

Ed25519KeyPair vendorKey(std::int64_t revision)
{
    return Ed25519KeyPair(
        std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(revision % 250 + 1)), "k" + std::to_string(revision));
}

// Every list holds "k1", which signs every rotation, and the key of its own revision.
VendorAllowlist allowlistOf(std::int64_t revision)
{
    VendorAllowlist list{revision, {vendorKey(1).vendorKey()}};
    if (revision > 1) list.keys.push_back(vendorKey(revision).vendorKey());
    return list;
}

// Sealed by "k1", which every list holds.
void sealService(AgentOnRoot& agent)
{
    std::filesystem::remove(agent.serviceFolder() / "hello.json");
    BundleSeal::seal(agent.root / "services/net.example.svc.mirvaloservice", serviceId,
        HashManifest::ArtifactType::service, "1.0.0", 1, *MirvaloJSON::parseDate("2099-01-01T00:00:00Z"), vendorKey(1));
}

WriteOperation vendorRotation()
{
    return {
        .name = "una rotación de la lista de proveedores",
        .method = "ctl.vendor.rotate",
        .prepare =
            [](AgentOnRoot& agent) {
                testsupport::writeFile(agent.root / "vendor/allowlist.json", MirvaloJSON::encode(allowlistOf(1).toJSON()));
                sealService(agent);
            },
        .beforeRestart = sealService,
        .params =
            [](const Mark& before, std::size_t index) {
                const VendorAllowlist list = allowlistOf(before.epoch + static_cast<std::int64_t>(index) + 1);
                const std::string payload = list.signingPayload();
                return MirvaloJSON::fromTree(VendorKeyRotation{list, vendorKey(1).sign(byteSpan(payload))}.toJSON());
            },
        .read =
            [](const fs::path& root) {
                const auto list = VendorAllowlist::decode(MirvaloJSON::parse(testsupport::readFile(root / "vendor/allowlist.json")));
                // The whole list is that of its revision, never a mix.
                EXPECT_EQ(MirvaloJSON::encode(list.toJSON()), MirvaloJSON::encode(allowlistOf(list.revision).toJSON()));
                return Mark{list.revision, list.revision};
            },
        .check =
            [](const Mark& before, const Mark& after, const std::optional<JSONValue>& answered, std::size_t sent) {
                EXPECT_GE(after.epoch, before.epoch);
                EXPECT_LE(after.epoch, before.epoch + static_cast<std::int64_t>(sent));
                if (answered) {
                    EXPECT_GE(after.epoch, integerAt(*answered, {"revision"}));
                }
            },
    };
}

// ---- An enrolment -------------------------------------------------------------------------------

// The number at the end of "device-<n>", "device-token-<n>"; 0 for none.
std::int64_t trailingNumber(const std::string& text)
{
    const auto dash = text.rfind('-');
    return dash == std::string::npos ? 0 : std::strtoll(text.c_str() + dash + 1, nullptr, 10);
}

// The test control centre answers the n-th enrolment with "device-<n>" and "device-token-<n>": the stored
// device (config/cc.json) and token (secrets) tell which enrolment each file holds.
WriteOperation enrolment(const fs::path& machineFile)
{
    auto cc = std::make_shared<testsupport::TestControlCentre>(
        testsupport::TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    return {
        .name = "un enrolamiento",
        .method = "ctl.enroll",
        .prepare = {},
        .beforeRestart = {},
        .environment = {{"SSL_CERT_FILE", cc->caFile().string()}, {"MIRVALO_MACHINE_ENROLLMENT", machineFile.string()},
            {"MIRVALO_FINGERPRINT", "fp-test"}, {"MIRVALO_SESSION_ID", "sess-test"}},
        .beside = cc,
        .params =
            [url = cc->url()](const Mark&, std::size_t) {
                return JSONValue(JSONValue::Object{{"token", "tok-1"}, {"url", JSONValue(url)}});
            },
        .read =
            [](const fs::path& root) {
                const JSONValue stored = parsedFile(root / "config/cc.json");
                const JSONValue* device = stored.find("deviceId");
                const std::string key = testsupport::readIfPresent(root / "secrets/device-key");
                EXPECT_TRUE(key.empty() || key.size() == 32) << key.size();
                return Mark{device && device->stringValue() ? trailingNumber(*device->stringValue()) : 0,
                    trailingNumber(testsupport::readIfPresent(root / "secrets/cc-device-token"))};
            },
        .check =
            [](const Mark& before, const Mark& after, const std::optional<JSONValue>& answered, std::size_t) {
                EXPECT_GE(after.content, before.content);
                EXPECT_GE(after.epoch, before.epoch);
                if (answered) {
                    // Both files were written before the answer; a later enrolment may have reached one of them.
                    const std::int64_t confirmed = trailingNumber(*answered->find("deviceId")->stringValue());
                    EXPECT_GE(std::min(after.content, after.epoch), confirmed);
                }
            },
    };
}

// ---- The checks every row shares ----------------------------------------------------------------

// The files under the root that a write left half-done, by path and inode: an atomic write's temporary sibling,
// or anything in a staging folder.
std::map<std::string, ino_t> leftovers(const fs::path& root)
{
    std::map<std::string, ino_t> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const std::string relative = path.lexically_relative(root).string();
        if (relative.starts_with("services/")) continue; // the bundles' own files
        struct stat status {};
        if ((name.starts_with(".") && name.find(".tmp") != std::string::npos) || path.parent_path() == root / "staging")
            if (::lstat(path.c_str(), &status) == 0) found.emplace(relative, status.st_ino);
    }
    return found;
}

// What the killed run left that is still there after the restart (the running agent's own writes may be under
// way meanwhile, under the same names but as other files).
std::vector<std::string> stillThere(const std::map<std::string, ino_t>& killedRun, const fs::path& root)
{
    std::vector<std::string> still;
    for (const auto& [relative, inode] : leftovers(root)) {
        const auto found = killedRun.find(relative);
        if (found != killedRun.end() && found->second == inode) still.push_back(relative);
    }
    return still;
}

// Every JSON file under the root outside the bundles decodes.
void expectEveryFileDecodes(const fs::path& root)
{
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path().extension() != ".json") continue;
        if (it->path().lexically_relative(root).string().starts_with("services/")) continue;
        EXPECT_NO_THROW(MirvaloJSON::parse(testsupport::readFile(it->path()))) << it->path();
    }
}

// Whether a process still exists and is not a zombie.
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

} // namespace

TEST(KillDuringWrites, EveryOperationRecoversToTheOldOrTheNewContent)
{
    const std::size_t runs = knob("MIRVALO_STRESS_KILL_RUNS", 6);
    const std::size_t perRun = knob("MIRVALO_STRESS_KILL_REQUESTS", 200);
    const auto longestDelay = std::chrono::milliseconds(knob("MIRVALO_STRESS_KILL_DELAY_MS", 150));
    const auto seed = static_cast<std::uint32_t>(knob("MIRVALO_STRESS_SEED", std::random_device{}()));
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "semilla " << seed);

    testsupport::TemporaryFolder machine{"mirvalo-machine"};
    for (const WriteOperation& operation :
        {configurationChange(), vendorRotation(), enrolment(machine / "enrollment.json")}) {
        SCOPED_TRACE(operation.name);
        AgentOnRoot agent(JSONValue::Object{}, std::nullopt, operation.environment, operation.prepare);
        std::size_t runsThatLeftFiles = 0;
        for (std::size_t run = 0; run < runs && !::testing::Test::HasFailure(); ++run) {
            SCOPED_TRACE(::testing::Message() << "ronda " << run);
            const Mark before = operation.read(agent.root);
            const std::vector<std::string> killedRun = agent.serviceStarts();
            std::uniform_int_distribution<std::int64_t> delay(0, longestDelay.count());
            std::optional<JSONValue> answered;
            std::size_t sent = 0;
            {
                RequestStream stream(agent.socket(), operation.method,
                    [&](std::size_t index) { return operation.params(before, index); }, perRun);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
                agent.kill();
                stream.join();
                EXPECT_EQ(stream.errors(), std::vector<std::string>{});
                answered = stream.lastResult();
                sent = stream.sent();
            }
            const std::map<std::string, ino_t> leftBehind = leftovers(agent.root);
            if (!leftBehind.empty()) ++runsThatLeftFiles;
            if (operation.beforeRestart) operation.beforeRestart(agent);
            agent.start();
            expectEveryFileDecodes(agent.root);
            operation.check(before, operation.read(agent.root), answered, sent);
            EXPECT_EQ(stillThere(leftBehind, agent.root), std::vector<std::string>{});
            // The service the killed agent left behind is gone; a new one runs.
            for (const std::string& pid : killedRun)
                EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }, 10s)) << "sigue el servicio " << pid;
            EXPECT_TRUE(alive(std::stoi(agent.serviceStarts().back())));
        }
        agent.stopAndCheck();
        std::cout << operation.name << ": " << runs << " muertes, " << runsThatLeftFiles
                  << " dejaron una escritura a medias\n";
    }
}

namespace {

// The ids of the events stored in the outbox of the agent on `root`.
std::set<std::string> storedEventIds(const fs::path& root)
{
    CCLinkStore store(std::make_shared<SQLiteDatabase>((root / "run/audit.sqlite").string()));
    std::set<std::string> ids;
    for (const CCEvent& event : store.pendingEvents(1000000)) ids.insert(event.eventId);
    return ids;
}

std::set<std::string> receivedEventIds(testsupport::TestControlCentre& cc)
{
    std::set<std::string> ids;
    for (const JSONValue& event : cc.gatewayMessages("event")) ids.insert(*event.find("eventId")->stringValue());
    return ids;
}

} // namespace

// The outbox: each round kills the agent, stores a backlog of events, starts the agent, which delivers them a
// hundred at a time while the control centre acknowledges what arrives in small pieces, and kills it again at a
// random moment. An event leaves the outbox only once acknowledged; after the restart every event still stored
// reaches the control centre, and none whose acknowledgement the agent took comes again.
TEST(KillDuringWrites, EveryQueuedEventArrivesAndNoneComesBackOnceItsAcknowledgementWasTaken)
{
    const std::size_t runs = knob("MIRVALO_STRESS_OUTBOX_RUNS", 3);
    const std::size_t backlog = 150;
    const auto longestDelay = std::chrono::milliseconds(knob("MIRVALO_STRESS_KILL_DELAY_MS", 150));
    const auto seed = static_cast<std::uint32_t>(knob("MIRVALO_STRESS_SEED", std::random_device{}()));
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "semilla " << seed);

    testsupport::TemporaryFolder machine{"mirvalo-machine"};
    testsupport::TestControlCentre cc(testsupport::TestControlCentre::Transport::tls, {"tok-1"});
    AgentOnRoot agent(JSONValue::Object{}, std::nullopt,
        {{"SSL_CERT_FILE", cc.caFile().string()}, {"MIRVALO_MACHINE_ENROLLMENT", (machine / "enrollment.json").string()},
            {"MIRVALO_FINGERPRINT", "fp-test"}, {"MIRVALO_SESSION_ID", "sess-test"}, {"MIRVALO_HEARTBEAT_MS", "400"},
            {"MIRVALO_CC_RECONNECT_MS", "50"}});
    {
        RequestStream enrol(agent.socket(), "ctl.enroll", [&](std::size_t) {
            return JSONValue(JSONValue::Object{{"token", "tok-1"}, {"url", JSONValue(cc.url())}});
        }, 1);
        enrol.join();
        ASSERT_TRUE(enrol.lastResult()) << ::testing::PrintToString(enrol.errors());
    }
    ASSERT_TRUE(eventually([&] { return !cc.gatewayConnections().empty(); }, 10s)) << agent.agent->errors();

    std::size_t nextEvent = 0;
    for (std::size_t run = 0; run < runs && !::testing::Test::HasFailure(); ++run) {
        SCOPED_TRACE(::testing::Message() << "ronda " << run);
        agent.kill();
        {
            CCLinkStore store(std::make_shared<SQLiteDatabase>((agent.root / "run/audit.sqlite").string()));
            for (std::size_t i = 0; i < backlog; ++i, ++nextEvent) {
                store.enqueue(CCEvent{.eventId = "E-" + std::to_string(100000 + nextEvent), .deviceId = "device-1",
                    .ts = Date(std::chrono::seconds(1800000000 + nextEvent)), .type = "service.failed",
                    .payload = std::nullopt});
            }
        }
        const std::set<std::string> queued = storedEventIds(agent.root);
        cc.acknowledgeEventsAtOnce(false);
        cc.forgetGatewayFrames();
        agent.start();

        // Acknowledging what arrives, in small pieces, from the first arrival until the kill.
        std::set<std::string> acknowledged;
        const auto acknowledge = [&] {
            try {
                for (const std::string& id : cc.acknowledgeEvents()) acknowledged.insert(id);
            } catch (const std::runtime_error&) {
                // No connection open: nothing to acknowledge.
            }
        };
        EXPECT_TRUE(eventually([&] { return !receivedEventIds(cc).empty(); }, 20s)) << agent.agent->errors();
        std::uniform_int_distribution<std::int64_t> delay(0, longestDelay.count());
        const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay(random));
        do {
            acknowledge();
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < killAt);
        agent.kill();

        const std::set<std::string> left = storedEventIds(agent.root);
        for (const std::string& id : queued)
            EXPECT_TRUE(left.contains(id) || acknowledged.contains(id)) << id << " salió sin acuse";
        std::set<std::string> taken; // acknowledged, and the agent took the acknowledgement
        for (const std::string& id : acknowledged)
            if (!left.contains(id)) taken.insert(id);

        cc.acknowledgeEventsAtOnce(true);
        cc.forgetGatewayFrames();
        agent.start();
        // A flush sends at most a hundred events and acknowledgements start none: while arrivals stop short of
        // the stored events, a new connection brings the next ones.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (std::size_t arrived = 0;;) {
            const std::set<std::string> received = receivedEventIds(cc);
            if (std::includes(received.begin(), received.end(), left.begin(), left.end())) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << left.size() << " guardados, " << received.size() << " recibidos";
                break;
            }
            if (received.size() == arrived && !received.empty()) {
                try {
                    cc.closeConnection(1000);
                } catch (const std::runtime_error&) {
                    // Between connections: the next one flushes anyway.
                }
            }
            arrived = received.size();
            std::this_thread::sleep_for(500ms);
        }
        for (const std::string& id : receivedEventIds(cc))
            EXPECT_FALSE(taken.contains(id)) << id << " llegó otra vez tras tomar su acuse";
        std::cout << "ronda " << run << ": " << acknowledged.size() << " acusados antes de la muerte, " << left.size()
                  << " por entregar después\n";
    }
    agent.stopAndCheck();
}
