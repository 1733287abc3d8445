// Enrolment with the control centre, seen from outside: the real agent on a temporary root, the test
// control centre (over TLS unless a case says otherwise), "ctl.enroll" from a bus client and the
// machine-wide enrolment file.

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloVendor/Ed25519IdentityKey.h"
#include "tests/integration/RunningProgram.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::json;
using testsupport::occurrences;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
namespace fs = std::filesystem;

namespace {

// Runs cases against a live agent process and judges each outcome by the bus answer, the files
// under the agent's root, the requests the control centre recorded and the agent's error output.
// The fixture holds the shared state: a temporary home, the control centre, an event loop, the
// agent and one bus client. A case creates `cc` before startAgent(), because the CA file goes into
// the agent's environment, and before params(), which reads the URL. enroll() connects on first
// use, and stopAgent() drops that connection before ending the process.
struct Answer {
    std::optional<JSONValue> result;
    // Stays 0 when the call succeeds, so a refusal is told apart by an empty `result` together
    // with a non-zero code.
    std::int64_t code = 0;
    std::string message;
};

// A local program on the agent's bus.
class Client {
public:
    // Blocks until the bus connection is up. The loop is kept by reference and has to outlive the
    // client, since the destructor runs the close on it too.
    Client(EventLoop& loop, const fs::path& socket) : loop_(loop)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = socket.string();
        configuration.clientId = "mirvaloctl-enrolment-test";
        client_ = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        loop.runToCompletion(client_->connect());
    }
    ~Client() { loop_.runToCompletion(client_->close()); }

    // Turns a JSON-RPC error reply into a code and message so that cases can compare refusals as
    // values. Other exceptions are not caught here and end up in the calling case.
    Answer call(const std::string& method, std::optional<JSONValue> params)
    {
        Answer answer;
        try {
            answer.result = loop_.runToCompletion(client_->request(method, std::move(params), 60s));
        } catch (const JSONRPCError& error) {
            answer.code = error.code();
            answer.message = error.message();
        }
        return answer;
    }

private:
    EventLoop& loop_;
    std::shared_ptr<BusClient> client_;
};

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type: a private
// regular file gives 0600. A path that cannot be read gives 0, so a missing file also fails a
// comparison with 0600.
mode_t modeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// The enrolment's requests; the link's connections to the gateway, which follow each enrolment at their own
// pace, are left out.
std::vector<std::string> targets(const JSONValue::Array& requests)
{
    std::vector<std::string> out;
    for (const JSONValue& request : requests) {
        // Both members are dereferenced directly, so a recorded request must carry "target" and
        // "method" as text.
        const std::string& target = *request.find("target")->stringValue();
        if (!target.ends_with("/gateway")) out.push_back(*request.find("method")->stringValue() + " " + target);
    }
    return out;
}

// Counts over targets(), so gateway connections are already gone. A list of "GET
// /control/server-info" and "POST /api/v1/enroll" gives 1, because only the comparison that holds
// adds one.
std::size_t posts(const JSONValue::Array& requests)
{
    std::size_t count = 0;
    for (const std::string& target : targets(requests))
        count += target.starts_with("POST ");
    return count;
}

