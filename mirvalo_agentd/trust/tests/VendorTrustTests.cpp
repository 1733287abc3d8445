// The vendor gate as a secure-update test suite: each case builds real sealed bundles in a
// temporary data root and runs them through the trust and the gate exactly as discovery does.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/SignatureAlgorithm.h"
#include "tests/support/TemporaryFolder.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvalo_agentd/trust/CompositeVerifier.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/trust/VendorGateVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

using Installed = std::map<std::string, std::int64_t>;
using ArtifactType = HashManifest::ArtifactType;

Date date(const char* text)
{
    // `text` must be a date that parseDate accepts, because the result is dereferenced without a
    // check.
    return *MirvaloJSON::parseDate(text);
}

// The clock handed to each loaded trust. Being fixed, it keeps the expiry cases independent of the
// day the tests run; the default seal expiry of 2031 lies after it.
const Date testNow = date("2026-06-01T00:00:00Z");
const std::string serviceId = "net.example.svc";

Ed25519KeyPair keyFrom(std::uint8_t fill, std::string keyId)
{
    // The seed is 32 equal bytes, so a key depends on `fill` alone and is the same in every run.
    // Two keys may share an id and still differ, which the impostor key relies on.
    return Ed25519KeyPair(std::vector<std::uint8_t>(32, fill), std::move(keyId));
}

ServiceManifest manifestOf(std::string id, std::string version)
{
    // Only the id and the version are set, the two values the gate's mismatch refusals speak of.
    ServiceManifest manifest;
    manifest.id = std::move(id);
    manifest.version = std::move(version);
    return manifest;
}

// A rotation to `revision` with `keys`, signed by `signer` over the canonical JSON of the new list.
VendorKeyRotation rotationTo(std::int64_t revision, const std::vector<const Ed25519KeyPair*>& keys,
                             const Ed25519KeyPair& signer)
{
    // The signer need not be in `keys`. A rotation can therefore drop the key that signs it, or be
    // signed by a key that only the new list holds.
    VendorAllowlist list{revision, {}};
    for (const Ed25519KeyPair* key : keys) list.keys.push_back(key->vendorKey());
    const std::string payload = list.signingPayload();
    return {list, signer.sign(byteSpan(payload))};
}

// What a test bundle is sealed as.
struct Seal {
    // The defaults describe a bundle the gate accepts under the provisioned allowlist, so a case
    // names only the fields it is about. Cases use designated initializers, which must follow the
    // declaration order: moving a field here breaks them.
    std::string artifactId = serviceId;
    ArtifactType type = ArtifactType::service;
    std::string version = "1.2.0";
    std::int64_t monotonic = 5;
    Date expires = date("2031-01-01T00:00:00Z");
    const Ed25519KeyPair* key = nullptr; // the allowlisted vendor key when none
};

// A data root whose vendor folder the tests provision, with the log lines of the trust.
class VendorTrustTest : public ::testing::Test {
public:
    void provision(const VendorAllowlist& allowlist) { writeFile(vendor / "allowlist.json", MirvaloJSON::encode(allowlist.toJSON())); }
    // Revision 1 with one key: a rotation has to offer at least revision 2 and be signed by
    // `vendorKey`.
    void provision() { provision(VendorAllowlist{1, {vendorKey.vendorKey()}}); }

    void writeInstalled(const Installed& installed)
    {
        // The record is one flat JSON object from artifact id to version, for example
        // {"a":5,"b":2}.
        boost::json::object document;
        for (const auto& [id, monotonic] : installed) document[id] = monotonic;
        writeFile(vendor / "installed.json", MirvaloJSON::encode(boost::json::value(std::move(document))));
    }

    // "vendor/installed.json" as it stands on disk; nothing when absent.
    std::optional<Installed> installedOnDisk() const
    {
        // Reads the file itself and not the trust, so a test can compare what was persisted with
        // what the trust holds in memory.
        if (!fs::exists(vendor / "installed.json")) return std::nullopt;
        return readJSON<Installed>(MirvaloJSON::parse(readFile(vendor / "installed.json")));
    }

    // A logger whose lines are kept in `into` as their level, a blank and their message.
    Logger capturingLogger(std::string component, std::vector<std::string>& into)
    {
        // The sink keeps references to the fixture and to `into`, so both must outlive the logger
        // and its copies.
        Logger logger("net.kelvandor.mirvalo.agentd", component);
        logger.setSink([this, &into, marker = "[" + component + "] "](std::string_view line) {
            // The level is the second blank-separated word and the message is what follows the
            // component marker: a line shaped like "T error [VendorTrust] text" is kept as "error
            // text".
            const std::size_t levelStart = line.find(' ') + 1;
            const std::string_view level = line.substr(levelStart, line.find(' ', levelStart) - levelStart);
            const std::string_view message = line.substr(line.find(marker) + marker.size());
            // Some tests use one trust from several threads, so lines may arrive at the same time.
            std::lock_guard guard(logLock);
            into.push_back(std::string(level) + " " + std::string(message));
        });
        return logger;
    }

    std::shared_ptr<VendorTrust> load()
    {
        // Each call reads the disk afresh into a new trust with the fixed clock. A second call in
        // a test therefore stands for a restart of the agent.
        return VendorTrust::loadIfProvisioned(root, capturingLogger("VendorTrust", logs), [] { return testNow; });
    }

