// The platform updater with its staging, capability reading and launch replaced by the test's own: the routes
// and their texts, the applier's command line, every refusal and what each leaves on disk. The real staging,
// the real launch and the agent's exit are shown by the agent's black-box tests.

#include <gtest/gtest.h>


#include "MirvaloBus/tests/BusTestSupport.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "mirvalo_agentd/updates/PlatformUpdater.h"
#include "tests/support/JSONText.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::text;
using testsupport::writeFile;
namespace fs = std::filesystem;
using ArtifactType = HashManifest::ArtifactType;
using Kind = PlatformUpdater::PlatformUpdateError::Kind;

namespace {

// The seals made by serve() and the record in vendor/installed.json use this same id, so the
// versions offered by the tests are measured against the recorded 5.
const std::string platformId = "net.kelvandor.mirvalo.platform";

// What a test artifact is sealed as and carries.
struct Artifact {
    // The defaults describe an artifact that passes: version 7 lies above the recorded 5, and the
    // applier is present and executable. A test therefore names just the field it wants to spoil,
    // as in {.monotonic = 4}.
    ArtifactType type = ArtifactType::platform;
    std::string version = "2.0.0";
    std::int64_t monotonic = 7;
    bool applier = true;
    fs::perms applierMode = fs::perms::owner_all;
    // Folder names made at the bundle's root. The app-bundle backend takes exactly one; the
    // directory backend is tested with none.
    std::vector<std::string> apps{};
};

// The fixture keeps the knobs that steer the replaced parts and the records those parts fill. The
// replacements capture the fixture itself, so a knob changed between two calls takes effect even
// on an updater built earlier. The root, the trust and the daemon's service name are instead fixed
// when parts() is called.
class PlatformUpdaterTest : public testsupport::LoopFixture {
protected:
    PlatformUpdaterTest()
    {
        // The allowlist holds the one key that serve() seals with. Both vendor files have to be on
        // disk before loadIfProvisioned below reads the root.
        writeFile(root / "vendor/allowlist.json", MirvaloJSON::encode(VendorAllowlist{1, {key.vendorKey()}}.toJSON()));
        // Version 5 is the floor of the anti-rollback rows: 4 is refused, while 5 and 7 pass.
        writeFile(root / "vendor/installed.json", R"({")" + platformId + R"(":5})");
        fs::create_directories(root / "run");
        trust = VendorTrust::loadIfProvisioned(root, logs.logger());
    }
    // The destructor's body runs before the members are destroyed, so work still on the loop can
    // reach the fixture that the replaced parts point to.
    ~PlatformUpdaterTest() override { mirvalo::testing::settleAndStop(loop); }

    // A sealed ".mirvaloplatform" folder the stager hands out from now on.
    void serve(const Artifact& artifact)
    {
        // Each call takes a new number, so the first folder is Mirvalo-1.mirvaloplatform and the
        // next Mirvalo-2.mirvaloplatform. Nothing from an earlier artifact can mix with a later
        // one, and the folder's name tells which artifact was staged.
        served = folder / "served" / ("Mirvalo-" + std::to_string(++servedCount) + ".mirvaloplatform");
        writeFile(served / "README", "plataforma");
        if (artifact.applier) {
            writeFile(served / "bin/linux-x86_64/mirvalo-applier", "#!/bin/sh\n");
            fs::permissions(served / "bin/linux-x86_64/mirvalo-applier", artifact.applierMode);
        }
        for (const std::string& app : artifact.apps) writeFile(served / app / "Contents/Info.plist", "<plist/>");
        // Sealing comes last, once the applier, its mode and the apps are in place, so the seal is
        // made over the finished tree.
        BundleSeal::seal(served, platformId, artifact.type, artifact.version, artifact.monotonic,
            *MirvaloJSON::parseDate("2036-01-01T00:00:00Z"), key);
    }

