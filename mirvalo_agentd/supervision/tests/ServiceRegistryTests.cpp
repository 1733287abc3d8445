/*
 * Tests how bundle folders become registered services: scanning a folder, keeping one bundle per
 * id, loading a single bundle, and the gates that may refuse it. Each test writes throwaway
 * bundles with manifestJSON and writeBundle, then calls ServiceRegistry::scan or
 * ServiceRegistry::loadBundle with a gate. A scan reports through its result and its log lines,
 * which CapturedLines collects, while loading returns either a service or a LoadError whose kind
 * and text are compared. RecordingVerifier shows whether a gate was reached and in what order. The
 * expected values assume a linux-x86_64 host.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "tests/support/TemporaryFolder.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Logger.h"
#include "mirvalo_agentd/trust/CompositeVerifier.h"
#include "mirvalo_agentd/trust/DevVerifier.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The variant key that has to match the host. A manifest without it ends with "sin ejecutable para
// linux-x86_64" instead of reaching the gate.
const std::string hostExecutables = R"({"linux-x86_64": "bin/service"})";

// Values are pasted in without escaping, so a quote or backslash in `id` or `version` would break
// the JSON. `executables` must be a whole JSON object, and `extra` complete members without a
// leading comma: `"scope": "machine"` ends the text as `..., "scope": "machine"}`.
std::string manifestJSON(const std::string& id, const std::string& version, const std::string& executables = hostExecutables,
                         const std::string& extra = {})
{
    return R"({"id": ")" + id + R"(", "version": ")" + version + R"(", "displayName": "Servicio", "executables": )" +
           executables + (extra.empty() ? "" : ", " + extra) + "}";
}

// A bundle folder with `manifest` and an executable "bin/service".
void writeBundle(const fs::path& bundle, const std::string& manifest)
{
    // The text is written unchecked, so a test can store an invalid manifest. No folder is created
    // here first: writeFile has to make the missing parents.
    writeFile(bundle / "manifest.json", manifest);
    writeFile(bundle / "bin/service", "#!/bin/sh\nexit 0\n");
    // Replaces the whole mode with 0744. Without the owner's execute bit, loading would stop with
    // notExecutable before any gate is asked.
    fs::permissions(bundle / "bin/service", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A gate that records the folders it is asked about, in order, and rejects the ids it is given.
class RecordingVerifier final : public BundleVerifier {
public:
    // With no arguments nothing is rejected, which gives a gate that accepts every bundle and only
    // records the calls.
    explicit RecordingVerifier(std::set<std::string> rejectedIds = {}, std::string reason = "sello ausente")
        : rejectedIds_(std::move(rejectedIds)), reason_(std::move(reason))
    {
    }

    // Returning normally accepts the bundle; throwing Error rejects it, and the error's text
    // becomes the reason shown. The folder is recorded before the decision, so rejected bundles
    // appear in `asked` too.
    void verify(const fs::path& bundle, const ServiceManifest& manifest) const override
    {
        // Only the last path component is kept, so expectations don't depend on where the
        // temporary folder lies.
        asked.push_back(bundle.filename().string());
        if (rejectedIds_.contains(manifest.id)) throw Error(reason_);
    }

    // Mutable because verify is const in the interface. There is no lock, so one instance must not
    // be asked from two threads at once.
    mutable std::vector<std::string> asked;

private:
    std::set<std::string> rejectedIds_;
    std::string reason_;
};

// The lines the scan writes through the agent's logger, each without its time.
struct CapturedLines {
    // Shared between this object and the sinks it hands out, so a test can read lines written
    // through any copy of the logger.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    Logger logger() const
    {
        Logger logger("net.kelvandor.mirvalo.agentd", "Agent");
        // Captures the shared pointer by value, not `this`, so the sink stays valid even if the
        // logger outlives this object.
        logger.setSink([lines = lines](std::string_view line) {
            // Cuts everything up to the first space: "12:00:00 info x" becomes "info x". A line
            // with no space is kept whole, because npos + 1 wraps to 0.
            lines->emplace_back(line.substr(line.find(' ') + 1));
        });
        return logger;
    }
};

// What remains at the start of a line once the time is cut. Both prefixes must agree with the two
// names given to the Logger above.
const std::string warningLine = "warning net.kelvandor.mirvalo.agentd: [Agent] ";
const std::string infoLine = "info net.kelvandor.mirvalo.agentd: [Agent] ";

std::vector<std::string> idsAndVersions(const std::vector<RegisteredService>& services)
{
    std::vector<std::string> result;
    for (const RegisteredService& service : services)
        result.push_back(service.manifest.id + "@" + service.manifest.version + " in " +
                         service.bundleURL.filename().string());
    return result;
}

// A loaded service gives "(cargado)" instead of a bad_variant_access, so a test that expected a
// failure shows a readable mismatch.
std::string failureText(const ServiceRegistry::LoadResult& result)
{
    if (const auto* error = std::get_if<ServiceRegistry::LoadError>(&result)) return error->description();
    return "(cargado)";
}

} // namespace

// MARK: - The scan

TEST(ServiceRegistryScan, KeepsOneVerifiedBundlePerIdAndLogsEveryExclusion)
{
    // Folder names and ids are chosen to sort differently: "z.mirvaloservice" comes last as a
    // folder, but its id org.demo.alpha comes first in the result. That separates the order of the
    // walk from the order of the output.
    TemporaryFolder root;
    const fs::path services = root / "services";
    // A leading dot doesn't hide a folder from the scan, and the ".mirvaloservice" suffix isn't
    // required either, as "b-clock" shows.
    writeBundle(services / ".hidden", manifestJSON("org.demo.hidden", "1.0.0"));
    // The first of four bundles with one id. Version 1.0.0 is held until "b-clock" brings 1.2.0,
    // and that replacement is the only one logged.
    writeBundle(services / "a-clock.mirvaloservice", manifestJSON("org.demo.clock", "1.0.0"));
    writeBundle(services / "b-clock", manifestJSON("org.demo.clock", "1.2.0"));
    // A folder without a manifest still counts as a bundle, so it is reported as excluded and not
    // passed over in silence.
    fs::create_directories(services / "broken");
    writeBundle(services / "c-clock", manifestJSON("org.demo.clock", "1.2.0")); // equal: the earlier folder stays
    writeBundle(services / "d-clock", manifestJSON("org.demo.clock", "1.1.0")); // lower: dropped
    writeBundle(services / "invalid", manifestJSON("org.demo.invalid", "1.x"));
    writeBundle(services / "rejected", manifestJSON("org.demo.rejected", "1.0.0"));
    // Valid apart from having no variant for the host. It fails before the gate, which is why it
    // is missing from `asked` below.
    writeBundle(services / "wrong-platform", manifestJSON("org.demo.arm", "1.0.0", R"({"darwin-arm64": "bin/service"})"));
    writeBundle(services / "z.mirvaloservice", manifestJSON("org.demo.alpha", "1.0.0"));
    // Neither files nor links are bundles, even a link to a good bundle folder.
    writeFile(services / "notes.txt", "{}");
    // Lies outside the scanned folder, so org.demo.linked could only turn up through the link. Its
    // absence from both the result and `asked` shows the link isn't followed.
    writeBundle(root / "elsewhere", manifestJSON("org.demo.linked", "1.0.0"));
    fs::create_directory_symlink(root / "elsewhere", services / "link-to-bundle");
    fs::create_symlink(services / "notes.txt", services / "link-to-file");

    CapturedLines captured;
    const auto verifier = std::make_shared<RecordingVerifier>(std::set<std::string>{"org.demo.rejected"});
    const ServiceRegistry registry(captured.logger(), verifier);
    const std::vector<RegisteredService> found = registry.scan(services);

    // Sorted by id, not by folder: alpha, clock, hidden.
    EXPECT_EQ(idsAndVersions(found), (std::vector<std::string>{"org.demo.alpha@1.0.0 in z.mirvaloservice",
                                                               "org.demo.clock@1.2.0 in b-clock",
                                                               "org.demo.hidden@1.0.0 in .hidden"}));
    // Both paths extend the folder that was passed to scan; they are compared with it directly,
    // without resolving links.
    EXPECT_EQ(found[1].bundleURL, services / "b-clock");
    EXPECT_EQ(found[1].executableURL, services / "b-clock" / "bin/service");

    // Every bundle that got as far as the gate was asked, in folder order, before de-duplication.
    EXPECT_EQ(verifier->asked, (std::vector<std::string>{".hidden", "a-clock.mirvaloservice", "b-clock", "c-clock",
                                                         "d-clock", "rejected", "z.mirvaloservice"}));

    // The message contains the full path, which is known only at run time.
    const std::string brokenManifest = (services / "broken" / "manifest.json").string();
    // The lines follow the walk: the replacement is logged on reaching "b-clock", before "broken"
    // is read, so duplicates are settled along the way. The whole list is compared, so an extra
    // line for a losing duplicate, a plain file or a link would fail the test.
    EXPECT_EQ(*captured.lines,
              (std::vector<std::string>{
                  infoLine + "dedupe: org.demo.clock 1.0.0 reemplazado por 1.2.0",
                  warningLine + "bundle excluido (broken): manifest ilegible: no se pudo leer " + brokenManifest +
                      ": No such file or directory (errno 2)",
                  warningLine + "bundle excluido (invalid): org.demo.invalid: manifest inválido: "
                  "version: [version.invalid] '1.x' no es semver (major.minor.patch)",
                  warningLine + "bundle excluido (rejected): org.demo.rejected: gate de verificación: sello ausente",
                  warningLine + "bundle excluido (wrong-platform): org.demo.arm: sin ejecutable para linux-x86_64 "
                  "(variantes: darwin-arm64)",
              }));
}

// An empty folder, a missing path and a path to a plain file all give an empty result and no log
// line, so a caller can't tell them apart from the result.
TEST(ServiceRegistryScan, AnEmptyOrMissingFolderGivesNothingSilently)
{
    TemporaryFolder root;
    fs::create_directories(root / "services");
    CapturedLines captured;
    const ServiceRegistry registry(captured.logger(), std::make_shared<DevVerifier>());

    EXPECT_TRUE(registry.scan(root / "services").empty());
    EXPECT_TRUE(registry.scan(root / "absent").empty());
    // Listing a plain file as a folder is an error for the file system; the scan must turn it into
    // an empty result, neither throwing nor logging.
    writeFile(root / "file", "");
    EXPECT_TRUE(registry.scan(root / "file").empty());
    EXPECT_TRUE(captured.lines->empty());
}

namespace {

// Two bundles of one id in the folders "first" and "second".
struct DedupeCase {
    // Version of the bundle in the folder "first", which the scan visits before "second" because
    // folders are taken in name order.
    std::string first;
    std::string second;
    std::string kept; // "<version> in <folder>"
    // The exact lines expected. Empty when the later folder loses, since only a replacement is
    // logged.
    std::vector<std::string> lines;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DedupeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DedupeCase& c, std::ostream* out)
{
    *out << c.first << " then " << c.second;
}

} // namespace

class ServiceRegistryDedupe : public testing::TestWithParam<DedupeCase> {};

// DevVerifier accepts both bundles, so the outcome rests on version and folder order alone.
TEST_P(ServiceRegistryDedupe, TheHighestVersionWinsThenTheFirstFolder)
{
    const DedupeCase& c = GetParam();
    TemporaryFolder root;
    writeBundle(root / "first", manifestJSON("org.demo.clock", c.first));
    writeBundle(root / "second", manifestJSON("org.demo.clock", c.second));

    CapturedLines captured;
    const ServiceRegistry registry(captured.logger(), std::make_shared<DevVerifier>());
    const std::vector<RegisteredService> found = registry.scan(root.path());

    // Fatal on purpose: the next line reads found[0], which must not happen on an empty result.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].manifest.version + " in " + found[0].bundleURL.filename().string(), c.kept);
    EXPECT_EQ(*captured.lines, c.lines);
}

// The cases cover both folder orders, so a rule such as "last one wins" can't pass by chance. A
// pre-release ranks below its release: 1.0.0-beta.1 gives way to 1.0.0. With equal versions the
// first folder stays. In the final case the manifest keeps its own spelling, "+1.0.1", while the
// log line shows 1.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRegistryDedupe,
    testing::Values(
        DedupeCase{"1.0.0", "1.2.0", "1.2.0 in second", {infoLine + "dedupe: org.demo.clock 1.0.0 reemplazado por 1.2.0"}},
        DedupeCase{"1.2.0", "1.0.0", "1.2.0 in first", {}},
        DedupeCase{"1.2.0", "1.2.0", "1.2.0 in first", {}},
        DedupeCase{"1.0.0-beta.1", "1.0.0", "1.0.0 in second",
                   {infoLine + "dedupe: org.demo.clock 1.0.0-beta.1 reemplazado por 1.0.0"}},
        DedupeCase{"1.0.0", "1.0.0-beta.1", "1.0.0 in first", {}},
        // Compared as versions, not as texts: 1.10.0 is above 1.9.0.
        DedupeCase{"1.9.0", "1.10.0", "1.10.0 in second", {infoLine + "dedupe: org.demo.clock 1.9.0 reemplazado por 1.10.0"}},
        // The line shows the versions in their plain form.
        DedupeCase{"01.0.0", "+1.0.1", "+1.0.1 in second", {infoLine + "dedupe: org.demo.clock 1.0.0 reemplazado por 1.0.1"}}));

// MARK: - Loading one bundle

TEST(ServiceRegistryLoad, GivesTheManifestTheFolderAsGivenAndTheHostExecutable)
{
    // The host's variant is listed second, after a foreign one, so picking the first entry would
    // give "bin/other" and fail.
    TemporaryFolder root;
    const fs::path bundle = root / "clock.mirvaloservice";
    writeBundle(bundle, manifestJSON("org.demo.clock", "2.0.0",
                                     R"({"darwin-arm64": "bin/other", "linux-x86_64": "bin/service"})"));

    // Called without a registry instance, and so without a logger: the outcome is carried by the
    // returned variant alone.
    const auto result = ServiceRegistry::loadBundle(bundle, DevVerifier());
    ASSERT_TRUE(std::holds_alternative<RegisteredService>(result)) << failureText(result);
    const RegisteredService& service = std::get<RegisteredService>(result);
    EXPECT_EQ(service.manifest.id, "org.demo.clock");
    EXPECT_EQ(service.manifest.version, "2.0.0");
    EXPECT_EQ(service.bundleURL, bundle);
    EXPECT_EQ(service.executableURL, bundle / "bin/service");
}

namespace {

// One bundle whose loading fails at one step; later steps, the gate included, are never reached.
struct LoadFailureCase {
    // Also the suffix of the generated test name, so it must be unique and made only of characters
    // GoogleTest allows there.
    std::string name;
    std::string manifest; // empty: no "manifest.json"
    ServiceRegistry::LoadError::Kind kind;
    std::string description; // "<bundle>" stands for the bundle folder's path
    // Path of the file the test creates, relative to the bundle; empty creates none. It is
    // independent of the path in the manifest, which lets a case name a program that doesn't
    // exist.
    std::string executable = "bin/service";
    fs::perms executableMode = fs::perms::owner_all;
};

void PrintTo(const LoadFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class ServiceRegistryLoadFailure : public testing::TestWithParam<LoadFailureCase> {};

TEST_P(ServiceRegistryLoadFailure, StopsAtTheFirstFailingStep)
{
    const LoadFailureCase& c = GetParam();
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    // Made explicitly so that the bundle folder exists even when a case writes nothing into it.
    fs::create_directories(bundle);
    if (!c.manifest.empty()) writeFile(bundle / "manifest.json", c.manifest);
    if (!c.executable.empty()) {
        writeFile(bundle / c.executable, "#!/bin/sh\n");
        fs::permissions(bundle / c.executable, c.executableMode);
    }

    // Accepts everything, so a failure can't come from the gate. Its empty `asked` at the end
    // proves that loading stopped earlier.
    const RecordingVerifier verifier;
    const auto result = ServiceRegistry::loadBundle(bundle, verifier);
    ASSERT_TRUE(std::holds_alternative<ServiceRegistry::LoadError>(result));
    const auto& error = std::get<ServiceRegistry::LoadError>(result);
    EXPECT_EQ(error.kind(), c.kind);

    // Puts the real path in place of the marker, whose length is the 8 below: "<bundle>/bin/gone"
    // becomes the bundle's path followed by "/bin/gone". Only the first marker is replaced, so a
    // description may hold just one.
    std::string expected = c.description;
    if (const auto at = expected.find("<bundle>"); at != std::string::npos) expected.replace(at, 8, bundle.string());
    EXPECT_EQ(error.description(), expected);
    EXPECT_TRUE(verifier.asked.empty());
}

using Kind = ServiceRegistry::LoadError::Kind;

// The cases follow the order of the steps: read the manifest, validate it, check the scope, pick
// the host's variant, check the program. Some would fail at two steps and so pin that order:
// MachineScoped also lacks a host variant, yet the scope is reported. A missing required key
// counts as unreadable, not invalid. Variants are listed sorted, whatever their order in the
// manifest. ExecutableIsAFolder points at "bin", which exists only because "bin/service" is
// created in it; execute bits on a folder don't make it a program.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRegistryLoadFailure,
    testing::Values(
        LoadFailureCase{"NoManifest", "", Kind::unreadableManifest,
                        "manifest ilegible: no se pudo leer <bundle>/manifest.json: No such file or directory (errno 2)"},
        LoadFailureCase{"NotJSON", "{\"id\": ", Kind::unreadableManifest,
                        "manifest ilegible: JSON mal formado (incomplete JSON)"},
        LoadFailureCase{"MissingRequiredKey",
                        R"({"id": "org.demo.clock", "version": "1.0.0", "executables": {}})",
                        Kind::unreadableManifest, "manifest ilegible: displayName: falta el campo obligatorio"},
        // Every finding, joined; the machine scope of an invalid manifest is not reported.
        LoadFailureCase{"InvalidAndMachineScoped",
                        manifestJSON("Clock", "1.0", hostExecutables, R"("scope": "machine")"), Kind::invalidManifest,
                        "Clock: manifest inválido: id: [id.invalid] 'Clock' no es un identificador reverse-DNS válido "
                        "(minúsculas, ≥2 segmentos); version: [version.invalid] '1.0' no es semver (major.minor.patch)"},
        LoadFailureCase{"MachineScoped",
                        manifestJSON("org.demo.clock", "1.0.0", R"({"darwin-arm64": "x"})", R"("scope": "machine")"),
                        Kind::machineScopeUnsupported,
                        "org.demo.clock: scope 'machine' no está soportado en macOS v1 — el servicio se excluye"},
        LoadFailureCase{"NoHostExecutable",
                        manifestJSON("org.demo.clock", "1.0.0", R"({"linux-arm64": "b", "darwin-arm64": "a"})"),
                        Kind::missingExecutable,
                        "org.demo.clock: sin ejecutable para linux-x86_64 (variantes: darwin-arm64, linux-arm64)"},
        LoadFailureCase{"ExecutableMissing", manifestJSON("org.demo.clock", "1.0.0", R"({"linux-x86_64": "bin/gone"})"),
                        Kind::notExecutable, "org.demo.clock: <bundle>/bin/gone no es ejecutable"},
        LoadFailureCase{"ExecutableWithoutPermission", manifestJSON("org.demo.clock", "1.0.0"), Kind::notExecutable,
                        "org.demo.clock: <bundle>/bin/service no es ejecutable", "bin/service",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        LoadFailureCase{"ExecutableIsAFolder", manifestJSON("org.demo.clock", "1.0.0", R"({"linux-x86_64": "bin"})"),
                        Kind::notExecutable, "org.demo.clock: <bundle>/bin no es ejecutable"}),
    [](const testing::TestParamInfo<LoadFailureCase>& info) { return info.param.name; });

TEST(ServiceRegistryLoad, AManifestThatIsNotAPlainFileIsRefusedWithoutWaiting)
{
    // Starts from a complete bundle and swaps only the manifest, so nothing else can explain the
    // refusal.
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));
    // mkfifo fails with EEXIST when the path is taken, so the ordinary file has to go first.
    fs::remove(bundle / "manifest.json");
    // A pipe with no writer would hold up a plain open for ever.
    ASSERT_EQ(::mkfifo((bundle / "manifest.json").c_str(), 0600), 0);

    const auto result = ServiceRegistry::loadBundle(bundle, DevVerifier());
    EXPECT_EQ(failureText(result), "manifest ilegible: " + (bundle / "manifest.json").string() +
                                       " no es un archivo regular");
}

// The bundle passes every earlier step, so the gate is reached and its rejection is the only
// failure. The description puts the id and a fixed label before the gate's own text, which is
// carried over unchanged.
TEST(ServiceRegistryLoad, TheGatesTextBecomesTheReason)
{
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));

    const RecordingVerifier verifier({"org.demo.clock"}, "vendor: firma inválida");
    const auto result = ServiceRegistry::loadBundle(bundle, verifier);
    ASSERT_TRUE(std::holds_alternative<ServiceRegistry::LoadError>(result));
    const auto& error = std::get<ServiceRegistry::LoadError>(result);
    EXPECT_EQ(error, ServiceRegistry::LoadError::verifierRejected("org.demo.clock", "vendor: firma inválida"));
    EXPECT_EQ(error.description(), "org.demo.clock: gate de verificación: vendor: firma inválida");
    // The gate is asked once per load, even when it rejects.
    EXPECT_EQ(verifier.asked, std::vector<std::string>{"bundle"});
}

// The program is a plain shell script without a signature. DevVerifier comes first and accepts, so
// the rejection must come from the second gate of the chain.
TEST(ServiceRegistryLoad, TheCodeSignatureGateRefusesAnUnsignedExecutable)
{
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));

    const auto gate = std::make_shared<CodeSignVerifier>(std::vector<std::string>{"TEAM000001"});
    const auto result = ServiceRegistry::loadBundle(bundle, CompositeVerifier({std::make_shared<DevVerifier>(), gate}));
    // Only the text up to the opening parenthesis is fixed; the detail after it is left open.
    // Taking substr from a shorter text such as "(cargado)" is harmless and gives a readable
    // mismatch.
    const std::string prefix =
        "org.demo.clock: gate de verificación: gate SO: firma inválida o no anclada a la raíz de confianza en " +
        (bundle / "bin/service").string() + " (";
    EXPECT_EQ(failureText(result).substr(0, prefix.size()), prefix);
}

// MARK: - The general gates

TEST(CompositeVerifier, TheFirstRejectionDecidesAndLaterGatesAreNotAsked)
{
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));

    // Both gates reject the same id with different reasons, so the text alone tells which one
    // decided.
    const auto first = std::make_shared<RecordingVerifier>(std::set<std::string>{"org.demo.clock"}, "primero");
    const auto second = std::make_shared<RecordingVerifier>(std::set<std::string>{"org.demo.clock"}, "segundo");
    const auto result = ServiceRegistry::loadBundle(bundle, CompositeVerifier({first, second}));
    EXPECT_EQ(failureText(result), "org.demo.clock: gate de verificación: primero");
    EXPECT_EQ(first->asked.size(), 1u);
    EXPECT_TRUE(second->asked.empty());

    // The error comes out as the gate raised it.
    try {
        // Calls the gate directly, because loadBundle would put "org.demo.clock: gate de
        // verificación: " before the reason. DevVerifier accepts first, so this also shows that an
        // acceptance passes control on to the next gate. The id is enough, being the only manifest
        // field RecordingVerifier reads.
        CompositeVerifier({std::make_shared<DevVerifier>(), first}).verify(bundle, ServiceManifest{.id = "org.demo.clock"});
        FAIL() << "aceptado";
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "primero");
    }
}

// The chain rejects only if one of its gates throws. An empty chain therefore accepts every bundle
// that passed the earlier steps, so a caller that builds its gates from a list must not let it end
// up empty by accident.
TEST(CompositeVerifier, AcceptsWhenEveryGateAcceptsOrThereIsNone)
{
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));

    const auto first = std::make_shared<RecordingVerifier>();
    const auto second = std::make_shared<RecordingVerifier>();
    EXPECT_TRUE(std::holds_alternative<RegisteredService>(
        ServiceRegistry::loadBundle(bundle, CompositeVerifier({first, second}))));
    // Each gate is asked exactly once: an acceptance by the first doesn't end the chain.
    EXPECT_EQ(first->asked.size(), 1u);
    EXPECT_EQ(second->asked.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RegisteredService>(ServiceRegistry::loadBundle(bundle, CompositeVerifier({}))));
}

TEST(DevVerifier, AcceptsABundleWithoutSealOrSignature)
{
    TemporaryFolder root;
    const fs::path bundle = root / "bundle";
    writeBundle(bundle, manifestJSON("org.demo.clock", "1.0.0"));
    // Pins the starting state: writeBundle leaves no "vendor" entry, so the acceptance below can't
    // depend on one.
    ASSERT_FALSE(fs::exists(bundle / "vendor"));

    const auto result = ServiceRegistry::loadBundle(bundle, DevVerifier());
    EXPECT_TRUE(std::holds_alternative<RegisteredService>(result)) << failureText(result);
}
