// The vendor gate as a secure-update conformance suite: a real agent in development mode on a temporary root,
// provisioned with an allowlist of one key, driven over its socket by a raw "mirvaloctl-" client that writes its
// requests exactly as the rows give them; between the rotations, seal checks of a trust loaded from the same root show
// what the rotated list lets in.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloProtocol/SignatureAlgorithm.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvalo_agentd/trust/VendorGateVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::eventually;
using testsupport::readFile;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

using ArtifactType = HashManifest::ArtifactType;

// The parse result is dereferenced unchecked, so the text has to be a well-formed date; the
// callers here pass fixed literals.
Date date(const char* text)
{
    return *MirvaloJSON::parseDate(text);
}

// It lies between the two kinds of expiry the rows use: a seal of 2026-01-01 has run out, one of
// farFuture has not. The agent process is not given this clock, so the seal of the service it
// starts carries the 2099 date.
const Date checkNow = date("2026-06-01T00:00:00Z"); // the clock of the seal checks
const Date farFuture = date("2099-01-01T00:00:00Z");
// One id shared by the hand-placed record and the platform seals; the rollback row needs both to
// name the same artifact for 5 to be compared with 4.
const std::string platformId = "net.example.platform";

// The key material is 32 equal bytes, so each run gives the same pair. The id is independent of
// it: keyFrom(0x33, "k1") holds k3's key under k1's name.
Ed25519KeyPair keyFrom(std::uint8_t fill, std::string keyId)
{
    return Ed25519KeyPair(std::vector<std::uint8_t>(32, fill), std::move(keyId));
}

// A rotation to `revision` with `keys`, signed by `signer` over the canonical JSON of the new list.
VendorKeyRotation rotationTo(
    std::int64_t revision, const std::vector<const Ed25519KeyPair*>& keys, const Ed25519KeyPair& signer)
{
    // The signer need not be among the keys, which lets the rows build lists signed by a key they
    // add, drop or do not mention.
    VendorAllowlist list{revision, {}};
    for (const Ed25519KeyPair* key : keys)
        list.keys.push_back(key->vendorKey());
    const std::string payload = list.signingPayload();
    // The signed payload holds the revision and the keys together, so a signature does not carry
    // over to a list that differs in either.
    return {list, signer.sign(byteSpan(payload))};
}

// Gives the params of "ctl.vendor.rotate"; the fixture also pastes this text into the test
// service's behaviour file, so it has to be complete JSON by itself.
std::string text(const VendorKeyRotation& rotation)
{
    return MirvaloJSON::encode(rotation.toJSON());
}