    // Builds new parts at each call, and the caller may still change them before handing them to
    // an updater. That is how tests take away the trust or the service name, or put the real probe
    // back.
    PlatformUpdater::Parts parts()
    {
        PlatformUpdater::Parts parts{.rootURL = root, .vendorTrust = trust, .logger = logs.logger(),
            .daemonMachService = std::string("/run/test/daemon.sock")};
        // Records the service before answering, so a test can tell a daemon that was asked and
        // stayed silent from one that was never asked.
        parts.daemonProbe = [this](const std::string& service) {
            probed.push_back(service);
            return daemonAnswers;
        };
        parts.stage = [this](std::string url, std::string sha256, fs::path staging,
                          std::string suffix) -> Awaitable<fs::path> {
            // The four arguments are joined by single spaces. The refusal test later cuts the
            // staging path out of this text, so the order and the separators matter to it.
            stagings.push_back(url + " " + sha256 + " " + staging.string() + " " + suffix);
            // Thrown after the call is recorded but before anything is created, as a download that
            // fails at once.
            if (stageFailure) throw Error(*stageFailure);
            // The bundle lands in "extracted" under its served name. stagedBundle() and the
            // expected applier paths are built on this same layout.
            const fs::path bundle = staging / "extracted" / served.filename();
            fs::create_directories(bundle);
            // A recursive copy of a folder into an existing one copies its contents, file modes
            // included. An applier served without its execute bit therefore arrives without it.
            fs::copy(served, bundle, fs::copy_options::recursive);
            co_return bundle;
        };
        // Removal errors are swallowed here. Tests learn whether the folder went by listing
        // "platform" afterwards.
        parts.removeStaging = [](fs::path staging) -> Awaitable<void> {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            co_return;
        };
        parts.installedApp = [this] { return installedApp; };
        // The path is recorded first, then an empty capability is turned into a thrown error. It
        // stands for attributes that could not be read, not for a missing permission.
        parts.capability = [this](const fs::path& app) {
            read.push_back(app);
            if (!capability) throw Error("no se pudieron leer los atributos de " + app.string());
            return *capability;
        };
        // A configured failure is thrown before the request is recorded, so "launched" holds just
        // the starts that succeeded.
        parts.launch = [this](const DetachedLaunchRequest& request) {
            if (launchFailure) throw DetachedLaunchError(*launchFailure);
            launched.push_back(request);
        };
        return parts;
    }

    // The reply, or the error's kind name and text.
    std::string call(PlatformUpdater& updater)
    {
        // Turns every expected ending into one text, so that a test compares a single string for
        // success and failure alike. The specific handler comes first because PlatformUpdateError
        // is also an Error and the general one would take it, losing the kind.
        try {
            return text(run(updater.stageAndLaunchApplier("https://cc.example/a.zip", "ABCD")));
        } catch (const PlatformUpdater::PlatformUpdateError& error) {
            // Indexed by the numeric value of the error's kind, so the order here must follow the
            // enumeration. A kind added there needs its name in the same place here.
            const char* names[] = {"rejected", "applierMissing", "trustNotProvisioned"};
            return std::string(names[static_cast<int>(error.kind())]) + ": " + error.description();
        } catch (const Error& error) {
            return "error: " + error.description();
        }
    }

    // Runs on an updater of its own, so an applier started by an earlier call does not block this
    // one. Tests of the one-applier rule pass a shared updater to the other overload.
    std::string call()
    {
        PlatformUpdater updater(parts());
        return call(updater);
    }

    // The names of "platform" (staging folders and whatever else is there).
    std::vector<std::string> platformEntries() const
    {
        // A missing "platform" folder sets the error code and gives an empty list, the same as an
        // empty folder. Tests that need to tell them apart ask for the folder's existence.
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entry(root / "platform", error), end; !error && entry != end; ++entry)
            names.push_back(entry->path().filename().string());
        return names;
    }

    // Needed between the rows of a table: stagedBundle() works with exactly one entry, and a
    // folder left by an earlier row would also upset the counts.
    void clearPlatform() const
    {
        std::error_code ignored;
        fs::remove_all(root / "platform", ignored);
    }

    std::string path(const char* relative) const { return (root / relative).string(); }