    // A service folder with a manifest, an executable and a document, sealed as `seal` says.
    fs::path makeBundle(const std::string& name, const Seal& seal = {}, const std::string& executable = "\x7f" "ELF v1")
    {
        return makeBundleAt(folder / "bundles" / name, seal, executable);
    }
    // Writes the files first and seals last, because the seal covers them as they stand at that
    // moment; tests that tamper do so after this returns. The literal is split behind "\x7f"
    // because the E that follows would otherwise be read as another hex digit.
    fs::path makeBundleAt(const fs::path& bundle, const Seal& seal = {}, const std::string& executable = "\x7f" "ELF v1")
    {
        // Id and version repeat the seal's, so the bundle agrees with itself. Tests that call a
        // gate directly pass their own ServiceManifest to create a mismatch; this file matters
        // when the registry scans the folder.
        writeFile(bundle / "manifest.json", R"({"id":")" + seal.artifactId + R"(","version":")" + seal.version +
                                                R"(","displayName":"Servicio","executables":{"linux-x86_64":"bin/linux-x86_64/svc"}})");
        writeFile(bundle / "bin/linux-x86_64/svc", executable);
        fs::permissions(bundle / "bin/linux-x86_64/svc", fs::perms::owner_all);
        writeFile(bundle / "docs/readme.txt", "léame");
        BundleSeal::seal(bundle, seal.artifactId, seal.type, seal.version, seal.monotonic, seal.expires,
                         seal.key != nullptr ? *seal.key : vendorKey);
        return bundle;
    }

    // The text the gate refuses a bundle with, or nothing when it accepts it.
    static std::optional<std::string> refusal(const BundleVerifier& gate, const fs::path& bundle, const ServiceManifest& manifest)
    {
        try {
            // Refusals of the seal check and of the trust are both caught through the common base
            // Error. An exception of another type escapes and fails the test.
            gate.verify(bundle, manifest);
            return std::nullopt;
        } catch (const Error& error) {
            return error.description();
        }
    }

    // The order of these members matters: `root` is initialised from `folder` and `vendor` from
    // `root`.
    TemporaryFolder folder;
    fs::path root = folder / "root";
    fs::path vendor = root / "vendor";
    Ed25519KeyPair vendorKey = keyFrom(0x11, "vendor-2026");
    Ed25519KeyPair outsiderKey = keyFrom(0x22, "rogue");
    Ed25519KeyPair impostorKey = keyFrom(0x33, "vendor-2026"); // an allowlisted id, another key
    std::mutex logLock;
    std::vector<std::string> logs;
};

// Runs each case on a fresh data root: load the trust, seal a bundle, pass it through the gate,
// then compare the refusal text, the version in memory and the file on disk. An accepted bundle
// must raise the record, a refused one must leave it alone.
TEST_F(VendorTrustTest, GateCases)
{
    struct Case {
        const char* name;
        std::optional<std::int64_t> installedBefore; // for the service, in "vendor/installed.json" at load
        Seal seal;
        ServiceManifest manifest;
        std::optional<std::string> refusal; // nothing: accepted
        std::optional<std::int64_t> installedAfter;
    };
    const ServiceManifest manifest = manifestOf(serviceId, "1.2.0");
    // The boundaries differ: an expiry equal to the clock is already expired, while a monotonic
    // version equal to the installed one still passes. Build metadata counts in the version
    // comparison, so 1.2.0 and 1.2.0+build.7 do not match. When several findings meet, the text
    // joins them with "; " in the order key, expiry, rollback.
    const Case cases[] = {
        {"allowlisted key, first install", std::nullopt, {}, manifest, std::nullopt, 5},
        {"key outside the allowlist", std::nullopt, {.key = &outsiderKey}, manifest,
         "verificación vendor: keyId 'rogue' no está en la allowlist vendor", std::nullopt},
        {"allowlisted key id, signature of another key", std::nullopt, {.key = &impostorKey}, manifest,
         "verificación vendor: la firma no verifica bajo la clave 'vendor-2026'", std::nullopt},
        {"expired", std::nullopt, {.expires = date("2026-01-01T00:00:00Z")}, manifest,
         "verificación vendor: manifest vencido: expiró 2026-01-01 00:00:00 +0000, ahora es 2026-06-01 00:00:00 +0000", std::nullopt},
        {"expiring this very second", std::nullopt, {.expires = testNow}, manifest,
         "verificación vendor: manifest vencido: expiró 2026-06-01 00:00:00 +0000, ahora es 2026-06-01 00:00:00 +0000", std::nullopt},
        {"rollback below the installed version", 5, {.monotonic = 4}, manifest,
         "verificación vendor: anti-rollback: instalado monotonicVersion=5, ofrecido 4", 5},
        {"the installed version again", 5, {.monotonic = 5}, manifest, std::nullopt, 5},
        {"a newer version", 5, {.monotonic = 6}, manifest, std::nullopt, 6},
        {"every vendor finding at once", 5, {.monotonic = 4, .expires = date("2020-01-01T00:00:00Z"), .key = &outsiderKey},
         manifest,
         "verificación vendor: keyId 'rogue' no está en la allowlist vendor; manifest vencido: expiró 2020-01-01 00:00:00 +0000, "
         "ahora es 2026-06-01 00:00:00 +0000; anti-rollback: instalado monotonicVersion=5, ofrecido 4",
         5},
        {"a platform artifact", std::nullopt, {.type = ArtifactType::platform}, manifest,
         "artifactType 'platform' no es el esperado para esta operación", std::nullopt},
        {"sealed for another service", std::nullopt, {.artifactId = "net.example.other"}, manifest,
         "el sello es de 'net.example.other' pero el manifest declara 'net.example.svc'", std::nullopt},
        {"a prerelease sealed, a release declared", std::nullopt, {.version = "1.2.0-rc.1"}, manifest,
         "el sello es v1.2.0-rc.1 pero el manifest declara v1.2.0", std::nullopt},
        {"an equal version written differently", std::nullopt, {}, manifestOf(serviceId, "1.2.0+build.7"),
         "el sello es v1.2.0 pero el manifest declara v1.2.0+build.7", std::nullopt},
    };

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the data root is reset, which also removes a backup left by an earlier case.
        // Bundles live outside it, so each gets its own index in its name.
        fs::remove_all(root);
        provision();
        // The second id shows that a raise rewrites the file without losing other records: going
        // from 5 to 6 must give 6 for the service and still 3 for net.example.keep.
        if (c.installedBefore) writeInstalled({{serviceId, *c.installedBefore}, {"net.example.keep", 3}});
        const std::optional<Installed> before = installedOnDisk();

        const std::shared_ptr<VendorTrust> trust = load();
        ASSERT_NE(trust, nullptr);
        const VendorGateVerifier gate(trust);
        const fs::path bundle = makeBundle("case-" + std::to_string(index++), c.seal);

        EXPECT_EQ(refusal(gate, bundle, c.manifest), c.refusal);
        EXPECT_EQ(trust->snapshot(serviceId).installedMonotonic, c.installedAfter);
        // Covers refusals and the equal version alike, since in both the value before and after is
        // the same.
        if (c.installedAfter == c.installedBefore) {
            // Nothing was raised, so nothing was written.
            EXPECT_EQ(installedOnDisk(), before);
            // A rewrite with identical content would pass the comparison above but leave a backup,
            // so its absence shows that no write took place.
            EXPECT_FALSE(fs::exists(vendor / "installed.json.bak"));
        } else {
            // On a first install there is no file yet, so the expected map starts empty and ends
            // with the service at 5.
            Installed expected = before.value_or(Installed{});
            expected[serviceId] = *c.installedAfter;
            EXPECT_EQ(installedOnDisk(), expected);
        }
        // The gate reports a refusal through its exception; the trust itself logs nothing for it.
        EXPECT_TRUE(logs.empty());
    }
}

