// `mirvaloctl lint` run for real over bundles laid out in a temporary folder:
// each case's exact output and status.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

namespace fs = std::filesystem;
using testsupport::linesOf;

// Runs the real tool over bundles on disk and compares its printed lines and exit status exactly.
// Each table case gets a fresh LintFixture holding a valid, unsealed bundle; its arrange step then
// seals or damages that bundle, and the test body turns the placeholder arguments into real paths
// before the run. Order matters inside an arrange step: what is written before the seal is covered
// by it, and what is touched afterwards is what lint has to notice. Two tests outside the table
// cover a relative path and an expired seal, whose message holds a time and cannot be matched
// whole.
const std::string bundleName = "web.mirvaloservice";
// Only linux-x86_64 is declared, and the expected lines treat it as the host's own variant, so the
// table holds on that platform.
const std::string validManifest =
    R"({"id": "net.example.web", "version": "1.2.0", "displayName": "Web",
    "executables": {"linux-x86_64": "bin/service"}})";
// The missing seal counts as a warning, which is why this line is paired with passes1 and not with
// passes0 on a bundle that is otherwise valid.
const std::string unsealed = "\u26A0\uFE0F  bundle sin sello vendor (dev; el gate real lo rechazará)";
const std::string passes0 = "\u2713 web.mirvaloservice pasa el lint (0 warning(s))";
const std::string passes1 = "\u2713 web.mirvaloservice pasa el lint (1 warning(s))";
// Builds a whole output line, mark included, because the tests compare complete lines and not
// fragments.
std::string error(const std::string& text)
{
    return "\u2716 " + text;
}
// Seal failures carry a second prefix after the error mark. The id and version mismatches do not
// have it, so their cases call error() directly.
std::string sealError(const std::string& text)
{
    return error("sello vendor: " + text);
}

// One pair for the whole process, made on first use. The seals and trusted.json must come from the
// same pair, or the cases with an allowlist would fail to verify.
const Ed25519KeyPair& vendorKey()
{
    static const Ed25519KeyPair key("vendor-1");
    return key;
}
// Serves two different failures: sealing with it gives a key id the allowlist does not know, while
// listing it under the vendor's id gives a known id whose signature does not match.
const Ed25519KeyPair& strangerKey()
{
    static const Ed25519KeyPair key("stranger");
    return key;
}

// Drops the fraction of a second and counts days as 24 hours each, so inDays(-1) is the current
// second minus 24 hours. A negative count gives a date already past.
Date inDays(int days)
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24 * days);
}

// A bundle in a temporary folder, with allowlist files beside it:
// "trusted.json" holds the vendor key, "others.json" another key under the same
// id, "broken.json" is not JSON.
struct LintFixture {
    // Must stay declared before bundle: members are initialised in declaration order, and bundle's
    // path is built from this folder.
    testsupport::TemporaryFolder folder;
    fs::path bundle = folder.path() / bundleName;

    // Leaves the bundle valid but unsealed, so a case that needs a seal has to call seal() itself.
    // The allowlists go beside the bundle and not in it, since a file inside would become part of
    // what gets sealed.
    LintFixture()
    {
        testsupport::writeFile(bundle / "manifest.json", validManifest);
        fs::create_directories(bundle / "bin");
        fs::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
        writeAllowlist("trusted.json", {vendorKey().vendorKey()});
        VendorKey others = strangerKey().vendorKey();
        // Keeps the stranger's public key but takes the vendor's id. The lookup by id then
        // succeeds and the check fails at the signature, not as an unknown key.
        others.keyId = vendorKey().keyId();
        writeAllowlist("others.json", {others});
        testsupport::writeFile(folder.path() / "broken.json", "{no");
    }

    // Takes the keys by value so that they can be moved into the allowlist before it is encoded.
    void writeAllowlist(const std::string& name, std::vector<VendorKey> keys)
    {
        testsupport::writeFile(folder.path() / name, MirvaloJSON::encode(VendorAllowlist{1, std::move(keys)}.toJSON()));
    }