    // The fourteen arguments every applier gets after its backend's.
    std::vector<std::string> commonArguments(const std::string& grace = "30000") const
    {
        // Seven flags with one value each make the fourteen. The process to wait for is the test's
        // own, since the updater runs inside it, and 30000 is the grace that graceMs() gives when
        // its variable is absent.
        return {"--allowlist", path("vendor/allowlist.json"), "--wait-pid", std::to_string(::getpid()),
            "--health-file", path("run/platform-health"), "--grace-ms", grace, "--lock-file", path("run/applier.lock"),
            "--result-file", path("run/applier-result.json"), "--brain-pid-file", path("run/agentd.pid")};
    }

    // The staged bundle of the one launch.
    std::string stagedBundle() const
    {
        // Valid after a launch and before clearPlatform(). With no entry or more than one it gives
        // an empty string, so the comparison of arguments fails instead of picking a folder at
        // random.
        const auto entries = platformEntries();
        return entries.size() == 1 ? path("platform") + "/" + entries[0] + "/extracted/" + served.filename().string()
                                   : std::string();
    }

    testsupport::TemporaryFolder folder;
    // Initialised from "folder", which must stay declared above it: members are built in the order
    // of their declaration.
    fs::path root = folder / "root";
    // Built from a fixed seed, so every run of the tests has the same vendor key and needs no key
    // file.
    Ed25519KeyPair key{std::vector<std::uint8_t>(32, 0x11), "vendor-2026"};
    mirvalo::testing::LogCapture logs;
    std::shared_ptr<VendorTrust> trust;
    fs::path served;
    int servedCount = 0;

    // Chooses the backend: empty means the directory backend with "platform/current", a path means
    // the app-bundle backend.
    std::optional<fs::path> installedApp;
    // Owner, effective user and whether the app's parent folder is writable. The default is a user
    // who owns the app, which leads to a swap in user space without asking the daemon.
    std::optional<PlatformUpdater::SwapCapability> capability = PlatformUpdater::SwapCapability{501, 501, true};
    bool daemonAnswers = false;
    // A text here makes the staging fail with it, and the next member does the same for the
    // launch. They stay set until a test clears them.
    std::optional<std::string> stageFailure;
    std::optional<std::string> launchFailure;

    std::vector<std::string> probed;
    std::vector<std::string> stagings;
    std::vector<fs::path> read;
    std::vector<DetachedLaunchRequest> launched;
};

// The text for an app owned by uid 0. The uid is part of the message, so a row with another owner
// has to spell out its own.
const char* const foreignOwner = "la app instalada pertenece a uid 0 (instalación de máquina, pkg/MDM): el update "
                                 "user-space no puede intercambiarla — requiere el helper privilegiado (M11) o "
                                 "updates vía MDM";

} // namespace