// This machine's own name when it resolves to 127.0.0.1: a name that is not "localhost" and reaches the
// test control centre on loopback.
std::optional<std::string> hostNameOnLoopback()
{
    char name[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it was cut short.
    if (::gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return std::nullopt;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid for every
    // entry in the list.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    // One loopback address among several is enough. The comparison is made in network byte order,
    // hence htonl().
    bool loopback = false;
    for (addrinfo* at = found; at; at = at->ai_next)
        loopback = loopback || reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback ? std::optional<std::string>(name) : std::nullopt;
}

// Fixture that owns the processes and folders of one case. Nothing is started by construction; the
// case decides when the control centre and the agent come up.
class AgentEnrollment : public ::testing::Test {
protected:
    // Ends an agent that a case left running, for example after a failed assertion. This comes
    // before loop.stop() because closing the client still needs the loop. The pointer stays set
    // after stopAgent(), so a case that stopped its agent without resetting it passes through here
    // again.
    ~AgentEnrollment() override
    {
        if (agent) stopAgent();
        loop.stop();
    }

    // The agent on `root`; `dev` false gives it an empty vendor allowlist, which production demands.
    void startAgent(bool dev = true, Environment extra = {})
    {
        // Home, machine-wide file, fingerprint and session are fixed here, which keeps the agent
        // off the host's own enrolment file and makes the "fp-test" and "sess-test" of the request
        // body predictable.
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"MIRVALO_MACHINE_ENROLLMENT", machineFile.string()}, {"MIRVALO_FINGERPRINT", "fp-test"},
            {"MIRVALO_SESSION_ID", "sess-test"}};
        // Lets the agent verify the certificate of the test control centre, which its own CA
        // signed.
        if (cc) environment["SSL_CERT_FILE"] = cc->caFile().string();
        // Applied last so that a case can replace a default, as the untrusted certificate case
        // does with SSL_CERT_FILE.
        for (auto& [name, value] : extra)
            environment[name] = value;
        std::vector<std::string> arguments{"--root", root.string()};
        if (dev) {
            arguments.insert(arguments.begin(), "--dev");
        } else {
            testsupport::writeFile(root / "vendor/allowlist.json", R"({"revision": 1, "keys": []})");
        }
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD, arguments, environment, home.path());
        // Cases connect to the bus right after this, so the start-up line has to be seen first. A
        // failure returns from this helper only, as gtest's fatal assertions do, and not from the
        // calling case.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    // Closes the bus connection while the agent is still there to answer, then asks for a clean
    // exit with status 0. The program object is kept, so its error output can still be read
    // afterwards.
    void stopAgent()
    {
        client.reset();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    }

    // Connects on the first call and reuses the connection later. It needs a started agent, and
    // after a stop the next call connects to the new one.
    Answer enroll(std::optional<JSONValue> params)
    {
        if (!client) client = std::make_unique<Client>(loop, root / "run/bus.sock");
        return client->call("ctl.enroll", std::move(params));
    }

    // Without a key the "ccPublicKey" member is left out altogether instead of being sent as null,
    // which makes the agent take the key from the server information.
    JSONValue params(std::optional<std::string> key = std::nullopt, const std::string& token = "tok-1")
    {
        JSONValue::Object members{{"token", JSONValue(token)}, {"url", JSONValue(cc->url())}};
        if (key) members["ccPublicKey"] = JSONValue(*key);
        return JSONValue(std::move(members));
    }

    std::string secret(const std::string& name) const { return readIfPresent(root / "secrets" / name); }

    // Declared before the two paths because they are built from it, and members initialise in
    // declaration order.
    TemporaryFolder home;
    fs::path root = home / "root";
    // The agent is pointed at this path in every case, but the file exists only where a case
    // writes it.
    fs::path machineFile = home / "machine/enrollment.json";
    std::unique_ptr<TestControlCentre> cc;
    // Declared before `client`, so it is destroyed after it; the client holds a reference to this
    // loop.
    EventLoop loop{1};
    std::unique_ptr<testsupport::RunningProgram> agent;
    std::unique_ptr<Client> client;
};

// ---- "ctl.enroll" --------------------------------------------------------------------------------