    // The defaults match validManifest's id and version. A case that passes others gets the
    // identity mismatch lines, and one that replaces the manifest with other identity values would
    // have to pass them here too. Call it after writing the files the seal should cover; later
    // changes count as tampering.
    void seal(const std::string& id = "net.example.web", const std::string& version = "1.2.0",
              Date expires = inDays(30), const Ed25519KeyPair& key = vendorKey())
    {
        BundleSeal::seal(bundle, id, HashManifest::ArtifactType::service, version, 1, expires, key);
    }

    // The signature record rewritten by `change`.
    void editSignature(const std::function<void(boost::json::object&)>& change)
    {
        boost::json::value signature = MirvaloJSON::parse(testsupport::readFile(bundle / BundleSeal::signatureFile));
        change(signature.as_object());
        testsupport::writeFile(bundle / BundleSeal::signatureFile, MirvaloJSON::encode(signature));
    }
};

// One row of the table. The name also becomes the test's name, so it has to stay unique once its
// punctuation is replaced.
struct LintCase {
    std::string name;
    std::function<void(LintFixture&)> arrange;
    std::vector<std::string> arguments; // after "lint"; "BUNDLE" and "@file" stand for the bundle and
                                        // a file beside it
    std::vector<std::string> output;
    int status;
};

// The expected texts come from the error type's own description, so the cases check which error is
// reported and for which path, and a new wording there does not break them.
const std::string missingText = BundleSeal::SealError::fileMissing("bin/extra").description();
const std::string changedText = BundleSeal::SealError::hashMismatch("bin/behaviour.json").description();
const std::string addedText = BundleSeal::SealError::unexpectedFile("bin/added").description();
const std::string linkText = BundleSeal::SealError::notRegularFile("bin/link").description();