TEST(PlatformUpdaterRules, SwapCapabilityFirstMatchWins)
{
    // The rows fix the order of the checks. Effective user 0 passes whatever the rest says, then a
    // different owner is refused, then a parent that is not writable. The last row fails on both
    // of the latter and gets the owner's text; its uid also shows that the number is printed
    // unsigned, not as -1.
    const struct {
        std::uint32_t owner;
        std::uint32_t euid;
        bool parentWritable;
        std::optional<std::string> error;
    } cases[] = {
        {0, 0, false, std::nullopt},
        {501, 0, false, std::nullopt},
        {501, 501, true, std::nullopt},
        {501, 501, false, "sin permiso de escritura en el directorio de la app instalada"},
        {0, 501, true, foreignOwner},
        {4294967295U, 501, false,
            "la app instalada pertenece a uid 4294967295 (instalación de máquina, pkg/MDM): el update user-space no "
            "puede intercambiarla — requiere el helper privilegiado (M11) o updates vía MDM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owner << " " << c.euid << " " << c.parentWritable);
        EXPECT_EQ(PlatformUpdater::swapCapabilityError(c.owner, c.euid, c.parentWritable), c.error);
    }
}

TEST(PlatformUpdaterRules, SwapRouteByCapabilityAndDaemon)
{
    using Route = PlatformUpdater::SwapRoute;
    // Without a capability error the daemon's answer makes no difference: both calls give the
    // user-space route with no reason.
    EXPECT_EQ(PlatformUpdater::swapRoute(std::nullopt, false), (Route{Route::Kind::userSpace, ""}));
    EXPECT_EQ(PlatformUpdater::swapRoute(std::nullopt, true), (Route{Route::Kind::userSpace, ""}));
    // The capability error is dropped once the daemon answers. It survives only in a refusal,
    // where the next check finds it between the backend's prefix and the advice about the daemon.
    EXPECT_EQ(PlatformUpdater::swapRoute("x", true), (Route{Route::Kind::viaDaemon, ""}));
    EXPECT_EQ(PlatformUpdater::swapRoute("sin permiso", false),
        (Route{Route::Kind::refused, "backend .app: sin permiso; mirvalod no responde — registrar el daemon (M11) o "
                                     "declarar updates.owner: mdm"}));
}

TEST(PlatformUpdaterRules, GraceCountsOnlyForASignedDecimalIntegerWithin64Bits)
{
    // A value counts whole or not at all. "007" is decimal 7, and "-1" passes through without
    // being raised to zero. 9223372036854775807 is the largest that fits, so one more falls back
    // to 30000, as do blanks, a lone sign, fractions, exponents and hexadecimal.
    const struct {
        std::optional<std::string> value;
        std::int64_t grace;
    } cases[] = {
        {std::nullopt, 30000}, {"45000", 45000}, {"+45000", 45000}, {"-1", -1}, {"0", 0}, {"007", 7},
        {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 30000}, {"x", 30000}, {"", 30000}, {"+", 30000}, {"-", 30000}, {"+-5", 30000},
        {"--5", 30000}, {" 5", 30000}, {"5 ", 30000}, {"5.0", 30000}, {"1e3", 30000}, {"0x10", 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(ninguna)"));
        Environment environment{{"HOME", "/root"}};
        // The variable is set only when the row has a value, which keeps "absent" and "present but
        // empty" as two separate cases.
        if (c.value) environment["MIRVALO_PLATFORM_GRACE_MS"] = *c.value;
        EXPECT_EQ(PlatformUpdater::graceMs(environment), c.grace);
    }
}

TEST_F(PlatformUpdaterTest, WithoutTheVendorGateNothingIsDownloaded)
{
    // A good artifact is on offer, so the missing trust is the only reason left for the refusal.
    serve({});
    PlatformUpdater::Parts withoutTrust = parts();
    withoutTrust.vendorTrust = nullptr;
    PlatformUpdater updater(std::move(withoutTrust));
    EXPECT_EQ(call(updater),
        "trustNotProvisioned: platform.update exige el gate vendor provisionado (vendor/allowlist.json)");
    // The refusal comes before the stager is called and before the "platform" folder is made.
    EXPECT_TRUE(stagings.empty());
    EXPECT_FALSE(fs::exists(root / "platform"));
}

// The directory backend: the staged bundle, "platform/current" and "platform/previous", then the fourteen common
// arguments, twenty in all; the staging folder stays for the applier.
TEST_F(PlatformUpdaterTest, DirectoryBackendHandsTheApplierTwentyArgumentsAndKeepsTheStagingFolder)
{
    serve({});
    // The reply's keys come in alphabetical order, which lets the whole text be compared. The
    // values 7 and 2.0.0 are those the artifact was sealed with.
    EXPECT_EQ(call(), R"({"monotonic":7,"staged":true,"to":"2.0.0"})");
    ASSERT_EQ(stagings.size(), 1U);
    const auto entries = platformEntries();
    ASSERT_EQ(entries.size(), 1U);
    // "staged-" and a UUID in upper-case hexadecimal.
    const std::string uuid = entries[0].substr(std::string("staged-").size());
    EXPECT_TRUE(entries[0].starts_with("staged-") && uuid.size() == 36
        && uuid.find_first_not_of("0123456789ABCDEF-") == std::string::npos && uuid[8] == '-' && uuid[23] == '-')
        << entries[0];
    // The address and the digest reach the stager as the caller gave them; the digest is still in
    // upper case.
    EXPECT_EQ(stagings[0], "https://cc.example/a.zip ABCD " + path("platform") + "/" + entries[0] + " .mirvaloplatform");
    ASSERT_EQ(launched.size(), 1U);
    const DetachedLaunchRequest& request = launched[0];
    EXPECT_EQ(request.executable, stagedBundle() + "/bin/linux-x86_64/mirvalo-applier");
    // Three flags with their values make six arguments, and the fourteen common ones bring the
    // total to 20.
    std::vector<std::string> expected{"--staged", stagedBundle(), "--current", path("platform/current"), "--previous",
        path("platform/previous")};
    const auto common = commonArguments();
    expected.insert(expected.end(), common.begin(), common.end());
    EXPECT_EQ(request.arguments, expected);
    EXPECT_EQ(request.arguments.size(), 20U);
    EXPECT_EQ(request.environment, ProcessEnvironment::current());
    EXPECT_EQ(request.workingDirectory, std::nullopt);
    // With no installed app there is no owner to compare, so neither the daemon is asked nor any
    // attributes are read.
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(logs.matching({" notice ", "to=2.0.0", "applier=" + request.executable,
                  "applier lanzado — el cerebro sale para el swap de plataforma"})
                  .size(),
        1U);
}

// The app-bundle backend: user space when the agent's user owns the app and may write beside it (24
// arguments), through the daemon when it may not and the daemon answers (26), refused before any download
// otherwise. Root never probes.
TEST_F(PlatformUpdaterTest, AppBundleRoutesAndTheirArguments)
{
    using Capability = PlatformUpdater::SwapCapability;
    const std::string viaDaemonLog = "instalación de máquina: el swap se delega a mirvalod";
    // One row per route. In "no mach service" the daemon would answer, but there is no name to ask
    // it by, so it counts as silent and no probe is made. The row with effective user 0 has a
    // foreign owner and a closed parent, yet it launches in user space.
    const struct {
        const char* name;
        Capability capability;
        bool daemonAnswers;
        bool machService;
        std::optional<std::string> refusal; // none: launched
        bool probes;
        bool viaDaemon;
    } cases[] = {
        {"own app, writable parent", {501, 501, true}, false, true, std::nullopt, false, false},
        {"root, app of another uid", {501, 0, false}, false, true, std::nullopt, false, false},
        {"app of root, daemon answers", {0, 501, true}, true, true, std::nullopt, true, true},
        {"own app, parent not writable, daemon answers", {501, 501, false}, true, true, std::nullopt, true, true},
        {"app of root, daemon silent", {0, 501, true}, false, true,
            std::string("rejected: backend .app: ") + foreignOwner
                + "; mirvalod no responde — registrar el daemon (M11) o declarar updates.owner: mdm",
            true, false},
        {"app of root, no mach service", {0, 501, true}, true, false,
            std::string("rejected: backend .app: ") + foreignOwner
                + "; mirvalod no responde — registrar el daemon (M11) o declarar updates.owner: mdm",
            false, false},
        {"own app, parent not writable, daemon silent", {501, 501, false}, false, true,
            "rejected: backend .app: sin permiso de escritura en el directorio de la app instalada; mirvalod no "
            "responde — registrar el daemon (M11) o declarar updates.owner: mdm",
            true, false},
    };
    // Nothing is created at this path. Its attributes come from the replaced capability reader, so
    // only its text and its last component matter.
    installedApp = folder / "Applications/Mirvalo.app";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({.apps = {"Mirvalo.app"}});
        capability = c.capability;
        daemonAnswers = c.daemonAnswers;
        probed.clear();
        stagings.clear();
        launched.clear();
        PlatformUpdater::Parts caseParts = parts();
        if (!c.machService) caseParts.daemonMachService = std::nullopt;
        // A new updater for each row, because one that has started its applier refuses later
        // calls.
        PlatformUpdater updater(std::move(caseParts));
        const std::string outcome = call(updater);
        EXPECT_EQ(probed, c.probes ? std::vector<std::string>{"/run/test/daemon.sock"} : std::vector<std::string>{});
        // A refused route leaves no trace: the stager was not called and "platform" has no entry,
        // so this branch has nothing to clear.
        if (c.refusal) {
            EXPECT_EQ(outcome, *c.refusal);
            EXPECT_TRUE(stagings.empty());
            EXPECT_TRUE(platformEntries().empty());
            continue;
        }
        EXPECT_EQ(outcome, R"({"monotonic":7,"staged":true,"to":"2.0.0"})");
        ASSERT_EQ(launched.size(), 1U);
        // Five flags with their values make ten arguments, so ten and fourteen give 24. The
        // daemon's pair goes between the two groups and makes 26.
        std::vector<std::string> expected{"--staged", stagedBundle(), "--app-name", "Mirvalo.app", "--current",
            installedApp->string(), "--previous", path("platform/previous-app"), "--installed-seal",
            path("platform/installed-seal.json")};
        if (c.viaDaemon) {
            expected.push_back("--swap-via-daemon");
            expected.push_back("/run/test/daemon.sock");
        }
        const auto common = commonArguments();
        expected.insert(expected.end(), common.begin(), common.end());
        EXPECT_EQ(launched[0].arguments, expected);
        EXPECT_EQ(launched[0].arguments.size(), c.viaDaemon ? 26U : 24U);
        EXPECT_EQ(logs.matching({" info ", "machService=/run/test/daemon.sock", viaDaemonLog}).size(),
            c.viaDaemon ? 1U : 0U);
        clearPlatform();
        // A new capture for the next row, so the count of delegation messages starts again from
        // zero.
        logs = mirvalo::testing::LogCapture();
    }
}

// Every refusal after the download removes the staging folder; a start that fails keeps it for start-up
// recovery.
TEST_F(PlatformUpdaterTest, RefusalsAfterTheDownloadRemoveTheStagingFolderAndAFailedStartKeepsIt)
{
    const std::string applierOf = "/bin/linux-x86_64/mirvalo-applier";
    // The outcome "applierMissing" is a marker and not the whole text, because the real one holds
    // a staging path that changes with each run. The rows with the app backend keep the default
    // capability, so their refusals come from the number of apps and not from the route.
    const struct {
        const char* name;
        Artifact artifact;
        bool appBackend = false;
        std::optional<std::string> stageFailure = std::nullopt;
        std::optional<std::string> launchFailure = std::nullopt;
        std::string outcome;
        bool stagingKept = false;
    } cases[] = {
        {"download fails", {}, false, "descarga falló: 404", std::nullopt, "error: descarga falló: 404"},
        {"sealed as a service", {.type = ArtifactType::service}, false, std::nullopt, std::nullopt,
            "rejected: gate vendor: artifactType 'service' no es el esperado para esta operación"},
        {"a lower monotonic version", {.monotonic = 4}, false, std::nullopt, std::nullopt,
            "rejected: gate vendor: verificación vendor: anti-rollback: instalado monotonicVersion=5, ofrecido 4"},
        {"no applier", {.applier = false}, false, std::nullopt, std::nullopt, "applierMissing"},
        {"an applier that may not run", {.applierMode = fs::perms::owner_read | fs::perms::owner_write}, false,
            std::nullopt, std::nullopt, "applierMissing"},
        {"two apps", {.apps = {"A.app", "B.app"}}, true, std::nullopt, std::nullopt,
            "rejected: backend .app: el artefacto debe traer exactamente un .app (trae 2)"},
        {"no app", {}, true, std::nullopt, std::nullopt,
            "rejected: backend .app: el artefacto debe traer exactamente un .app (trae 0)"},
        {"the applier does not start", {}, false, std::nullopt, "no se pudo ejecutar x: Exec format error",
            "error: no se pudo ejecutar x: Exec format error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.artifact);
        installedApp = c.appBackend ? std::optional(folder / "Applications/Mirvalo.app") : std::nullopt;
        stageFailure = c.stageFailure;
        launchFailure = c.launchFailure;
        stagings.clear();
        const std::string outcome = call();
        if (std::string(c.outcome) == "applierMissing") {
            ASSERT_EQ(stagings.size(), 1U);
            // Skips two spaces to pass the address and the digest. The address has 24 characters
            // and "ABCD" four, so the second space is at 29 and the path begins at 30. The last
            // space is then found to drop the suffix.
            const std::string staging = stagings[0].substr(stagings[0].find(' ', stagings[0].find(' ') + 1) + 1);
            EXPECT_EQ(outcome, "applierMissing: el artefacto no trae mirvalo-applier ejecutable en "
                    + staging.substr(0, staging.rfind(' ')) + "/extracted/" + served.filename().string() + applierOf);
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
        // Only the failed start leaves its folder. The replaced launcher throws before recording,
        // so "launched" is empty in that row too.
        EXPECT_EQ(platformEntries().size(), c.stagingKept ? 1U : 0U);
        EXPECT_TRUE(launched.empty());
        clearPlatform();
    }
    // The anti-rollback lets an equal version through.
    serve({.monotonic = 5});
    // The last row left its launch failure set, which would end this call as well.
    stageFailure = launchFailure = std::nullopt;
    EXPECT_EQ(call(), R"({"monotonic":5,"staged":true,"to":"2.0.0"})");
}

TEST_F(PlatformUpdaterTest, UnreadableAttributesOfTheInstalledAppEndItBeforeAnyDownload)
{
    serve({.apps = {"Mirvalo.app"}});
    installedApp = folder / "Applications/Mirvalo.app";
    // Makes the replaced reader throw. Its error reaches the caller as a plain one, with no kind,
    // and is not turned into a refusal.
    capability = std::nullopt;
    EXPECT_EQ(call(), "error: no se pudieron leer los atributos de " + installedApp->string());
    EXPECT_EQ(read, std::vector<fs::path>{*installedApp});
    EXPECT_TRUE(stagings.empty());
    EXPECT_FALSE(fs::exists(root / "platform"));
}

// Two appliers could lose each other's rollback copy: once one started, later calls are refused before any
// download. A start that failed does not count.
TEST_F(PlatformUpdaterTest, OneApplierPerRun)
{
    serve({});
    // One updater serves the whole sequence, because the rule is kept per updater. The failed
    // start comes first to show that it does not use up the single launch.
    PlatformUpdater updater(parts());
    launchFailure = "no se pudo ejecutar x: Exec format error";
    EXPECT_EQ(call(updater), "error: no se pudo ejecutar x: Exec format error");
    launchFailure = std::nullopt;
    EXPECT_EQ(call(updater), R"({"monotonic":7,"staged":true,"to":"2.0.0"})");
    // Cleared after the successful call, so the emptiness checked below speaks of the refused
    // calls alone.
    stagings.clear();
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(call(updater),
            "rejected: el applier ya fue lanzado — el agente sale para el swap de plataforma");
    EXPECT_TRUE(stagings.empty());
    EXPECT_EQ(launched.size(), 1U);
    // Concurrent calls: at most one starts its applier, the others are refused and leave no staging folder.
    PlatformUpdater fresh(parts());
    clearPlatform();
    launched.clear();
    const std::vector<std::string> outcomes = run([&]() -> Awaitable<std::vector<std::string>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // All four calls are spawned before the first is awaited, so they overlap. Awaiting each
        // one as it was spawned would only repeat the sequential case.
        std::vector<Task<JSONValue>> calls;
        for (int index = 0; index < 4; ++index)
            calls.push_back(spawn(executor, fresh.stageAndLaunchApplier("https://cc.example/a.zip", "ABCD")));
        std::vector<std::string> texts;
        for (Task<JSONValue>& task : calls) {
            try {
                texts.push_back(text(co_await task.wait()));
            } catch (const Error& error) {
                // The description alone, without the "rejected: " that call() puts in front, so
                // the text counted below has no prefix either.
                texts.push_back(error.description());
            }
        }
        co_return texts;
    }());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), R"({"monotonic":7,"staged":true,"to":"2.0.0"})"), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(),
                  "el applier ya fue lanzado — el agente sale para el swap de plataforma"),
        3);
    EXPECT_EQ(launched.size(), 1U);
    // One folder remains, that of the call that launched.
    EXPECT_EQ(platformEntries().size(), 1U);
}