// A bus client that writes each request's text as given, frame by frame, and blocks for its answer.
class RawClient {
  public:
    // Connects and says hello before returning, so an object that exists has been accepted by the
    // agent. Any failing step throws.
    RawClient(const fs::path& socket, const std::string& clientId)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field into a zeroed structure keeps the closing null; the
        // socket path has to fit in that space.
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        if (!fd_ || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        // A receive that gets nothing for 60 seconds fails, and receive() turns that into an
        // exception, so a lost answer ends the test instead of hanging it.
        const timeval patience{60, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        // The hello goes through call() and takes id 1. The client id given here decides later
        // answers: "mirvaloctl-vendor" may use the vendor methods, "net.example.otro" is refused.
        const std::string hello
            = call("service.hello", R"({"clientId":")" + clientId + R"(","protocolVersion":"1.1.0"})");
        // A plain substring test is enough because call() re-encodes the result without spaces.
        if (hello.find(R"("accepted":true)") == std::string::npos) throw std::runtime_error("hello: " + hello);
    }

    // The result as canonical JSON, or the error as "<code> <message>". Without `params` the request has none.
    std::string call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        // Kept as text because it is used twice: pasted into the request and compared with the
        // encoded id of each reply.
        const std::string id = std::to_string(++lastId_);
        // Joined by hand instead of encoded from a value, so odd spacing, extra members or a
        // number such as 2.0 reach the agent unchanged. The method name is not escaped and must
        // need no escaping.
        std::string message = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + '"';
        if (params) message += R"(,"params":)" + *params;
        message += '}';
        const std::string frame = Framing::encode(message);
        // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would
        // kill the test process. A partly sent frame counts as a failure too, since nothing sends
        // the rest.
        if (::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("send");
        // One request is in flight at a time, so frames without this id can be dropped while
        // waiting; each pass blocks in receive() for the next one.
        for (;;) {
            const JSONValue reply = MirvaloJSON::decode(receive());
            const JSONValue* replyId = reply.find("id");
            if (!replyId || MirvaloJSON::encode(*replyId) != id) continue; // a notification
            if (const JSONValue* result = reply.find("result")) return MirvaloJSON::encode(*result);
            // A reply with this id and no result must carry an error with a code and a string
            // message, as both are dereferenced directly.
            const JSONValue& error = *reply.find("error");
            return MirvaloJSON::encode(*error.find("code")) + " " + *error.find("message")->stringValue();
        }
    }

  private:
    // Hands out complete payloads in order of arrival. One read may end inside a frame and yield
    // none, or hold several, so it reads until at least one is ready and queues the surplus.
    std::string receive()
    {
        while (pending_.empty()) {
            char buffer[4096];
            const ssize_t got = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
            // Zero means the agent closed the connection; a negative value is an error or the
            // timeout set in the constructor.
            if (got <= 0) throw std::runtime_error("recv");
            for (std::string& payload : decoder_.append(std::string_view(buffer, static_cast<std::size_t>(got))))
                pending_.push_back(std::move(payload));
        }
        // The text is moved out before the erase, which would otherwise destroy it.
        std::string payload = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return payload;
    }

    FileDescriptor fd_;
    // Carries an unfinished frame from one read to the next, so it has to live as long as the
    // connection.
    FrameDecoder decoder_;
    std::vector<std::string> pending_;
    std::uint64_t lastId_ = 0;
};

// Each test gets its own root, provisioned on disk before the agent starts, because the agent
// takes its allowlist from there at start. The same folder then serves the tests as a second view
// of what the agent did.
class AgentVendorGate : public ::testing::Test {
  protected:
    AgentVendorGate()
    {
        // Revision 1 with k1 alone is the starting point: a first rotation must be signed by k1
        // and offer a higher revision.
        writeFile(vendor / "allowlist.json", MirvaloJSON::encode(VendorAllowlist{1, {k1.vendorKey()}}.toJSON()));
        // A platform record placed by hand: nothing of the system commits one.
        writeFile(vendor / "installed.json", R"({")" + platformId + R"(":5})");

        // A service sealed by k1 that asks for both vendor methods, a good rotation included, as soon as its hello is
        // accepted.
        const fs::path bundle = root / "services/net.example.svc.mirvaloservice";
        writeFile(bundle / "manifest.json",
            R"({"id": "net.example.svc", "version": "1.0.0",
            "displayName": "Servicio", "executables": {"linux-x86_64": "bin/service"}})");
        // Both requests are well formed and the rotation is valid, so a refusal can only concern
        // who is asking.
        writeFile(bundle / "bin/behaviour.json",
            R"({"requests": [{"method": "ctl.vendor.status"}, {"method": "ctl.vendor.rotate", "params": )" + text(good)
                + "}]}");
        fs::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
        // Sealing comes after the last file is written, since the seal covers the files' hashes;
        // writing the manifest, behaviour or program later would leave the bundle not matching it.
        BundleSeal::seal(bundle, "net.example.svc", ArtifactType::service, "1.0.0", 1, farFuture, k1);
        serviceFolder = bundle / "bin";
        startAgent();
    }

    // Stopping here makes an exit code of 0 part of the test, and the process is gone before the
    // temporary folder is removed.
    ~AgentVendorGate() override { stopAgent(); }

    // Serves the first start and the restart alike: the root is the same, so a later agent finds
    // what the earlier one left on disk.
    void startAgent()
    {
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        // The client tries to connect just once, so the agent must have reported that it is up
        // first. On failure this returns early and leaves `local` empty.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        local = std::make_unique<RawClient>(root / "run/bus.sock", "mirvaloctl-vendor");
    }

    void stopAgent()
    {
        // The client goes first, so its connection is closed before the agent is asked to stop.
        local.reset();
        // With no agent running this does nothing, so a test may stop the agent itself and the
        // destructor can still call it.
        if (!agent) return;
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        // Saved after the exit, so the lines of the orderly stop are included, and before the
        // reset, which discards the program object holding them.
        logsBefore += agent->errors();
        agent.reset();
    }

    // Everything the agents of this test logged so far.
    std::string agentLog() const { return logsBefore + (agent ? agent->errors() : std::string()); }

    // The allowlist as it lies on disk.
    VendorAllowlist onDisk(const char* name = "allowlist.json") const
    {
        // Reads the file again at each call, so a check sees what the agent last wrote.
        return VendorAllowlist::decode(MirvaloJSON::parse(readFile(vendor / name)));
    }