TEST_F(AgentEnrollment, EnrolsOverTLSStoringFourSecretsAndTheStateLikeSecrets)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    startAgent();

    const Answer answer = enroll(params());
    ASSERT_TRUE(answer.result) << answer.message;
    // The session is the one the control centre assigned, not the "sess-test" the agent sent, and
    // the answer does not carry the device token.
    EXPECT_EQ(*answer.result, json(R"({"deviceId": "device-1", "sessionId": "cc-session-1", "primary": true})"));

    EXPECT_EQ(secret("cc-device-token"), "device-token-1");
    EXPECT_EQ(secret("cc-public-key"), cc->publicKey());
    EXPECT_EQ(secret("cc-key-id"), cc->keyId());
    const std::string deviceKey = secret("device-key");
    // Fatal, because the key is rebuilt from these raw bytes further down. An Ed25519 private seed
    // is 32 bytes long.
    ASSERT_EQ(deviceKey.size(), 32u);
    // The comparison covers the whole object, so a token or key that slipped into the state file
    // would fail it.
    EXPECT_EQ(json(readIfPresent(root / "config/cc.json")),
        json(R"({"url": ")" + cc->url() + R"(", "deviceId": "device-1", "sessionId": "cc-session-1", "primary": true})"));
    for (const fs::path& file : {root / "config/cc.json", root / "secrets/device-key", root / "secrets/cc-device-token",
             root / "secrets/cc-public-key", root / "secrets/cc-key-id"}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    // A ".bak" file would be a second copy of a secret or of the state that outlives a rewrite.
    for (const fs::path& folder : {root / "config", root / "secrets"}) {
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(entry.path().extension(), ".bak") << entry.path();
    }

    // Server information first, then the enrolment with exactly its seven members.
    const JSONValue::Array requests = cc->requests();
    ASSERT_EQ(targets(requests), (std::vector<std::string>{"GET /control/server-info", "POST /api/v1/enroll"}));
    // The index is into the unfiltered list. It is still the POST, because gateway connections
    // begin only after an enrolment.
    const JSONValue& post = requests[1];
    EXPECT_EQ(*post.find("headers")->find("Content-Type")->stringValue(), "application/json");
    const std::vector<std::uint8_t> raw(deviceKey.begin(), deviceKey.end());
    // The expected public key is derived from the stored "device-key", which shows that the key
    // announced and the key on disk belong together. Platform, architecture and version are
    // literals, so the case passes only with an agent that reports exactly these.
    EXPECT_EQ(json(*post.find("body")->stringValue()),
        JSONValue(JSONValue::Object{{"enrollmentToken", "tok-1"},
            {"publicKey", JSONValue(Ed25519IdentityKey(raw).publicKeyBase64())}, {"hardwareFingerprint", "fp-test"},
            {"sessionId", "sess-test"}, {"platform", "linux"}, {"arch", "x86_64"}, {"platformVersion", "1.1.0"}}));

    // The log line and the bus answer travel separately, so the line is waited for instead of
    // being read at once.
    EXPECT_TRUE(agent->waitForError("device=device-1 primary=true [mirvalo_agentd] dispositivo enrolado"));
    stopAgent();
    // Checked after the exit, when the error output is complete, so that a token logged during
    // shutdown would be found too.
    EXPECT_EQ(agent->errors().find("tok-1"), std::string::npos) << agent->errors();
    EXPECT_EQ(agent->errors().find("device-token-1"), std::string::npos) << agent->errors();
}

TEST_F(AgentEnrollment, ATrailingSlashDoublesThePathsAndAReEnrolmentWithoutKeyIdKeepsTheOldOne)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    startAgent();
    ASSERT_TRUE(enroll(params()).result);
    cc->forgetRequests();
    // Replaces the server information with one that has a public key but no key id, which is the
    // condition for keeping the stored id.
    cc->script(JSONValue(JSONValue::Object{{"endpoint", "GET /control/server-info"},
        {"body", JSONValue(JSONValue::Object{{"publicKey", JSONValue(cc->publicKey())}})}}));

    // The agent appends its paths to the URL as given: a final "/" followed by
    // "/control/server-info" becomes "//control/server-info". The stored URL keeps the slash as
    // well.
    const std::string slashed = cc->url() + "/";
    const Answer answer = enroll(JSONValue(JSONValue::Object{{"token", "tok-1"}, {"url", JSONValue(slashed)}}));
    ASSERT_TRUE(answer.result) << answer.message;
    EXPECT_EQ(targets(cc->requests()), (std::vector<std::string>{"GET //control/server-info", "POST //api/v1/enroll"}));
    EXPECT_EQ(*json(readIfPresent(root / "config/cc.json")).find("url")->stringValue(), slashed);
    EXPECT_EQ(secret("cc-device-token"), "device-token-2");
    EXPECT_EQ(secret("cc-key-id"), cc->keyId());
}