// The route through the default probe against the stand-in daemon (the capability comes through the seam: the
// tests run as root, who always swaps in user space).
TEST_F(PlatformUpdaterTest, AppOfAnotherUserGoesThroughTheDaemonOnlyWhenItAnswers)
{
    testsupport::TemporaryFolder daemonFolder{"mirvalo-probe", "/tmp"};
    testsupport::StandInDaemon daemon{daemonFolder / "daemon.sock"};
    daemon.start();
    installedApp = folder / "Applications/Mirvalo.app";
    capability = PlatformUpdater::SwapCapability{0, 501, true};
    const std::string refusal = std::string("rejected: backend .app: ") + foreignOwner
        + "; mirvalod no responde — registrar el daemon (M11) o declarar updates.owner: mdm";
    const struct {
        const char* mode; // nothing: no daemon at all
        bool viaDaemon;
    } cases[] = {{"ok", true}, {"refused", false}, {"silent", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "no daemon");
        if (c.mode) daemon.answerInfoWith(c.mode);
        else daemon.kill();
        serve({.apps = {"Mirvalo.app"}});
        launched.clear();
        PlatformUpdater::Parts realProbe = parts();
        realProbe.daemonMachService = daemon.socket().string();
        // Puts the real probe back in place of the recorded answer, with 500 ms given to it. The
        // other parts stay replaced.
        realProbe.daemonProbe = [](const std::string& service) { return PlatformUpdater::probeDaemon(service, 500ms); };
        PlatformUpdater updater(std::move(realProbe));
        const std::string outcome = call(updater);
        if (!c.viaDaemon) {
            EXPECT_EQ(outcome, refusal);
            EXPECT_TRUE(launched.empty());
            continue;
        }
        ASSERT_EQ(launched.size(), 1U);
        const auto& arguments = launched[0].arguments;
        // Checked before the indexing below. The backend's own ten arguments take positions 0 to
        // 9, so the daemon's flag is at 10 and its socket at 11.
        ASSERT_EQ(arguments.size(), 26U);
        EXPECT_EQ(arguments[10], "--swap-via-daemon");
        EXPECT_EQ(arguments[11], daemon.socket().string());
        clearPlatform();
    }
}