    // A trust of the same root, as the next start of the agent loads it, with the clock of the checks.
    std::shared_ptr<VendorTrust> trustOnDisk() const
    {
        // Loaded anew for each check, so a rotation made by the agent in between counts. An empty
        // result means the root is not provisioned, which would make the checks meaningless, hence
        // the exception.
        auto trust = VendorTrust::loadIfProvisioned(root, Logger("test", "AgentVendorGate"), [] { return checkNow; });
        if (!trust) throw std::runtime_error("no trust");
        return trust;
    }

    // A small folder sealed as given.
    fs::path sealed(const std::string& name, const std::string& id, ArtifactType type, std::int64_t monotonic,
        const Ed25519KeyPair& key, Date expires = farFuture)
    {
        // The name picks the folder and also goes into the program's bytes; each row uses its own,
        // so no row writes into a folder sealed by another.
        const fs::path folder = home / "bundles" / name;
        writeFile(folder / "manifest.json", R"({"id":")" + id + R"(","version":"1.0.0"})");
        // The literal is split because a hex escape takes all hex digits that follow: joined up,
        // the E of ELF would be read as part of it.
        writeFile(folder / "bin/linux-x86_64/program", "\x7f"
                                                       "ELF "
                                                           + name);
        BundleSeal::seal(folder, id, type, "1.0.0", monotonic, expires, key);
        return folder;
    }

    // "aceptado", or the text the check refused the folder with.
    static std::string outcome(const std::function<void()>& check)
    {
        // Only the project's Error becomes text to compare. Anything else, such as the "no trust"
        // exception, passes through and fails the test instead of looking like a refusal.
        try {
            check();
            return "aceptado";
        } catch (const Error& error) {
            return error.description();
        }
    }

    // The manifest is built here with the id and version the service rows seal under, so the
    // outcome turns on the signing key.
    std::string serviceCheck(const fs::path& bundle) const
    {
        ServiceManifest manifest;
        manifest.id = "net.example.check";
        manifest.version = "1.0.0";
        return outcome([&] { VendorGateVerifier(trustOnDisk()).verify(bundle, manifest); });
    }

    // No manifest is passed: the version offered comes from the seal and is held against the
    // record in "installed.json".
    std::string platformCheck(const fs::path& bundle) const
    {
        return outcome([&] { trustOnDisk()->verifyPlatformBundle(bundle); });
    }

    // Members are initialised in this order and lean on earlier ones: root on home, vendor on
    // root, the good rotation on k1 and k2. Moving one above its source would read an object not
    // yet built.
    TemporaryFolder home;
    fs::path root = home / "root";
    fs::path vendor = root / "vendor";
    // Where the test service leaves "answers.json", read by the row about the service's own
    // requests.
    fs::path serviceFolder;
    // The starting list holds k1, the accepted rotations add k2 and then drop k1, and k3 appears
    // only in rotations that are refused.
    const Ed25519KeyPair k1 = keyFrom(0x11, "k1");
    const Ed25519KeyPair k2 = keyFrom(0x22, "k2");
    const Ed25519KeyPair k3 = keyFrom(0x33, "k3");
    // The good rotation: revision 1 to 2, adding k2, signed by k1.
    const VendorKeyRotation good = rotationTo(2, {&k1, &k2}, k1);
    std::unique_ptr<testsupport::RunningProgram> agent;
    std::unique_ptr<RawClient> local;
    // Logs of agents already stopped, so that the final counts span the restart.
    std::string logsBefore;
};

} // namespace