// Files changed after sealing: whatever was swapped, added, removed or re-labelled, the seal
// check refuses it and nothing is committed.
TEST_F(VendorTrustTest, MixAndMatchIsRefusedBySealCheck)
{
    struct Case {
        const char* name;
        // The fixture is passed in because one case has to build and seal a second bundle of its
        // own.
        std::function<void(VendorTrustTest&, const fs::path& bundle)> tamper;
        std::string refusal;
    };
    const Case cases[] = {
        {"executable replaced",
         [](VendorTrustTest&, const fs::path& bundle) { writeFile(bundle / "bin/linux-x86_64/svc", "\x7f" "ELF evil"); },
         "sha256 no coincide: bin/linux-x86_64/svc"},
        {"seal of an older release over the files of this one",
         [](VendorTrustTest& t, const fs::path& bundle) {
             // The older bundle is properly sealed, and its version 7 is above the recorded 5.
             // Neither the signature nor the rollback check can refuse it; only the hash of the
             // executable, "v0" against "v8", gives the mix away.
             const fs::path older = t.makeBundle("older", {.monotonic = 7}, "\x7f" "ELF v0");
             // Removed first, because fs::copy without an overwrite option fails on files that
             // already exist.
             fs::remove_all(bundle / "vendor");
             fs::copy(older / "vendor", bundle / "vendor", fs::copy_options::recursive);
         },
         "sha256 no coincide: bin/linux-x86_64/svc"},
        {"monotonic version raised without signing again",
         [](VendorTrustTest&, const fs::path& bundle) {
             // Only the number changes and the old signature stays. The key id is still in the
             // allowlist, so the refusal has to come from the signature no longer matching the
             // content.
             HashManifest sealed = readJSON<HashManifest>(MirvaloJSON::parse(readFile(bundle / BundleSeal::manifestFile)));
             sealed.monotonicVersion = 99;
             writeFile(bundle / BundleSeal::manifestFile, MirvaloJSON::encode(sealed.toJSON()));
         },
         "verificación vendor: la firma no verifica bajo la clave 'vendor-2026'"},
        {"file added", [](VendorTrustTest&, const fs::path& bundle) { writeFile(bundle / "bin/linux-x86_64/inject.so", "x"); },
         "archivo presente pero no listado en el manifest: bin/linux-x86_64/inject.so"},
        {"file removed", [](VendorTrustTest&, const fs::path& bundle) { fs::remove(bundle / "docs/readme.txt"); },
         "archivo del manifest ausente en el bundle: docs/readme.txt"},
        {"file replaced by a link out of the bundle",
         [](VendorTrustTest&, const fs::path& bundle) {
             // The path must be free before the link is made, as create_symlink does not replace
             // an existing file.
             fs::remove(bundle / "docs/readme.txt");
             fs::create_symlink("/etc/passwd", bundle / "docs/readme.txt");
         },
         "no es un archivo regular (symlinks no permitidos): docs/readme.txt"},
    };

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        provision();
        writeInstalled({{serviceId, 5}});
        const std::shared_ptr<VendorTrust> trust = load();
        ASSERT_NE(trust, nullptr);
        // Version 8 is above the recorded 5, so the untouched bundle would pass; each refusal
        // below is due to the tampering alone.
        const fs::path bundle = makeBundle("mix-" + std::to_string(index++), {.monotonic = 8}, "\x7f" "ELF v8");
        c.tamper(*this, bundle);

        EXPECT_EQ(refusal(VendorGateVerifier(trust), bundle, manifestOf(serviceId, "1.2.0")), c.refusal);
        // Still 5 and not 8: the record may rise only after the whole check has passed.
        EXPECT_EQ(trust->snapshot(serviceId).installedMonotonic, 5);
        EXPECT_EQ(installedOnDisk(), (Installed{{serviceId, 5}}));
    }
}