// The handover holds the lock of installations and service updates from its route to its applier's start.
TEST_F(PlatformUpdaterTest, HoldsTheOperationLockOfInstallsAndUpdates)
{
    serve({});
    auto lock = std::make_shared<AsyncLock>();
    PlatformUpdater::Parts shared = parts();
    shared.operationLock = lock;
    PlatformUpdater updater(std::move(shared));
    const std::string outcome = run([&]() -> Awaitable<std::string> {
        auto executor = co_await boost::asio::this_coro::executor;
        // The test takes the lock before the call is spawned, as an installation under way would.
        std::optional<AsyncLock::Guard> other(co_await lock->lock());
        Task<JSONValue> call = spawn(executor, updater.stageAndLaunchApplier("https://cc.example/a.zip", "ABCD"));
        co_await sleepFor(100ms);
        // Read while the lock is still held. An empty record after 100 ms shows that the handover
        // had not reached its download.
        const bool waited = stagings.empty();
        other.reset();
        const JSONValue reply = co_await call.wait();
        // The lock is examined after the reply. The expected text has no " retenido" at its end,
        // so the handover must have let the lock go by then.
        co_return std::string(waited ? "esperó " : "no esperó ") + text(reply) + (lock->isHeld() ? " retenido" : "");
    }());
    EXPECT_EQ(outcome, R"(esperó {"monotonic":7,"staged":true,"to":"2.0.0"})");
}
