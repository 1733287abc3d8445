/*
 * Runs the code signing tool as a separate program and checks what a caller can observe: exit
 * status, printed text, file contents and permissions. Each test starts from an empty folder and
 * makes its keys with the tool itself, so key creation has to work before certificates,
 * signatures, seeds or seals can be tried. Keys, trust files, seeds and sealed bundles are then
 * read back through the protocol and vendor libraries, which ties the tool's output to the code
 * that consumes it. The longer lists of refusals run from tables, with the folder checked again
 * after each case.
 */
#include <gtest/gtest.h>

#include <functional>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// Status, output and errors come back together, so a refusal is asserted like any other result.
// Callers stream the errors text into an assertion where the status alone would not explain a
// failure.
ProgramResult tool(const std::vector<std::string>& arguments)
{
    return runProgram(MIRVALO_CODESIGN_TOOL, arguments, {});
}

// GoogleTest constructs a new fixture for every test, so each one gets its own folder. Names such
// as team.key can therefore recur between tests without running into the refusal to replace an
// existing key.
class CodeSignToolTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder / name; }

    TemporaryFolder folder;
};

} // namespace

TEST_F(CodeSignToolTest, KeysAreNewPrivateAndPrinted)
{
    const ProgramResult made = tool({"make-key", "--out", path("team.key")});
    ASSERT_EQ(made.status, 0);
    // The comparison is exact: read and write for the owner, and no bit at all for group or
    // others.
    EXPECT_EQ(fs::status(path("team.key")).permissions(), fs::perms(0600));
    std::string text = readFile(path("team.key"));
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    const Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(Base64::decode(text).value());
    // The public key is derived again from the private key in the file, so this proves that the
    // printed half belongs to the stored half.
    EXPECT_EQ(made.output, Base64::encode(key.publicKey()) + "\n");

    // An existing key is never replaced.
    const std::string before = readFile(path("team.key"));
    // The status alone would not catch a tool that overwrites the key and then reports failure, so
    // the content is compared as well.
    EXPECT_EQ(tool({"make-key", "--out", path("team.key")}).status, 1);
    EXPECT_EQ(readFile(path("team.key")), before);
}

TEST_F(CodeSignToolTest, AnchorsAreAddedToTheTrustFile)
{
    writeFile(path("anchors.json"), R"({"anchors": [], "note": "kept"})");
    const ProgramResult first = tool({"make-anchor", "--key", path("a.key"), "--anchors", path("anchors.json")});
    const ProgramResult second = tool({"make-anchor", "--key", path("b.key"), "--anchors", path("anchors.json")});
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    // The printed key ends in a newline, which has to go before the text is placed inside a JSON
    // string.
    const auto trimmed = [](std::string text) { return text.substr(0, text.size() - 1); };
    // Both sides are decoded, so spacing in the file does not matter. The list must hold the key
    // of the first run before that of the second, and the unrelated note must survive both
    // rewrites.
    EXPECT_EQ(MirvaloJSON::decode(readFile(path("anchors.json"))),
              MirvaloJSON::decode(R"({"anchors": [")" + trimmed(first.output) + R"(", ")" + trimmed(second.output) +
                                  R"("], "note": "kept"})"));
    EXPECT_EQ(fs::status(path("anchors.json")).permissions(), fs::perms(0644));

    // A trust file that cannot be read or written leaves no anchor key behind.
    EXPECT_EQ(tool({"make-anchor", "--key", path("c.key"), "--anchors", path("new/anchors.json")}).status, 1);
    // The folder "new" does not exist, so the trust file has no place to be written. A key left
    // behind here would belong to an anchor that no trust file lists.
    EXPECT_FALSE(fs::exists(path("c.key")));
    writeFile(path("broken.json"), R"({"anchors": "x"})");
    EXPECT_EQ(tool({"make-anchor", "--key", path("d.key"), "--anchors", path("broken.json")}).status, 1);
    // The anchors member is a text instead of a list. The refusal must leave the file byte for
    // byte as it was, not replace it with an empty list.
    EXPECT_EQ(readFile(path("broken.json")), R"({"anchors": "x"})");
    EXPECT_FALSE(fs::exists(path("d.key")));
}