// The arrange steps outlive this function inside the returned cases. Those that build on another
// local step therefore capture it by value; a reference would dangle by the time the test runs.
std::vector<LintCase> lintCases()
{
    auto noop = [](LintFixture&) {};
    auto sealed = [](LintFixture& f) { f.seal(); };
    // Both files exist before sealing, so the seal lists them: one is there to be removed, the
    // other to be changed.
    auto sealedWithExtra = [](LintFixture& f) {
        testsupport::writeFile(f.bundle / "bin/extra", "x");
        testsupport::writeFile(f.bundle / "bin/behaviour.json", "{}");
        f.seal();
    };
    auto removed = [=](LintFixture& f) {
        sealedWithExtra(f);
        fs::remove(f.bundle / "bin/extra");
    };
    // The new content has the same length as the old, two bytes, so only a look at the content can
    // tell them apart.
    auto changed = [=](LintFixture& f) {
        sealedWithExtra(f);
        testsupport::writeFile(f.bundle / "bin/behaviour.json", "[]");
    };
    auto added = [=](LintFixture& f) {
        sealedWithExtra(f);
        testsupport::writeFile(f.bundle / "bin/added", "y");
    };
    // The link's target is relative and resolves to bin/service inside the bundle. It is still
    // refused, because the link itself is not a regular file.
    auto linked = [=](LintFixture& f) {
        sealedWithExtra(f);
        fs::create_symlink("service", f.bundle / "bin/link");
    };
    // Breaks the seal's manifest and leaves the signature record alone. Without an allowlist the
    // parser's text is expected as it is; with one, the same text comes wrapped in an unreadable
    // manifest error.
    auto badVendorManifest = [](LintFixture& f) {
        f.seal();
        testsupport::writeFile(f.bundle / BundleSeal::manifestFile, "[1");
    };
    // The @ is resolved to the fixture's folder in the test body, as that folder does not exist
    // yet when the table is built.
    const std::string trusted = "--allowlist=@trusted.json";
    // Warnings print before errors, whatever order they were found in. The closing verdict line
    // appears only when there is no error, and the status is 1 as soon as there is one. An
    // allowlist that does not exist changes nothing on an unsealed bundle, while one that does not
    // decode is an error on a sealed one.
    return {
        {"valid and unsealed", noop, {"BUNDLE"}, {unsealed, passes1}, 0},
        {"unsealed with --require-seal",
         noop,
         {"--require-seal", "BUNDLE"},
         {error("bundle sin sello vendor (exigido con --require-seal)")},
         1},
        {"host executable not executable",
         [](LintFixture& f) { fs::permissions(f.bundle / "bin/service", fs::perms(0644)); },
         {"BUNDLE"},
         {unsealed, error("ejecutable sin permiso de ejecución: bin/service")},
         1},
        {"host executable missing",
         [](LintFixture& f) { fs::remove(f.bundle / "bin/service"); },
         {"BUNDLE"},
         {unsealed, error("falta el ejecutable de esta plataforma: bin/service")},
         1},
        {"a folder in the host executable's place",
         [](LintFixture& f) {
             // The file has to go first, since a folder cannot be created over it. The expected
             // line is the one for a missing permission and not the one for a missing file,
             // although something does exist at the path.
             fs::remove(f.bundle / "bin/service");
             fs::create_directory(f.bundle / "bin/service");
         },
         {"BUNDLE"},
         {unsealed, error("ejecutable sin permiso de ejecución: bin/service")},
         1},
        {"a second variant declared and absent",
         [](LintFixture& f) {
             // The absent variant belongs to another platform, so it is a warning and not an
             // error. Together with the missing seal that makes 2 warnings and status 0.
             testsupport::writeFile(f.bundle / "manifest.json",
                                    R"({"id": "net.example.web", "version": "1.2.0",
                 "displayName": "Web", "executables": {"linux-x86_64": "bin/service", "linux-arm64": "bin/arm"}})");
         },
         {"BUNDLE"},
         {"\u26A0\uFE0F  variante linux-arm64 declarada pero ausente (bin/arm)", unsealed,
          "\u2713 web.mirvaloservice pasa el lint (2 warning(s))"},
         0},
        {"an absolute executable path stays inside the bundle",
         [](LintFixture& f) {
             // A system normally has a /bin/sh of its own, yet the line says the executable is
             // missing: the path is looked up under the bundle, not taken as absolute. The bad
             // form of the path is reported as well, so one mistake gives two errors.
             testsupport::writeFile(f.bundle / "manifest.json",
                                    R"({"id": "net.example.web", "version": "1.2.0",
                 "displayName": "Web", "executables": {"linux-x86_64": "/bin/sh"}})");
         },
         {"BUNDLE"},
         {unsealed,
          error("manifest: executables.linux-x86_64: [executables.badPath] la "
                "ruta debe ser relativa al bundle y sin '..'"),
          error("falta el ejecutable de esta plataforma: /bin/sh")},
         1},
        {"two findings of the manifest's validation",
         [](LintFixture& f) {
             // Both bad members are reported in a single run, the id before the version;
             // validation does not stop at its first finding.
             testsupport::writeFile(f.bundle / "manifest.json",
                                    R"({"id": "web", "version": "uno",
                 "displayName": "Web", "executables": {"linux-x86_64": "bin/service"}})");
         },
         {"BUNDLE"},
         {unsealed,
          error("manifest: id: [id.invalid] 'web' no es un identificador "
                "reverse-DNS válido (minúsculas, ≥2 segmentos)"),
          error("manifest: version: [version.invalid] 'uno' no es semver "
                "(major.minor.patch)")},
         1},
        {"a manifest that is not JSON, the seal still checked, no identity lines",
         [=](LintFixture& f) {
             // Seals and removes bin/extra before breaking the manifest. The seal line shows that
             // an unreadable manifest does not end the run, while the comparison of id and version
             // is skipped for lack of values to compare.
             removed(f);
             testsupport::writeFile(f.bundle / "manifest.json", "{");
         },
         {"BUNDLE"},
         {error("manifest ilegible: JSON mal formado (incomplete JSON)"), sealError(missingText)},
         1},
        {"sealed and intact", sealed, {"BUNDLE"}, {passes0}, 0},
        {"sealed and intact, allowlist with the sealing key", sealed, {trusted, "BUNDLE"}, {passes0}, 0},
        {"allowlist without the sealing key",
         sealed,
         {"--allowlist=@others.json", "BUNDLE"},
         {sealError(
             BundleSeal::SealError::verification({VendorVerificationError::badSignature("vendor-1")}).description())},
         1},
        {"allowlist that does not decode",
         sealed,
         {"--allowlist=@broken.json", "BUNDLE"},
         {sealError("JSON mal formado (syntax error)")},
         1},
        {"seal for another id and version",
         [](LintFixture& f) { f.seal("net.example.otro", "9.0.0"); },
         {"BUNDLE"},
         {error("sello de 'net.example.otro' pero el manifest es "
                "'net.example.web'"),
          error("sello v9.0.0 pero el manifest declara v1.2.0")},
         1},
        {"listed file removed", removed, {"BUNDLE"}, {sealError(missingText)}, 1},
        {"listed file removed, with allowlist", removed, {trusted, "BUNDLE"}, {sealError(missingText)}, 1},
        {"file changed", changed, {"BUNDLE"}, {sealError(changedText)}, 1},
        {"file changed, with allowlist", changed, {trusted, "BUNDLE"}, {sealError(changedText)}, 1},
        {"file added", added, {"BUNDLE"}, {sealError(addedText)}, 1},
        {"file added, with allowlist", added, {trusted, "BUNDLE"}, {sealError(addedText)}, 1},
        {"link inside", linked, {"BUNDLE"}, {sealError(linkText)}, 1},
        {"link inside, with allowlist", linked, {trusted, "BUNDLE"}, {sealError(linkText)}, 1},
        {"signature with another algorithm",
         [](LintFixture& f) {
             f.seal();
             // Reported with no allowlist given, so the signature record's algorithm is checked
             // even when there is no list of keys to verify against.
             f.editSignature([](boost::json::object& s) { s["algorithm"] = "rsa"; });
         },
         {"BUNDLE"},
         {sealError(BundleSeal::SealError::verification({VendorVerificationError::unsupportedAlgorithm("rsa")})
                        .description())},
         1},
        {"signature not base64",
         [](LintFixture& f) {
             f.seal();
             // The percent sign is outside the base64 alphabet, so decoding fails before any
             // signature could be compared.
             f.editSignature([](boost::json::object& s) { s["signature"] = "%%%"; });
         },
         {"BUNDLE"},
         {sealError(
             BundleSeal::SealError::verification({VendorVerificationError::malformedSignature()}).description())},
         1},
        {"undecodable seal manifest",
         badVendorManifest,
         {"BUNDLE"},
         {sealError("JSON mal formado (incomplete JSON)")},
         1},
        {"undecodable seal manifest, with allowlist",
         badVendorManifest,
         {trusted, "BUNDLE"},
         {sealError(BundleSeal::SealError::unreadableManifest("JSON mal formado (incomplete JSON)").description())},
         1},
        {"seal by a key nobody trusts",
         [](LintFixture& f) { f.seal("net.example.web", "1.2.0", inDays(30), strangerKey()); },
         {"BUNDLE"},
         {passes0},
         0},
        {"seal by a key nobody trusts, with allowlist",
         [](LintFixture& f) { f.seal("net.example.web", "1.2.0", inDays(30), strangerKey()); },
         {trusted, "BUNDLE"},
         {sealError(
             BundleSeal::SealError::verification({VendorVerificationError::unknownKey("stranger")}).description())},
         1},
        {"trailing slash", noop, {"BUNDLE/"}, {unsealed, passes1}, 0},
        {"missing allowlist on an unsealed bundle",
         noop,
         {"--allowlist=@nothing.json", "BUNDLE"},
         {unsealed, passes1},
         0},
        {"an error found before a warning prints after it",
         [](LintFixture& f) { fs::permissions(f.bundle / "bin/service", fs::perms(0644)); },
         {"BUNDLE"},
         {unsealed, error("ejecutable sin permiso de ejecución: bin/service")},
         1},
    };
}