// Every gate over the trust, and the next start of the agent, see what one gate accepted:
// an older copy of the service can no longer pass.
TEST_F(VendorTrustTest, AcceptedVersionRaisesTheBarEverywhereAndAcrossRestarts)
{
    provision();
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // Two gates over one trust: neither holds a version of its own, so what one accepts binds the
    // other at once.
    const VendorGateVerifier discovery(trust);
    const VendorGateVerifier installer(trust);
    const ServiceManifest manifest = manifestOf(serviceId, "1.2.0");
    const fs::path older = makeBundle("older", {.monotonic = 3});
    const fs::path newer = makeBundle("newer", {.monotonic = 4});

    // The order is the point of the test: version 3 passes as a first install, 4 raises the
    // record, and the same copy of 3 is then refused by the gate that had accepted it.
    EXPECT_EQ(refusal(discovery, older, manifest), std::nullopt);
    EXPECT_EQ(refusal(installer, newer, manifest), std::nullopt);
    const std::string rollback = "verificación vendor: anti-rollback: instalado monotonicVersion=4, ofrecido 3";
    EXPECT_EQ(refusal(discovery, older, manifest), rollback);
    EXPECT_EQ(installedOnDisk(), (Installed{{serviceId, 4}}));
    // The write before kept the earlier record.
    EXPECT_EQ(readJSON<Installed>(MirvaloJSON::parse(readFile(vendor / "installed.json.bak"))), (Installed{{serviceId, 3}}));

    // A new trust that knows only what is on disk, so the refusal below proves that the raise to 4
    // was persisted. The equal version 4 still passes, otherwise the installed service could not
    // start again.
    const std::shared_ptr<VendorTrust> restarted = load();
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(refusal(VendorGateVerifier(restarted), older, manifest), rollback);
    EXPECT_EQ(refusal(VendorGateVerifier(restarted), newer, manifest), std::nullopt);
}

// Discovery at start-up: the scan runs every installed bundle through the gate, so the record
// rises to the newest copy found and an older copy beside it is excluded with the gate's text.
TEST_F(VendorTrustTest, DiscoveryThroughTheGate)
{
    provision();
    // A record without a bundle on disk. The scan must carry it through the rewrite, so that an
    // old copy of that service could not pass if it came back.
    writeInstalled({{"net.example.gone", 9}});
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    const fs::path services = root / "services";
    // The result depends on a-current being judged before b-older. The other way round, 3 would
    // pass as a first install and 4 after it, and no rollback would be reported.
    makeBundleAt(services / "a-current.mirvaloservice", {.version = "1.3.0", .monotonic = 4});
    makeBundleAt(services / "b-older.mirvaloservice", {.version = "1.2.0", .monotonic = 3});
    // Well formed but signed by a key outside the allowlist, so it must be excluded without
    // leaving a record for net.example.foreign.
    makeBundleAt(services / "c-foreign.mirvaloservice", {.artifactId = "net.example.foreign", .key = &outsiderKey});

    std::vector<std::string> scanLog;
    const ServiceRegistry registry(
        capturingLogger("ServiceRegistry", scanLog),
        std::make_shared<CompositeVerifier>(
            std::vector<std::shared_ptr<const BundleVerifier>>{std::make_shared<VendorGateVerifier>(trust)}));
    // The scan is what commits: each bundle goes through the composite to the vendor gate, which
    // raises the record when it accepts.
    const std::vector<RegisteredService> found = registry.scan(services);

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].manifest.version, "1.3.0");
    EXPECT_EQ(scanLog, (std::vector<std::string>{
                           "warning bundle excluido (b-older.mirvaloservice): net.example.svc: gate de verificación: "
                           "verificación vendor: anti-rollback: instalado monotonicVersion=4, ofrecido 3",
                           "warning bundle excluido (c-foreign.mirvaloservice): net.example.foreign: gate de verificación: "
                           "verificación vendor: keyId 'rogue' no está en la allowlist vendor",
                       }));
    // One raise only: 4 for the service. The two excluded bundles add nothing and the unrelated 9
    // is kept.
    EXPECT_EQ(installedOnDisk(), (Installed{{"net.example.gone", 9}, {serviceId, 4}}));
}

// An absent gate is reported by a null trust and not by an error, and loading has no side effect:
// it neither creates the vendor folder nor logs.
TEST_F(VendorTrustTest, MissingOrUnreadableAllowlistLeavesTheGateUnprovisioned)
{
    EXPECT_EQ(load(), nullptr);
    EXPECT_FALSE(fs::exists(vendor));

    // Installed versions alone do not provision the gate.
    writeInstalled({{serviceId, 5}});
    EXPECT_EQ(load(), nullptr);

    // An allowlist that cannot be read as a file.
    fs::create_directories(vendor / "allowlist.json");
    // A folder at that path exists but cannot be read as a file. It counts as not provisioned,
    // unlike a file that can be read but not decoded.
    EXPECT_EQ(load(), nullptr);
    EXPECT_TRUE(logs.empty());
}