TEST_F(CodeSignToolTest, RefusalsLeaveTheFilesAlone)
{
    ASSERT_EQ(tool({"make-key", "--out", path("anchor.key")}).status, 0);
    ASSERT_EQ(tool({"make-key", "--out", path("team.key")}).status, 0);
    ASSERT_EQ(tool({"make-key", "--out", path("other.key")}).status, 0);
    ASSERT_EQ(tool({"issue", "--anchor-key", path("anchor.key"), "--key", path("team.key"), "--team-id", "TEAMA",
                    "--out", path("team.cert")})
                  .status,
              0);
    std::string forged = readFile(path("team.cert"));
    // Both names are five characters long, so only the Team ID changes and the certificate keeps
    // the signature that was made over TEAMA.
    forged.replace(forged.find("TEAMA"), 5, "TEAMB");
    writeFile(path("forged.cert"), forged);
    writeFile(path("program"), "bytes");
    writeFile(path("not-a-key"), "c2hvcnQ=\n");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // The table expects 64 when the command line itself is incomplete or unknown, and 1 when
        // it is well formed but its keys, files or values are refused. A malformed Team ID counts
        // as the second kind.
        int status;
    };
    const Case cases[] = {
        {"a certificate of another key", {"sign", "--key", path("other.key"), "--certificate", path("team.cert"), path("program")}, 1},
        {"a certificate whose Team ID was changed", {"sign", "--key", path("team.key"), "--certificate", path("forged.cert"), path("program")}, 1},
        {"a key file that holds no key", {"sign", "--key", path("not-a-key"), path("program")}, 1},
        {"a missing file", {"sign", "--key", path("team.key"), path("absent")}, 1},
        {"an invalid Team ID", {"issue", "--anchor-key", path("anchor.key"), "--key", path("team.key"), "--team-id", "TEAM A", "--out", path("bad.cert")}, 1},
        {"no file to sign", {"sign", "--key", path("team.key")}, 64},
        {"no command", {}, 64},
        {"an unknown option", {"make-key", "--out", path("x.key"), "--force"}, 64},
    };
    // All cases share one folder and the checks run after each of them, so a stray file shows up
    // first under the name of the case that wrote it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool(c.arguments).status, c.status);
        EXPECT_EQ(readFile(path("program")), "bytes");
        EXPECT_FALSE(fs::exists(path("bad.cert")));
        EXPECT_FALSE(fs::exists(path("x.key")));
    }
    EXPECT_EQ(tool({"--help"}).status, 0);
}