class LintTable : public ::testing::TestWithParam<LintCase> {};

// The fixture lives in the test body, so each case starts from its own folder and cannot see
// another's changes.
TEST_P(LintTable, PrintsItsVerdict)
{
    const LintCase& c = GetParam();
    LintFixture fixture;
    c.arrange(fixture);
    std::vector<std::string> arguments{"lint"};
    // Works on a copy of each argument because the placeholders are replaced in place, while the
    // case itself is const.
    for (std::string argument : c.arguments) {
        // For "--allowlist=@trusted.json" the @ is at index 12: the first 12 characters stay, and
        // the rest becomes the full path of trusted.json in the fixture's folder.
        if (auto at = argument.find('@'); at != std::string::npos)
            argument = argument.substr(0, at) + (fixture.folder.path() / argument.substr(at + 1)).string();
        // Matches at the start only and keeps whatever follows the six letters, so "BUNDLE/"
        // becomes the bundle's path with its trailing slash.
        if (argument.rfind("BUNDLE", 0) == 0)
            argument = fixture.bundle.string() + argument.substr(6);
        arguments.push_back(argument);
    }
    const auto result = testsupport::runCtl(arguments);
    EXPECT_EQ(linesOf(result.output), c.output);
    // Findings belong to standard output, so this stream stays empty even when lint fails.
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.status, c.status);
}