// The rows are one story told to one agent: each starts from the list the previous one left, at
// revision 1, then 2, then 3. Moving or removing an accepted row changes what the later ones
// should see.
TEST_F(AgentVendorGate, ConformanceTable)
{
    // This prefix marks rotations that could be read but were turned down. Artefacts that cannot
    // be decoded answer -32603 instead, with the field at fault.
    const std::string refused = "-32602 rotación rechazada: ";
    // Taken from the writer's own naming function, so the row that blocks this path and the check
    // for leftovers look at the file the agent really uses.
    const fs::path temporary = AtomicFile::temporaryPath(vendor / "allowlist.json");
    auto rotate = [&](const VendorKeyRotation& rotation) { return local->call("ctl.vendor.rotate", text(rotation)); };
    // For texts a VendorKeyRotation cannot hold or would not write, such as a revision of 2.5. The
    // rewritten good rotation goes this way too: its signature still verifies because it covers
    // the canonical form of the list, not the bytes sent.
    auto rotateText = [&](const std::string& params) { return local->call("ctl.vendor.rotate", params); };
    // Takes the rotation by value, so changing its signature leaves the shared good one intact for
    // later rows.
    auto withSignature = [&](VendorKeyRotation rotation, auto change) {
        change(rotation.signature);
        return rotation;
    };
    // The good rotation as another writer might send it: members reordered, spaced, with members the record does not
    // name.
    const std::string goodRewritten = R"({ "signature" : { "signature" : ")" + good.signature.signature +
                                      R"(", "algorithm":"ed25519", "keyId" : "k1", "note": "x" },
          "comment": "rotación 2",
          "newAllowlist": { "keys": [ { "publicKey": ")"
                                      + k1.vendorKey().publicKey + R"(", "keyId": "k1", "extra": 1 },
                                       { "keyId": "k2", "publicKey": ")"
                                      + k2.vendorKey().publicKey + R"(" } ],
                            "revision" : 2.0 } })";
    // k1 may sign its own removal because a rotation is judged by the list in force, here k1 and
    // k2, not by the list it brings.
    const VendorKeyRotation dropK1 = rotationTo(3, {&k2}, k1);

    // The action gives one text to compare; the other fields describe the state expected after it,
    // whether or not the action was accepted.
    struct Row {
        const char* name;
        std::function<std::string()> act;
        std::string outcome;
        std::int64_t revision;              // in force afterwards, on disk and in "ctl.vendor.status" alike
        std::optional<std::int64_t> backup; // the revision kept in "allowlist.json.bak"; none: no backup
    };
    // The whole table is built before any action runs. The actions capture by reference, so the
    // rotations and helpers above have to outlive the loop.
    const Row rows[] = {
        // Refused rotations: nothing changes on disk or in the status.
        {"signed by the new key only",
            [&] {
                // k2 is in the offered list but not in the one in force, so a new key cannot vouch
                // for itself.
                return rotate(rotationTo(2, {&k1, &k2}, k2));
            },
            refused + "keyId 'k2' no está en la allowlist vendor", 1, std::nullopt},
        {"signed by an unknown key",
            [&] {
                return rotate(rotationTo(2, {&k1, &k2}, k3));
            },
            refused + "keyId 'k3' no está en la allowlist vendor", 1, std::nullopt},
        {"k1's id over k3's signature",
            [&] {
                // The id is found in the list, so this gets past the lookup and fails only when
                // the signature is checked with the real k1.
                return rotate(rotationTo(2, {&k1, &k2}, keyFrom(0x33, "k1")));
            },
            refused + "la firma no verifica bajo la clave 'k1'", 1, std::nullopt},
        {"another algorithm",
            [&] { return rotate(withSignature(good, [](VendorSignature& s) { s.algorithm = "rsa-pss"; })); },
            refused + "algoritmo 'rsa-pss' no soportado (se exige ed25519)", 1, std::nullopt},
        {"broken base64",
            [&] { return rotate(withSignature(good, [](VendorSignature& s) { s.signature.insert(4, "*"); })); },
            refused + "firma malformada (base64 inválido)", 1, std::nullopt},
        {"the revision in force, validly signed",
            [&] {
                // The signature is good, which leaves the revision as the only ground: it must be
                // higher than the current one, and 1 is not above 1.
                return rotate(rotationTo(1, {&k1, &k2}, k1));
            },
            refused + "rotación no monotónica: revision vigente 1, ofrecida 1", 1, std::nullopt},
        {"mix-and-match: the good signature on another list",
            [&] {
                // The list built here loses its own signature and gets one made over k1 and k2,
                // while it names k1 and k3.
                return rotate({rotationTo(2, {&k1, &k3}, k1).newAllowlist, good.signature});
            },
            refused + "la firma no verifica bajo la clave 'k1'", 1, std::nullopt},
        {"no params", [&] { return local->call("ctl.vendor.rotate"); },
            "-32602 ctl.vendor.rotate exige el artefacto de rotación", 1, std::nullopt},
        {"an empty object", [&] { return rotateText("{}"); }, "-32603 newAllowlist: falta el campo obligatorio", 1,
            std::nullopt},
        {"a revision with a fraction",
            [&] { return rotateText(R"({"newAllowlist": {"revision": 2.5, "keys": []}, "signature": {}})"); },
            "-32603 newAllowlist.revision: se esperaba un entero de 64 bits", 1, std::nullopt},
        {"a caller that is no local program",
            [&] {
                // The params are the valid rotation, so both refusals come from the client id
                // alone.
                RawClient stranger(root / "run/bus.sock", "net.example.otro");
                return stranger.call("ctl.vendor.status") + " | " + stranger.call("ctl.vendor.rotate", text(good));
            },
            "-32001 solo una interfaz local (mirvaloctl o la app) puede invocar "
            "ctl.vendor.status | -32001 solo una "
            "interfaz local (mirvaloctl o la app) puede invocar ctl.vendor.rotate",
            1, std::nullopt},
        {"the service itself, bound to its process",
            [&] {
                const fs::path answers = serviceFolder / "answers.json";
                // The service asks on its own after its hello, so the answers may not be there
                // yet. The wait is for the second refusal, whose text names the rotate method.
                EXPECT_TRUE(eventually([&] { return readIfPresent(answers).find("rotate") != std::string::npos; }))
                    << agentLog();
                return readIfPresent(answers);
            },
            R"([{"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la app) puede invocar )"
            R"(ctl.vendor.status"}},{"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la )"
            R"(app) puede invocar ctl.vendor.rotate"}}])",
            1, std::nullopt},
        {"a folder where the temporary file goes",
            [&] {
                // A directory at that path makes opening the file fail with EISDIR, and the child
                // keeps it from being removed as an empty folder. The rotation is valid, so this
                // shows that a failed write leaves revision 1 in force.
                fs::create_directories(temporary / "blocker");
                const std::string answer = rotate(good);
                // Cleared at once, because the next row needs the path free for the first accepted
                // rotation.
                fs::remove_all(temporary);
                return answer;
            },
            "-32603 " + SystemError(EISDIR, "no se pudo escribir", temporary).description(), 1, std::nullopt},
        // Accepted: judged by k1, in force, on disk, the earlier list kept.
        {"signed by the old key, rewritten", [&] { return rotateText(goodRewritten); }, R"({"revision":2})", 2, 1},
        {"the accepted rotation again", [&] { return rotate(good); },
            refused + "rotación no monotónica: revision vigente 2, ofrecida 2", 2, 1},
        {"dropping k1, signed by k1", [&] { return rotate(dropK1); }, R"({"revision":3})", 3, 2},
        {"an older one after a newer", [&] { return rotate(good); },
            refused + "rotación no monotónica: revision vigente 3, ofrecida 2", 3, 2},
        {"k1 signs no more",
            [&] {
                // Revision 4 is high enough and the signature is genuine; what fails is that k1
                // left the list at revision 3.
                return rotate(rotationTo(4, {&k1, &k2}, k1));
            },
            refused + "keyId 'k1' no está en la allowlist vendor", 3, 2},
        // What the list in force lets in.
        {"a service sealed by k1",
            [&] { return serviceCheck(sealed("svc-k1", "net.example.check", ArtifactType::service, 1, k1)); },
            "verificación vendor: keyId 'k1' no está en la allowlist vendor", 3, 2},
        {"a service sealed by k2",
            [&] { return serviceCheck(sealed("svc-k2", "net.example.check", ArtifactType::service, 1, k2)); },
            "aceptado", 3, 2},
        {"a platform sealed by k1",
            [&] { return platformCheck(sealed("pl-k1", platformId, ArtifactType::platform, 6, k1)); },
            "verificación vendor: keyId 'k1' no está en la allowlist vendor", 3, 2},
        {"a platform sealed by k2",
            [&] { return platformCheck(sealed("pl-k2", platformId, ArtifactType::platform, 6, k2)); }, "aceptado", 3,
            2},
        // Platform artifacts against the record placed by hand (5).
        {"platform frozen: expired",
            [&] {
                // Key, type and version 6 would all pass, so the date alone decides. The next row
                // sets the expiry equal to the clock and is refused as well: a seal is valid only
                // strictly before its expiry.
                return platformCheck(
                    sealed("pl-old", platformId, ArtifactType::platform, 6, k2, date("2026-01-01T00:00:00Z")));
            },
            "verificación vendor: manifest vencido: expiró 2026-01-01 00:00:00 "
            "+0000, ahora es 2026-06-01 00:00:00 +0000",
            3, 2},
        {"platform frozen: expiring this very second",
            [&] { return platformCheck(sealed("pl-now", platformId, ArtifactType::platform, 6, k2, checkNow)); },
            "verificación vendor: manifest vencido: expiró 2026-06-01 00:00:00 "
            "+0000, ahora es 2026-06-01 00:00:00 +0000",
            3, 2},
        {"platform rollback below the record",
            [&] { return platformCheck(sealed("pl-4", platformId, ArtifactType::platform, 4, k2)); },
            "verificación vendor: anti-rollback: instalado monotonicVersion=5, "
            "ofrecido 4",
            3, 2},
        {"platform at the recorded version, nothing committed",
            [&] {
                // Version 5 against a recorded 5 is accepted, where 4 was not. The record is
                // compared byte for byte around the check to show that verifying does not write
                // it.
                const std::string record = readFile(vendor / "installed.json");
                std::string answer = platformCheck(sealed("pl-5", platformId, ArtifactType::platform, 5, k2));
                if (readFile(vendor / "installed.json") != record) answer += ", committed";
                return answer;
            },
            "aceptado", 3, 2},
        {"a service seal offered as the platform",
            [&] { return platformCheck(sealed("pl-svc", platformId, ArtifactType::service, 6, k2)); },
            "artifactType 'service' no es el esperado para esta operación", 3, 2},
        {"platform files changed after sealing",
            [&] {
                const fs::path folder = sealed("pl-changed", platformId, ArtifactType::platform, 6, k2);
                // The seal and its signature stay as they were; only the program's bytes differ,
                // so the file hash is what gives the change away.
                writeFile(folder / "bin/linux-x86_64/program", "\x7f"
                                                               "ELF evil");
                return platformCheck(folder);
            },
            "sha256 no coincide: bin/linux-x86_64/program", 3, 2},
        // The next start loads the rotated list.
        {"after a restart",
            [&] {
                // With the first process gone, the status can only come from the files, which
                // shows the rotation was stored and not just held in memory.
                stopAgent();
                startAgent();
                return local->call("ctl.vendor.status");
            },
            R"({"keys":["k2"],"revision":3})", 3, 2},
    };

    // Fixes the starting state; if it were different, none of the rows below would mean anything,
    // so the test stops here.
    ASSERT_EQ(local->call("ctl.vendor.status"), R"({"keys":["k1"],"revision":1})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.act(), row.outcome);
        // The restart row replaces the client, and the checks below need a connected one.
        ASSERT_TRUE(local);
        const VendorAllowlist inForce = onDisk();
        EXPECT_EQ(inForce.revision, row.revision);
        std::string keys;
        // Key ids are joined in list order, so revision 2 gives "k1","k2" and the expected status
        // {"keys":["k1","k2"],"revision":2}.
        for (const VendorKey& key : inForce.keys)
            keys += (keys.empty() ? "\"" : ",\"") + key.keyId + "\"";
        // The expected text comes from the file just read, so a list in memory that differs from
        // the one on disk fails here even if the revisions agree.
        EXPECT_EQ(local->call("ctl.vendor.status"),
            R"({"keys":[)" + keys + R"(],"revision":)" + std::to_string(inForce.revision) + "}");
        // No backup may appear while rotations are only refused. Once there is one, a refusal
        // leaves it alone: after the repeated revision 2 it still holds revision 1.
        EXPECT_EQ(fs::exists(vendor / "allowlist.json.bak"), row.backup.has_value());
        if (row.backup) {
            EXPECT_EQ(onDisk("allowlist.json.bak").revision, *row.backup);
        }
        // Checked after accepted and refused rows alike: no half-finished write may stay beside
        // the allowlist.
        EXPECT_FALSE(fs::exists(temporary));
    }

    // Written compact, exactly the accepted list; each rotation announced once with its key ids.
    EXPECT_EQ(readFile(vendor / "allowlist.json"), MirvaloJSON::encode(dropK1.newAllowlist.toJSON()));
    // Only one earlier list is kept: the second accepted rotation replaced the backup of revision
    // 1 with the list of revision 2.
    EXPECT_EQ(onDisk("allowlist.json.bak"), good.newAllowlist);
    const std::string log = agentLog();
    EXPECT_EQ(testsupport::occurrences(log, "allowlist vendor rotada a revision 2 (k1, k2)"), 1u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "allowlist vendor rotada a revision 3 (k2)"), 1u) << log;
    // The total matches the two announcements above, so neither a refused rotation nor the restart
    // logged one.
    EXPECT_EQ(testsupport::occurrences(log, "allowlist vendor rotada"), 2u) << log;
}