TEST_F(CodeSignToolTest, ASealedBundleVerifiesUnderTheSeedOfItsKey)
{
    ASSERT_EQ(tool({"make-key", "--out", path("vendor.key")}).status, 0);
    ASSERT_EQ(tool({"make-key", "--out", path("stranger.key")}).status, 0);
    const ProgramResult seeded
        = tool({"vendor-seed", "--key", path("vendor.key"), "--key-id", "v1", "--revision", "3", "--out",
                path("seed.json")});
    ASSERT_EQ(seeded.status, 0) << seeded.errors;
    EXPECT_EQ(fs::status(path("seed.json")).permissions(), fs::perms(0644));
    // The second seed uses the same key id with a different key, which the last part of this test
    // depends on. It also shows that the revision may be left out.
    ASSERT_EQ(tool({"vendor-seed", "--key", path("stranger.key"), "--key-id", "v1", "--out", path("other.json")}).status,
              0);

    // Nothing the tool prints or writes beside the key file carries the private key.
    std::string keyText = readFile(path("vendor.key"));
    // Without its newline the key text is also found when it sits in the middle of a line or
    // inside a JSON string.
    keyText.pop_back();
    EXPECT_EQ(seeded.output.find(keyText), std::string::npos);
    EXPECT_EQ(readFile(path("seed.json")).find(keyText), std::string::npos);

    const fs::path bundle = folder / "svc.mirvaloservice";
    writeFile(bundle / "manifest.json", R"({"id": "net.example.svc"})");
    writeFile(bundle / "bin/svc", "program");
    const ProgramResult sealed = tool({"seal", "--key", path("vendor.key"), "--key-id", "v1", "--artifact-id",
        "net.example.svc", "--type", "service", "--version", "1.2.0", "--monotonic", "7", "--expires",
        "2099-01-01T00:00:00Z", bundle.string()});
    ASSERT_EQ(sealed.status, 0) << sealed.errors;
    EXPECT_EQ(sealed.output.find(keyText), std::string::npos);

    const VendorVerification verification(std::make_shared<Ed25519Algorithm>());
    const auto allowlistIn = [](const fs::path& file) {
        return VendorAllowlist::decode(MirvaloJSON::parse(readFile(file)));
    };
    const VendorAllowlist seed = allowlistIn(path("seed.json"));
    EXPECT_EQ(seed.revision, 3);
    const HashManifest manifest = BundleSeal::verify(bundle, verification, seed, std::nullopt, false);
    EXPECT_EQ(manifest.artifactId, "net.example.svc");
    EXPECT_EQ(manifest.artifactType, HashManifest::ArtifactType::service);
    EXPECT_EQ(manifest.version, "1.2.0");
    EXPECT_EQ(manifest.monotonicVersion, 7);
    EXPECT_EQ(MirvaloJSON::formatDate(manifest.expires), "2099-01-01T00:00:00Z");
    // Just the two files written above are listed, so whatever sealing adds to the bundle is not
    // counted as content. The size is asserted first because the next line indexes the list.
    ASSERT_EQ(manifest.files.size(), 2u);
    // This file was written second but is listed first, so the list does not follow the order of
    // creation.
    EXPECT_EQ(manifest.files[0].path, "bin/svc");

    // Under another vendor's seed the same key id does not verify.
    try {
        BundleSeal::verify(bundle, verification, allowlistIn(path("other.json")), std::nullopt, false);
        ADD_FAILURE() << "a seal verified under another vendor's key";
    } catch (const BundleSeal::SealError& error) {
        // Since both seeds know the id v1, the refusal cannot come from an unknown id. The kind is
        // checked so that a seal that is merely missing or unreadable does not pass for this case.
        EXPECT_EQ(error.kind(), BundleSeal::SealError::Kind::verification);
    }
}

TEST_F(CodeSignToolTest, SealAndSeedRefusalsWriteNothing)
{
    ASSERT_EQ(tool({"make-key", "--out", path("vendor.key")}).status, 0);
    writeFile(path("not-a-key"), "c2hvcnQ=\n");
    writeFile(folder / "bundle/program", "bytes");
    // Only the values that the cases vary are parameters; the rest stay fixed, so a refusal can be
    // traced to the one argument that differs from a working call.
    const auto seal = [&](std::string key, std::string type, std::string expires, std::string bundle) {
        return std::vector<std::string>{"seal", "--key", key, "--key-id", "v1", "--artifact-id", "a", "--type", type,
            "--version", "1.0.0", "--monotonic", "1", "--expires", expires, bundle};
    };
    const auto seed = [](std::string key, std::string out) {
        return std::vector<std::string>{"vendor-seed", "--key", key, "--key-id", "v1", "--out", out};
    };
    const std::string future = "2099-01-01T00:00:00Z";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    // The seed without a key id is spelled out because the helper always passes one. Type and date
    // are judged as part of the command line and give 64, while unusable keys and paths give 1.
    const Case cases[] = {
        {"an unknown artifact type", seal(path("vendor.key"), "plugin", future, path("bundle")), 64},
        {"a date in another form", seal(path("vendor.key"), "service", "2099-01-01", path("bundle")), 64},
        {"a key file that holds no key", seal(path("not-a-key"), "service", future, path("bundle")), 1},
        {"a missing key file", seal(path("absent.key"), "service", future, path("bundle")), 1},
        {"a bundle that does not exist", seal(path("vendor.key"), "service", future, path("absent")), 1},
        {"a seed without a key id", {"vendor-seed", "--key", path("vendor.key"), "--out", path("seed.json")}, 64},
        {"a seed of no key", seed(path("not-a-key"), path("seed.json")), 1},
        {"a seed into a missing folder", seed(path("vendor.key"), path("no/seed.json")), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = tool(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.errors;
        EXPECT_FALSE(fs::exists(folder / "bundle/vendor"));
        // Sealing a bundle that does not exist must not create its folder on the way to failing.
        EXPECT_FALSE(fs::exists(path("absent")));
        EXPECT_FALSE(fs::exists(path("seed.json")));
    }
}