// Test names may hold only letters, digits and underscores, so "trailing slash" becomes
// "trailing_slash". Two names that differ only in punctuation would become equal, which GoogleTest
// rejects as a duplicate.
INSTANTIATE_TEST_SUITE_P(Bundles, LintTable, ::testing::ValuesIn(lintCases()), [](const auto& info) {
    std::string name;
    for (char ch : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// The tool gets the bare bundle name and must resolve it against its working folder. The output is
// the same as for the full path.
TEST(Lint, RelativePathFromTheWorkingFolder)
{
    LintFixture fixture;
    const auto result = testsupport::runCtl({"lint", bundleName}, {.workingDirectory = fixture.folder.path()});
    EXPECT_EQ(linesOf(result.output), (std::vector<std::string>{unsealed, passes1}));
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.status, 0);
}

// An expired seal is an error even when no allowlist is given, unlike a seal by an unknown key,
// which passes in that situation.
TEST(Lint, ExpiredSealFailsWithoutAllowlist)
{
    LintFixture fixture;
    fixture.seal("net.example.web", "1.2.0", inDays(-1));
    const auto result = testsupport::runCtl({"lint", fixture.bundle.string()});
    const auto lines = linesOf(result.output);
    // Stops the test here when the count is wrong, since the comparison below indexes the first
    // line.
    ASSERT_EQ(lines.size(), 1u) << result.output;
    // The message carries the time of the run; its start is fixed.
    const std::string expected = sealError(
        BundleSeal::SealError::verification({VendorVerificationError::expired(inDays(-1), inDays(0))}).description());
    // Counts bytes, not characters: the mark and its space take 4 and the seal prefix 14, so the
    // last 12 of the 30 come from the expiry message itself, ahead of its dates.
    EXPECT_EQ(lines[0].substr(0, 30), expected.substr(0, 30));
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.status, 1);
}

} // namespace
} // namespace mirvalo