TEST_F(AgentEnrollment, RefusalsStoreNothingAndAnswerWithTheirTexts)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    startAgent();
    const std::string failed = "enrolamiento falló: ";
    const std::string noKey = failed + "falta la clave pública del CC (pásala con --cc-public-key)";
    const JSONValue enrolled201 = json(R"({"deviceId": "d", "sessionId": "s", "deviceToken": "t", "primary": true,
        "expiresAt": "2030-01-01T00:00:00Z", "isNewDevice": true})");
    // One refusal: the scripts are sent to the control centre before the call, then code and
    // message are compared exactly.
    struct Case {
        const char* name;
        std::vector<JSONValue> scripts;
        std::optional<JSONValue> params;
        std::int64_t code;
        std::string message;
    };
    // A script stays in force until it is cleared or replaced, so the order of the cases matters.
    // This one also serves the line feed case, which sends no script itself; the 201 case then
    // brings the server's key back.
    const JSONValue noServerKey = json(R"({"endpoint": "GET /control/server-info", "body": {"name": "cc"}})");
    const JSONValue serverKeyBack = json(R"({"endpoint": "GET /control/server-info", "clear": true})");
    auto refuse = [](int status, JSONValue body) {
        return JSONValue(JSONValue::Object{{"endpoint", "POST /api/v1/enroll"}, {"status", status}, {"body", std::move(body)}});
    };
    // With text members only, the "error" text alone is quoted: {"error": "token caducado",
    // "hint": "pide otro"} gives "token caducado". A body with a number in it, or one that is not
    // JSON, is quoted whole. A 201 is refused even with a complete enrolment body. In JSON-RPC,
    // -32602 means invalid parameters and -32603 an internal error.
    const std::vector<Case> cases{
        // First, so that no earlier case has made the identity key.
        {"no key anywhere", {noServerKey}, params(), -32603, noKey},
        {"key ending in a line feed", {}, params(cc->publicKey() + "\n"), -32603, noKey},
        {"201", {serverKeyBack, refuse(201, enrolled201)}, params(), -32603,
            failed + "el CC respondió 201: " + MirvaloJSON::encode(enrolled201)},
        {"401 with error", {refuse(401, json(R"({"error": "token caducado", "hint": "pide otro"})"))}, params(), -32603,
            failed + "el CC respondió 401: token caducado"},
        {"401 with HTML", {refuse(401, JSONValue("<html><body>No autorizado</body></html>"))}, params(), -32603,
            failed + "el CC respondió 401: <html><body>No autorizado</body></html>"},
        {"numeric member", {refuse(401, JSONValue(R"({"error":"no","code":5})"))}, params(), -32603,
            failed + R"(el CC respondió 401: {"error":"no","code":5})"},
        {"numeric token", {}, json(R"({"token": 5, "url": "https://127.0.0.1:1"})"), -32602,
            "ctl.enroll exige {token, url}"},
        {"numeric url", {}, json(R"({"token": "tok-1", "url": 5})"), -32602, "ctl.enroll exige {token, url}"},
        {"no params", {}, std::nullopt, -32602, "ctl.enroll exige {token, url}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cc->forgetRequests();
        for (const JSONValue& script : c.scripts)
            cc->script(script);
        const Answer answer = enroll(c.params);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.message);
        // Without a usable key the agent stops after asking for the server information: no POST
        // goes out and no identity key is made. The key ending in a line feed takes the same path,
        // since it counts as missing and the server offers none.
        if (c.message == noKey) {
            EXPECT_EQ(targets(cc->requests()), std::vector<std::string>{"GET /control/server-info"});
            EXPECT_FALSE(fs::exists(root / "secrets/device-key"));
        }
        EXPECT_FALSE(fs::exists(root / "config/cc.json"));
        EXPECT_FALSE(fs::exists(root / "secrets/cc-device-token"));
        EXPECT_FALSE(fs::exists(root / "secrets/cc-public-key"));
    }

    // A "ccPublicKey" that is no text counts as none: the server's key is pinned.
    cc->script(json(R"({"endpoint": "POST /api/v1/enroll", "clear": true})"));
    // The 401 script was cleared just above; otherwise this enrolment would be refused whatever
    // its key.
    JSONValue numericKey = params();
    (*numericKey.objectValue())["ccPublicKey"] = JSONValue(7);
    const Answer answer = enroll(numericKey);
    ASSERT_TRUE(answer.result) << answer.message;
    EXPECT_EQ(secret("cc-public-key"), cc->publicKey());
}