// The opposite of the unprovisioned case: a file that is there but cannot be decoded must not
// switch the gate off. The trust exists, holds the empty allowlist and so refuses bundles that are
// otherwise properly sealed.
TEST_F(VendorTrustTest, MalformedAllowlistGivesAGateThatTrustsNoKey)
{
    struct Case {
        const char* content;
        const char* error; // as logged
    };
    // Text cut short, a missing key list, a key without its public key, and a top-level value of
    // the wrong type. Where a member is at fault, the logged text names its path.
    const Case cases[] = {
        {R"({"revision":3,"keys":[)", "vendor/allowlist.json ilegible: "},
        {R"({"revision":3})", "vendor/allowlist.json ilegible: keys: "},
        {R"({"revision":3,"keys":[{"keyId":"vendor-2026"}]})", "vendor/allowlist.json ilegible: keys[0].publicKey: "},
        {R"([])", "vendor/allowlist.json ilegible: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        fs::remove_all(root);
        // Each case expects exactly one line, so the lines of the previous one have to go.
        logs.clear();
        writeFile(vendor / "allowlist.json", c.content);
        writeInstalled({{serviceId, 5}});

        const std::shared_ptr<VendorTrust> trust = load();
        ASSERT_NE(trust, nullptr);
        // Nothing of the broken file is used, not even the revision 3 that some of the cases state
        // legibly.
        EXPECT_EQ(trust->allowlist(), VendorAllowlist{});
        ASSERT_EQ(logs.size(), 1u);
        // Compared by its start and its end, because the decoder's own wording stands between
        // them.
        EXPECT_EQ(logs[0].rfind(std::string("critical ") + c.error, 0), 0u) << logs[0];
        EXPECT_TRUE(logs[0].ends_with(" — gate vendor sin raíz")) << logs[0];

        // Every properly sealed bundle is refused; the installed versions still hold.
        EXPECT_EQ(refusal(VendorGateVerifier(trust), makeBundle("sealed", {.monotonic = 6}), manifestOf(serviceId, "1.2.0")),
                  "verificación vendor: keyId 'vendor-2026' no está en la allowlist vendor");
        // The installed record is loaded independently of the allowlist, and the refused version 6
        // does not raise it.
        EXPECT_EQ(trust->snapshot(serviceId).installedMonotonic, 5);
        // The bundle is named "sealed" in each round, so it is removed before the next one is
        // built.
        fs::remove_all(folder / "bundles");
    }
}

TEST_F(VendorTrustTest, BrokenInstalledRecordMeansNothingInstalled)
{
    // Empty, cut short, an array, a version given as text, a fractional version and a bare number.
    // The record is taken whole or not at all, so one bad value is enough to drop it.
    for (const char* content : {"", "{", "[5]", R"({"net.example.svc":"5"})", R"({"net.example.svc":5.5})", "5"}) {
        SCOPED_TRACE(content);
        fs::remove_all(root);
        provision();
        writeFile(vendor / "installed.json", content);

        const std::shared_ptr<VendorTrust> trust = load();
        ASSERT_NE(trust, nullptr);
        EXPECT_EQ(trust->snapshot(serviceId).installedMonotonic, std::nullopt);
        // The next commit must replace the broken file with a valid one that holds only the new
        // id.
        trust->commitInstalled("net.example.other", 1);
        EXPECT_EQ(installedOnDisk(), (Installed{{"net.example.other", 1}}));
    }
    EXPECT_TRUE(logs.empty());
}

// A commit is a maximum: lower and equal versions are ignored, a higher one is stored, and an id
// without a record takes whatever it is given.
TEST_F(VendorTrustTest, CommitsOnlyEverRise)
{
    provision();
    writeInstalled({{"a", 5}, {"b", 2}});
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // Kept as text, so that even a rewrite in another layout would show up.
    const std::string original = readFile(vendor / "installed.json");

    trust->commitInstalled("a", 4);
    trust->commitInstalled("a", 5);
    EXPECT_EQ(readFile(vendor / "installed.json"), original);
    EXPECT_FALSE(fs::exists(vendor / "installed.json.bak"));

    // A raise rewrites the whole map; the earlier record survives as the backup.
    trust->commitInstalled("a", 6);
    // A first record may be negative: a missing record means no lower bound, not zero.
    trust->commitInstalled("c", -1);
    EXPECT_EQ(installedOnDisk(), (Installed{{"a", 6}, {"b", 2}, {"c", -1}}));
    // The backup lags exactly one write behind: it has the raise of "a" to 6 but not yet "c".
    EXPECT_EQ(readJSON<Installed>(MirvaloJSON::parse(readFile(vendor / "installed.json.bak"))), (Installed{{"a", 6}, {"b", 2}}));
    EXPECT_EQ(trust->snapshot("a").installedMonotonic, 6);
    EXPECT_EQ(trust->snapshot("missing").installedMonotonic, std::nullopt);
    EXPECT_TRUE(logs.empty());
}

// A failed write must not weaken the gate. The bundle is accepted and the raise stays in memory,
// so an older copy is refused although the disk knows nothing of the new version.
TEST_F(VendorTrustTest, FailedCommitIsLoggedAndStaysStrictUntilItCanBeWritten)
{
    provision();
    writeInstalled({{serviceId, 5}});
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // Something that cannot be replaced by a file stands where the record goes.
    fs::remove(vendor / "installed.json");
    // The folder is not empty, so a file cannot be renamed over it and the write fails at its last
    // step.
    fs::create_directories(vendor / "installed.json/blocker");

    const VendorGateVerifier gate(trust);
    const ServiceManifest manifest = manifestOf(serviceId, "1.2.0");
    // The failed write is not a refusal: version 7 passes, and the failure shows only in the log.
    EXPECT_EQ(refusal(gate, makeBundle("v7", {.monotonic = 7}), manifest), std::nullopt);
    ASSERT_EQ(logs.size(), 1u);
    // Compared by its start only, as the system's own error text follows the path.
    EXPECT_EQ(logs[0].rfind("error no se pudo persistir vendor/installed.json: no se pudo reemplazar " +
                                (vendor / "installed.json").string() + ": ",
                            0),
              0u)
        << logs[0];

    // Memory keeps the raised version: the gate does not fall back to the one on disk.
    EXPECT_EQ(refusal(gate, makeBundle("v6", {.monotonic = 6}), manifest),
              "verificación vendor: anti-rollback: instalado monotonicVersion=7, ofrecido 6");

    // The next successful commit writes the whole map, the raise that failed included.
    fs::remove_all(vendor / "installed.json");
    // Also clears the path the atomic write uses before renaming, so that nothing from the failed
    // attempt is in the way.
    fs::remove(AtomicFile::temporaryPath(vendor / "installed.json"));
    trust->commitInstalled("net.example.other", 1);
    // The commit names only the other id, yet 7 reaches the disk as well, because a write covers
    // the whole map in memory.
    EXPECT_EQ(installedOnDisk(), (Installed{{serviceId, 7}, {"net.example.other", 1}}));
    EXPECT_EQ(logs.size(), 1u);
}

TEST_F(VendorTrustTest, VendorFolderIsMadeWhenMissingAtCommit)
{
    provision();
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // Removed after loading: the trust keeps working from memory and needs the folder again only
    // when it writes.
    fs::remove_all(vendor);

    trust->commitInstalled(serviceId, 2);
    EXPECT_EQ(installedOnDisk(), (Installed{{serviceId, 2}}));
    struct stat info {};
    ASSERT_EQ(::stat(vendor.c_str(), &info), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so the folder
    // must be open to its owner and to nobody else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Concurrent commits never lose a raise: memory and disk end at the highest version of each id.
TEST_F(VendorTrustTest, ConcurrentCommitsKeepTheHighest)
{
    provision();
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    constexpr int threads = 4;
    constexpr int commits = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&trust, t] {
            for (int i = 0; i < commits; ++i) {
                // Each thread climbs from its own offset, so the raises interleave.
                trust->commitInstalled("shared", i * threads + t);
                // The own id is committed downwards from 40 and upwards from 0 in turn. The first
                // commit already sets the maximum of 40, so each later one must be ignored.
                trust->commitInstalled("own-" + std::to_string(t), commits - i);
                trust->commitInstalled("own-" + std::to_string(t), i);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    // With 4 threads and 40 rounds the highest shared value is 39 * 4 + 3 = 159, from the last
    // round of thread 3. Each own id ends at 40.
    Installed expected{{"shared", (commits - 1) * threads + (threads - 1)}};
    for (int t = 0; t < threads; ++t) expected["own-" + std::to_string(t)] = commits;
    // Memory alone would not show a late write of an older map; the file must hold the final
    // maxima too.
    EXPECT_EQ(installedOnDisk(), expected);
    for (const auto& [id, monotonic] : expected) EXPECT_EQ(trust->snapshot(id).installedMonotonic, monotonic) << id;
    EXPECT_TRUE(logs.empty());
}

// ---- Platform artifacts ------------------------------------------------------------------

// The platform gate: the seal check against the list in force with no installed version, the type, then the
// rollback check against the record of the sealed id. Nothing is ever committed.
TEST_F(VendorTrustTest, PlatformArtifactCases)
{
    const std::string platformId = "net.example.platform";
    const Seal platform{.artifactId = platformId, .type = ArtifactType::platform, .version = "2.0.0", .monotonic = 5};
    // Works on a copy of the base seal, so a change made for one case cannot leak into the next.
    auto sealedAs = [&](auto change) {
        Seal seal = platform;
        change(seal);
        return seal;
    };
    struct Case {
        const char* name;
        Seal seal;
        std::optional<std::string> refusal; // nothing: accepted
        // Null by default, so cases that leave the files alone can omit it; the loop tests it
        // before calling.
        std::function<void(const fs::path& bundle)> tamper = nullptr;
    };
    // The base seal carries version 5, the same as the record, so "again" is the equal case that
    // passes. Records count per id: the fresh id passes with version 1 although another id stands
    // at 9.
    const Case cases[] = {
        {"a newer version", sealedAs([](Seal& s) { s.monotonic = 6; }), std::nullopt},
        {"the recorded version again", platform, std::nullopt},
        {"an id without a record, below another id's", sealedAs([](Seal& s) { s.artifactId = "net.example.fresh";
            s.monotonic = 1; }),
         std::nullopt},
        {"rollback below the recorded version", sealedAs([](Seal& s) { s.monotonic = 4; }),
         "verificación vendor: anti-rollback: instalado monotonicVersion=5, ofrecido 4"},
        {"frozen: expired", sealedAs([](Seal& s) { s.expires = date("2026-05-31T23:59:59Z"); }),
         "verificación vendor: manifest vencido: expiró 2026-05-31 23:59:59 +0000, ahora es 2026-06-01 00:00:00 +0000"},
        {"frozen: expiring this very second", sealedAs([](Seal& s) { s.expires = testNow; }),
         "verificación vendor: manifest vencido: expiró 2026-06-01 00:00:00 +0000, ahora es 2026-06-01 00:00:00 +0000"},
        // The seal check is given no installed version: an expired rollback reports the expiry alone.
        {"expired and below the record", sealedAs([](Seal& s) { s.monotonic = 1;
            s.expires = testNow; }),
         "verificación vendor: manifest vencido: expiró 2026-06-01 00:00:00 +0000, ahora es 2026-06-01 00:00:00 +0000"},
        {"a service seal", sealedAs([](Seal& s) { s.type = ArtifactType::service; }),
         "artifactType 'service' no es el esperado para esta operación"},
        {"a key outside the allowlist", sealedAs([&](Seal& s) { s.key = &outsiderKey; }),
         "verificación vendor: keyId 'rogue' no está en la allowlist vendor"},
        {"files changed after sealing", platform, "sha256 no coincide: bin/linux-x86_64/svc",
         [](const fs::path& bundle) { writeFile(bundle / "bin/linux-x86_64/svc", "\x7f" "ELF evil"); }},
        {"a file added after sealing", platform,
         "archivo presente pero no listado en el manifest: bin/linux-x86_64/mirvalo-applier",
         [](const fs::path& bundle) { writeFile(bundle / "bin/linux-x86_64/mirvalo-applier", "x"); }},
    };

    // Provisioned once and not per case: since nothing may be committed, every case must find the
    // same state, and a stray commit would also disturb the cases after it.
    provision();
    const Installed recorded{{platformId, 5}, {"net.example.other", 9}};
    writeInstalled(recorded);
    // The exact text, so that any rewrite that alters the file is noticed and not only a changed
    // version.
    const std::string recordText = readFile(vendor / "installed.json");
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = makeBundle("platform-" + std::to_string(index++) + ".mirvaloplatform", c.seal);
        if (c.tamper) c.tamper(bundle);
        std::optional<std::string> refusal;
        try {
            // The returned seal must describe this very bundle, since a caller that commits later
            // takes the id and version from it.
            const HashManifest sealed = trust->verifyPlatformBundle(bundle);
            EXPECT_EQ(sealed.artifactId, c.seal.artifactId);
            EXPECT_EQ(sealed.monotonicVersion, c.seal.monotonic);
        } catch (const Error& error) {
            refusal = error.description();
        }
        EXPECT_EQ(refusal, c.refusal);
        // Accepted or not, nothing is committed.
        EXPECT_EQ(trust->snapshot(platformId).installedMonotonic, 5);
        EXPECT_EQ(trust->snapshot("net.example.fresh").installedMonotonic, std::nullopt);
        EXPECT_EQ(readFile(vendor / "installed.json"), recordText);
        EXPECT_FALSE(fs::exists(vendor / "installed.json.bak"));
    }
    EXPECT_TRUE(logs.empty());
}

// The trust makes this rollback finding itself, after the seal check, yet callers must meet the
// same error type as for a rollback found by the seal check.
TEST_F(VendorTrustTest, PlatformRollbackIsASealVerificationWithTheOneDowngradeFinding)
{
    provision();
    writeInstalled({{"net.example.platform", 5}});
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    const fs::path bundle =
        makeBundle("old.mirvaloplatform", {.artifactId = "net.example.platform", .type = ArtifactType::platform, .monotonic = 3});
    try {
        trust->verifyPlatformBundle(bundle);
        // Reached only when nothing was thrown; an error of another type would escape the catch
        // and fail the test as well.
        FAIL() << "a rollback passed";
    } catch (const BundleSeal::SealError& error) {
        // The whole error is compared, so there must be exactly one finding, with the installed
        // version 5 first and the offered 3 second.
        EXPECT_EQ(error, BundleSeal::SealError::verification({VendorVerificationError::downgrade(5, 3)}));
    }
}

// ---- Rotations -----------------------------------------------------------------------------

TEST_F(VendorTrustTest, RotationIsWrittenFirstThenPutInForce)
{
    // The key that the rotations bring in. It is not in the provisioned list, so it may not sign
    // until revision 2 is in force.
    const Ed25519KeyPair k2 = keyFrom(0x44, "k2");
    provision();
    const std::string original = readFile(vendor / "allowlist.json");
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // Built once and used three times: its signature is borrowed by a refused case, its write is
    // made to fail, and finally it is accepted.
    const VendorKeyRotation accepted = rotationTo(2, {&vendorKey, &k2}, vendorKey);

    // Refused: the finding travels in the error; memory and disk stay.
    struct Refusal {
        const char* name;
        VendorKeyRotation rotation;
        VendorVerificationError finding;
    };
    // Each case breaks one condition. The first signer is only in the new list; the second is
    // signed well but offers revision 1 against 1; the third pairs a signature over a two-key list
    // with a list that holds only k2.
    const Refusal refusals[] = {
        {"signed by the key it adds", rotationTo(2, {&vendorKey, &k2}, k2), VendorVerificationError::unknownKey("k2")},
        {"the revision in force", rotationTo(1, {&vendorKey, &k2}, vendorKey), VendorVerificationError::rotationNotNewer(1, 1)},
        {"another list under the signature", {rotationTo(2, {&k2}, vendorKey).newAllowlist, accepted.signature},
         VendorVerificationError::badSignature("vendor-2026")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            trust->applyRotation(r.rotation);
            ADD_FAILURE() << "accepted";
        } catch (const VendorTrust::TrustError& error) {
            EXPECT_EQ(error.kind(), VendorTrust::TrustError::Kind::rotationRejected);
            // Callers get the finding as a value as well as in the text, so they need not parse
            // the description.
            EXPECT_EQ(error.finding(), r.finding);
            EXPECT_EQ(error.description(), "rotación rechazada: " + r.finding.description());
        }
        EXPECT_EQ(trust->allowlist(), (VendorAllowlist{1, {vendorKey.vendorKey()}}));
        EXPECT_EQ(readFile(vendor / "allowlist.json"), original);
        EXPECT_FALSE(fs::exists(vendor / "allowlist.json.bak"));
    }

    // A write that cannot happen: the error passes on, nothing changes, no backup is made.
    fs::create_directories(AtomicFile::temporaryPath(vendor / "allowlist.json") / "blocker");
    // The error of the write passes through as it is and is not turned into a TrustError, so
    // callers can tell a failed disk from a refused rotation.
    EXPECT_THROW(trust->applyRotation(accepted), SystemError);
    // The old list must still be in force: swapping memory before the write would leave the agent
    // with a list that a restart would not find.
    EXPECT_EQ(trust->allowlist(), (VendorAllowlist{1, {vendorKey.vendorKey()}}));
    EXPECT_EQ(readFile(vendor / "allowlist.json"), original);
    EXPECT_FALSE(fs::exists(vendor / "allowlist.json.bak"));
    EXPECT_TRUE(logs.empty());

    // The vendor folder gone meanwhile: made again, 0700; the compact list written, then in force.
    fs::remove_all(vendor);
    // The same rotation that failed to be written. It is still acceptable because the failure left
    // revision 1 in force, so an administrator can simply send it again.
    trust->applyRotation(accepted);
    EXPECT_EQ(readFile(vendor / "allowlist.json"), MirvaloJSON::encode(accepted.newAllowlist.toJSON()));
    EXPECT_EQ(trust->allowlist(), accepted.newAllowlist);
    struct stat info {};
    ASSERT_EQ(::stat(vendor.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(logs, std::vector<std::string>{"notice allowlist vendor rotada a revision 2 (vendor-2026, k2)"});

    // The next rotation keeps the one before as the backup; it may drop every earlier key, and is judged by
    // the list now in force: k2 signs.
    trust->applyRotation(rotationTo(3, {&k2}, k2));
    // The backup holds revision 2 in full, one step behind the file.
    EXPECT_EQ(VendorAllowlist::decode(MirvaloJSON::parse(readFile(vendor / "allowlist.json.bak"))), accepted.newAllowlist);
    EXPECT_EQ(logs.back(), "notice allowlist vendor rotada a revision 3 (k2)");
    const std::shared_ptr<VendorTrust> restarted = load();
    ASSERT_NE(restarted, nullptr);
    // Revision 3 is read back from disk by a new trust, so the rotation outlasts a restart.
    EXPECT_EQ(restarted->allowlist(), rotationTo(3, {&k2}, k2).newAllowlist);
}

// A rotation that drops the old key while seal checks run on other threads: every check sees the old list or
// the new one whole, and a thread that saw the new list never sees the old one again.
TEST_F(VendorTrustTest, RotationRacingSealChecks)
{
    const Ed25519KeyPair k2 = keyFrom(0x44, "k2");
    provision();
    const std::shared_ptr<VendorTrust> trust = load();
    ASSERT_NE(trust, nullptr);
    // The two complete lists a reader may ever see; anything else would be a mix of both.
    const VendorAllowlist oldList{1, {vendorKey.vendorKey()}};
    const VendorKeyRotation rotation = rotationTo(2, {&k2}, vendorKey);
    // Both bundles carry the same id, type and version and differ in their signing key, so whether
    // one passes depends on the allowlist alone.
    const fs::path byOld =
        makeBundle("old.mirvaloplatform", {.artifactId = "net.example.platform", .type = ArtifactType::platform});
    const fs::path byNew = makeBundle("new.mirvaloplatform",
                                      {.artifactId = "net.example.platform", .type = ArtifactType::platform, .key = &k2});
    // Only a SealError counts as a refusal. Any other exception would leave the worker thread and
    // end the test program.
    auto passes = [&](const fs::path& bundle) {
        try {
            trust->verifyPlatformBundle(bundle);
            return true;
        } catch (const BundleSeal::SealError&) {
            return false;
        }
    };

    constexpr int threads = 4;
    std::atomic<bool> rotated{false};
    std::atomic<int> torn{0};
    std::atomic<int> wentBack{0};
    std::atomic<int> checksAfter{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            bool sawNew = false;
            // Until every thread has checked a few times after the rotation landed.
            for (int after = 0; after < 3;) {
                // Read before the checks of the round, so a round is counted only if it began
                // after the rotation had returned.
                const bool rotatedBefore = rotated.load();
                const VendorAllowlist seen = trust->allowlist();
                // The revision and the keys must change together; a new revision with the old
                // keys, for instance, counts as torn.
                if (seen != oldList && seen != rotation.newAllowlist) ++torn;
                const bool isNew = seen == rotation.newAllowlist;
                // Once this thread has seen the new list, an old one coming later would mean that
                // the trust went back.
                if (sawNew && !isNew) ++wentBack;
                sawNew = sawNew || isNew;
                // One seal check per round, alternating: the old key's bundle passes exactly under the old list.
                const bool oldKeyPasses = (t % 2 == 0) ? passes(byOld) : !passes(byNew);
                // The seal check takes its own snapshot after the copy above. If that copy was
                // already new, the old list may no longer decide the check.
                if (sawNew && oldKeyPasses) ++wentBack;
                // The rotation may land between the copy and the seal check, so the check itself
                // can be the first sight of the new list.
                sawNew = sawNew || !oldKeyPasses;
                if (rotatedBefore) {
                    ++after;
                    ++checksAfter;
                }
            }
        });
    }
    // Runs on the main thread while the workers check. They cannot finish early, as their loops
    // count only rounds that start after the flag is set.
    trust->applyRotation(rotation);
    rotated = true;
    for (std::thread& worker : workers) worker.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wentBack.load(), 0);
    // Four threads with three counted rounds each give 12, which proves that every thread did
    // check after the rotation.
    EXPECT_EQ(checksAfter.load(), threads * 3);
    // Once the rotation returned, only the new key counts.
    EXPECT_FALSE(passes(byOld));
    // The counterpart of the refusal above: the new key must really be in force, and not merely
    // the old one gone.
    EXPECT_TRUE(passes(byNew));
}

} // namespace