TEST_F(AgentEnrollment, AnUntrustedCertificateStoresNothing)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    // The system's trust store alone: the test CA is not in it.
    startAgent(true, {{"SSL_CERT_FILE", (home / "no-such-ca.pem").string()}});

    // The key is passed in so that the TLS failure shows. Without one, the failed request for
    // server information would end in the missing key message instead.
    const Answer answer = enroll(params(cc->publicKey()));
    EXPECT_EQ(answer.code, -32603);
    // Only the beginning is compared, as the rest is the detail of the TLS failure.
    EXPECT_TRUE(answer.message.starts_with("enrolamiento falló: falló la conexión TLS con 127.0.0.1: ")) << answer.message;
    // The handshake fails before any HTTP is sent, so the token never left the agent.
    EXPECT_TRUE(cc->requests().empty());
    for (const char* stored : {"secrets/cc-device-token", "secrets/cc-public-key", "secrets/cc-key-id", "config/cc.json"})
        EXPECT_FALSE(fs::exists(root / stored)) << stored;
}

TEST_F(AgentEnrollment, AnEnrolmentAnswersWhileAnotherWaitsForTheControlCentre)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    startAgent();
    // The reply to the POST is held back until release(), which keeps the first enrolment open for
    // as long as the case needs.
    cc->script(json(R"({"endpoint": "POST /api/v1/enroll", "hold": true})"));

    Answer first;
    // call() blocks its thread, so the held enrolment gets a thread, loop and connection of its
    // own. The inner braces close the client before its loop stops.
    std::thread waiting([&] {
        EventLoop own(1);
        {
            Client other(own, root / "run/bus.sock");
            first = other.call("ctl.enroll", params());
        }
        own.stop();
    });
    // Once the POST is recorded, the first enrolment is known to be waiting; calling earlier would
    // not show that two overlap.
    ASSERT_TRUE(eventually([&] { return posts(cc->requests()) == 1; }));

    // Nothing listens on port 1: no server information, no key.
    const Answer second = enroll(json(R"({"token": "tok-2", "url": "http://127.0.0.1:1"})"));
    EXPECT_EQ(second.message, "enrolamiento falló: falta la clave pública del CC (pásala con --cc-public-key)");
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));

    cc->script(json(R"({"endpoint": "POST /api/v1/enroll", "clear": true})"));
    cc->release();
    // `first` is written by the other thread, so it may be read only after the join.
    waiting.join();
    // The held reply was the scripted one: an empty 200 does not decode, and nothing is stored.
    EXPECT_EQ(first.code, -32603) << first.message;
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));
}

// ---- The machine-wide enrolment file ------------------------------------------------------------

TEST_F(AgentEnrollment, TokenOverPlainHTTPToAnotherHostIsWarnedAboutOutsideDevelopment)
{
    const auto hostName = hostNameOnLoopback();
    if (!hostName) GTEST_SKIP() << "el nombre de este equipo no resuelve a 127.0.0.1";
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::http, std::vector<std::string>{"tok-1"});
    const std::string port = cc->url().substr(cc->url().rfind(':') + 1);
    struct Case {
        std::string host;
        bool warned;
    };
    // The same server is reached under two names, so the host in the URL is the only difference
    // between a warning and none.
    for (const Case& c : {Case{*hostName, true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        std::error_code ignored;
        // Clears the enrolment of the previous pass, since an agent that is already enrolled
        // ignores the machine file. On the first pass there may be nothing to remove.
        fs::remove_all(root, ignored);
        // The user and password are there to show that the warning prints the address without
        // them.
        const std::string url = "http://user:pw@" + c.host + ":" + port;
        testsupport::writeFile(machineFile,
            R"({"token": "tok-1", "url": ")" + url + R"(", "ccPublicKey": ")" + cc->publicKey() + R"("})");
        startAgent(false);
        // Enrolment is finished at this point, so a warning that is absent now was not merely
        // late.
        ASSERT_TRUE(agent->waitForError("enrolado desde enrollment.json de máquina (MDM)")) << agent->errors();
        const std::string errors = agent->errors();
        const std::string warning =
            "[mirvalo_agentd] el CC se alcanza sin TLS: http://" + c.host + ":" + port + " — el token viaja sin cifrar";
        EXPECT_EQ(occurrences(errors, warning), c.warned ? 1u : 0u) << errors;
        // The shorter text would also catch a second warning in other words, such as one that
        // includes the user and password.
        EXPECT_EQ(occurrences(errors, "sin TLS"), c.warned ? 1u : 0u) << errors;
        if (c.warned) {
            // The warning has to come before the enrolment is reported, not after it.
            EXPECT_LT(errors.find(warning), errors.find("dispositivo enrolado"));
        }
        stopAgent();
        agent.reset();
    }
}

TEST_F(AgentEnrollment, MachineEnrolmentStaysSilentWithoutAFileAUrlOrWhenEnrolled)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    const std::string noURL = R"({"token": "tok-1"})";
    const std::string whole = R"({"token": "tok-1", "url": ")" + cc->url() + R"("})";
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool enrolledFirst;
    };
    for (const Case& c : {Case{"no file", std::nullopt, false}, Case{"no url", noURL, false}, Case{"enrolled", whole, true}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::remove(machineFile, ignored);
        // Enrols over the bus while no machine file exists. The file is written only after this
        // agent has stopped, so the next start finds a stored enrolment and a complete file
        // together.
        if (c.enrolledFirst) {
            startAgent();
            ASSERT_TRUE(enroll(params()).result);
            stopAgent();
        }
        if (c.file) testsupport::writeFile(machineFile, *c.file);
        // Drops the requests of that first enrolment, so that only those of the start under test
        // are counted.
        cc->forgetRequests();
        startAgent();
        stopAgent();
        // Checked on the unfiltered list, so it is stricter than targets(): a gateway connection
        // would count as well.
        EXPECT_TRUE(cc->requests().empty());
        // Both the success and the retry message of machine enrolment contain this word, so its
        // absence covers the two.
        EXPECT_EQ(agent->errors().find("máquina"), std::string::npos) << agent->errors();
        agent.reset();
    }
}

TEST_F(AgentEnrollment, MachineEnrolmentRetriesARefusingControlCentreUntilItAccepts)
{
    // Created without tokens, so "tok-1" is answered with 401 until addToken() makes it known.
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls);
    testsupport::writeFile(machineFile, R"({"token": "tok-1", "url": ")" + cc->url() + R"("})");
    startAgent(true, {{"MIRVALO_ENROLL_RETRY_MS", "100"}});
    const std::string warning =
        "[mirvalo_agentd] enrolamiento de máquina falló, se reintenta: el CC respondió 401: token de enrolamiento desconocido";
    // Two warnings prove that the agent tries again after a refusal; one would only prove the
    // first attempt.
    ASSERT_TRUE(eventually([&] { return occurrences(agent->errors(), warning) >= 2; })) << agent->errors();

    cc->addToken("tok-1");
    ASSERT_TRUE(agent->waitForError("deviceId=device-1 [mirvalo_agentd] enrolado desde enrollment.json de máquina (MDM)"))
        << agent->errors();
    // Counted after the success, when no more warnings can follow. Each refused attempt makes one
    // POST and one warning, and the accepted one adds a POST: 3 warnings go with 4 POSTs.
    const std::size_t warnings = occurrences(agent->errors(), warning);
    EXPECT_EQ(posts(cc->requests()), warnings + 1);
    EXPECT_EQ(secret("cc-device-token"), "device-token-1");
}

TEST_F(AgentEnrollment, AStopDuringTheRetryPauseEndsAtOnceWithoutAnotherAttempt)
{
    cc = std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls);
    testsupport::writeFile(machineFile, R"({"token": "tok-1", "url": ")" + cc->url() + R"("})");
    // 3,600,000 ms is one hour, so the agent is certain to be inside the pause when the stop
    // arrives.
    startAgent(true, {{"MIRVALO_ENROLL_RETRY_MS", "3600000"}});
    ASSERT_TRUE(agent->waitForError("enrolamiento de máquina falló, se reintenta")) << agent->errors();

    stopAgent();
    // Still one POST and one warning after the exit: the stop interrupted the pause and did not
    // set off a last attempt.
    EXPECT_EQ(posts(cc->requests()), 1u);
    EXPECT_EQ(occurrences(agent->errors(), "enrolamiento de máquina falló"), 1u);
}

} // namespace
