/*
 * Checks how a product identity is decoded, encoded and located. The first tests call the
 * functions in this process, which belongs to no application bundle. The ProductProbe ones copy a
 * small program into folders laid out like a bundle and run it, because the search depends on
 * where the running program lies. The probe prints the identity it resolved and its data root, and
 * probe() reads both back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProduct/ProductIdentity.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// The smallest usable file: the four required keys and no "cc".
const char* const acme = R"({"id":"acme","name":"Acme","dataDirName":"AcmeData","bundleIdRoot":"com.acme"})";

// Turns a DecodingError into nullopt, so that good and bad texts fit in one table. Other
// exceptions pass through and fail the test.
std::optional<ProductIdentity> decoded(std::string_view text)
{
    try {
        return readJSON<ProductIdentity>(MirvaloJSON::parse(text));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

TEST(ProductIdentity, DecodesOnlyFilesWithEveryRequiredKey)
{
    const ProductIdentity plain{"acme", "Acme", "AcmeData", "com.acme", std::nullopt};
    struct Case {
        const char* text;
        std::optional<ProductIdentity> expected;
    };
    // Required means present and a string; an empty one will do. "cc" may be left out, but once
    // given it must be sound: an object without "url", or a bare string, spoils the whole
    // identity. Key names are matched by case, so "ID" does not stand in for "id".
    const Case cases[] = {
        {acme, plain},
        // Unknown keys are dropped at both levels; null means absent.
        {R"({"id":"acme","name":"Acme","dataDirName":"AcmeData","bundleIdRoot":"com.acme","extra":1,"cc":null})", plain},
        {R"({"id":"","name":"","dataDirName":"","bundleIdRoot":""})", ProductIdentity{"", "", "", "", std::nullopt}},
        {R"({"id":"a","name":"b","dataDirName":"c","bundleIdRoot":"d","cc":{"url":"wss://cc","keyId":null,"x":2}})",
         ProductIdentity{"a", "b", "c", "d", ProductIdentity::CC{"wss://cc", std::nullopt, std::nullopt}}},
        {R"({"id":"a","name":"b","dataDirName":"c","bundleIdRoot":"d","cc":{"url":"u","publicKey":"pk","keyId":"k"}})",
         ProductIdentity{"a", "b", "c", "d", ProductIdentity::CC{"u", "pk", "k"}}},
        // Any missing, null or mistyped required key makes the whole file unusable.
        {R"({"id":"acme","name":"Acme","dataDirName":"AcmeData"})", std::nullopt},
        {R"({"id":"acme","name":"Acme","dataDirName":"AcmeData","bundleIdRoot":null})", std::nullopt},
        {R"({"id":5,"name":"Acme","dataDirName":"AcmeData","bundleIdRoot":"com.acme"})", std::nullopt},
        {R"({"ID":"acme","name":"Acme","dataDirName":"AcmeData","bundleIdRoot":"com.acme"})", std::nullopt},
        {R"({"id":"a","name":"b","dataDirName":"c","bundleIdRoot":"d","cc":{"keyId":"k"}})", std::nullopt},
        {R"({"id":"a","name":"b","dataDirName":"c","bundleIdRoot":"d","cc":"wss://cc"})", std::nullopt},
        {R"(["acme"])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(ProductIdentity, EncodesOnlyPresentMembers)
{
    // One optional is set and the other not, to show that each is left out on its own.
    ProductIdentity identity{"a", "b", "c", "d", ProductIdentity::CC{"u", std::nullopt, "k"}};
    // The encoder sorts the keys by name: toJSON puts "id" first, yet "bundleIdRoot" leads the
    // text. Comparing exact text relies on that order.
    EXPECT_EQ(MirvaloJSON::encode(identity.toJSON()),
              R"({"bundleIdRoot":"d","cc":{"keyId":"k","url":"u"},"dataDirName":"c","id":"a","name":"b"})");
    EXPECT_EQ(decoded(MirvaloJSON::encode(identity.toJSON())), identity);
    EXPECT_EQ(MirvaloJSON::encode(ProductIdentity::fallback().toJSON()),
              R"({"bundleIdRoot":"net.kelvandor.mirvalo","dataDirName":"Mirvalo","id":"mirvalo","name":"Mirvalo"})");
}

TEST(ProductIdentity, CandidatesInOrder)
{
    // The test program lives in no application bundle: the environment's file, then the
    // place derived from the program's own path.
    const fs::path program = fs::canonical("/proc/self/exe");
    // The candidate is derived from argv[0] and this path from the kernel's link to the
    // executable; they agree because both have their links resolved.
    const fs::path derived = program.parent_path().parent_path() / "Resources/product.json";

    // A relative value is taken from the current folder, and the file need not exist to be listed.
    auto candidates = ProductIdentity::candidateURLs({{"MIRVALO_PRODUCT_JSON", "conf/product.json"}});
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], fs::current_path() / "conf/product.json");
    EXPECT_EQ(candidates[1], derived);

    // An empty variable adds no candidate at all, rather than the current folder.
    candidates = ProductIdentity::candidateURLs({{"MIRVALO_PRODUCT_JSON", ""}});
    EXPECT_EQ(candidates, std::vector<fs::path>{derived});
}

TEST(ProductIdentity, ResolveTakesTheFirstFileThatDecodes)
{
    TemporaryFolder root;
    writeFile(root / "good.json", acme);
    writeFile(root / "noBundleIdRoot.json", R"({"id":"x","name":"X","dataDirName":"X"})");
    writeFile(root / "notJSON.json", "{");
    const ProductIdentity expected{"acme", "Acme", "AcmeData", "com.acme", std::nullopt};

    EXPECT_EQ(ProductIdentity::resolve({{"MIRVALO_PRODUCT_JSON", (root / "good.json").string()}}), expected);
    // One file lacks a required key, one is not JSON and one does not exist. resolve treats them
    // alike, and with no product file beside the test program either, the built-in identity is
    // what remains.
    for (const char* name : {"noBundleIdRoot.json", "notJSON.json", "missing.json"}) {
        EXPECT_EQ(ProductIdentity::resolve({{"MIRVALO_PRODUCT_JSON", (root / name).string()}}), ProductIdentity::fallback())
            << name;
    }
    EXPECT_EQ(ProductIdentity::resolve({}), ProductIdentity::fallback());

    EXPECT_EQ(ProductIdentity::load(root / "good.json"), expected);
    // load lets out what resolve swallows, and the type of the exception tells an unreadable file
    // from one with the wrong content.
    EXPECT_THROW(ProductIdentity::load(root / "missing.json"), SystemError);
    EXPECT_THROW(ProductIdentity::load(root / "noBundleIdRoot.json"), DecodingError);
}

TEST(ProductIdentity, ApplicationSupportRootCreatesNothing)
{
    TemporaryFolder root;
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);

    EXPECT_EQ(ProductIdentity::fallback().applicationSupportRoot(), root / "Mirvalo");
    // A copy, since fallback() hands out a shared constant.
    ProductIdentity other = ProductIdentity::fallback();
    other.dataDirName = "Otro";
    EXPECT_EQ(other.applicationSupportRoot(), root / "Otro");
    EXPECT_FALSE(fs::exists(root / "Mirvalo"));
    EXPECT_FALSE(fs::exists(root / "Otro"));

    ::unsetenv("XDG_DATA_HOME");
    // With the variable unset the root falls back to a folder under the user's home. Checking just
    // the last two components keeps the test independent of where that home is.
    const fs::path underHome = ProductIdentity::fallback().applicationSupportRoot();
    EXPECT_EQ(underHome.parent_path().filename(), "share");
    EXPECT_EQ(underHome.filename(), "Mirvalo");
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (previous) ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
}

// A program copied into an application bundle finds the bundle's "product.json"; the
// environment's file comes first when it reads and decodes.
class ProductProbe : public ::testing::Test {
protected:
    // Builds T/X.app with the probe as its program and the acme identity as its resource, plus a
    // second valid file outside the bundle. The program is copied and not linked, because links
    // are resolved before the bundle is looked for.
    void SetUp() override
    {
        program = app / "Contents/MacOS/probe";
        fs::create_directories(program.parent_path());
        fs::copy_file(PRODUCT_PROBE, program);
        writeFile(app / "Contents/Resources/product.json", acme);
        writeFile(root / "other.json", R"({"id":"other","name":"Other","dataDirName":"OtherData","bundleIdRoot":"o"})");
    }

    // The identity's id and the data root the probe prints.
    std::pair<std::string, std::string> probe(const fs::path& path, Environment environment,
                                              std::optional<std::string> firstArgument = std::nullopt)
    {
        // Changes the by-value copy, so callers need not set it; it keeps the reported data root
        // inside the temporary folder instead of the user's own.
        environment["XDG_DATA_HOME"] = (root / "data").string();
        const ProgramResult result = runProgram(path, {}, environment, {.firstArgument = firstArgument});
        EXPECT_EQ(result.status, 0);
        // The first line of the output is the identity as JSON, the rest is the data root.
        const auto newline = result.output.find('\n');
        const JSONValue identity = MirvaloJSON::decode(result.output.substr(0, newline));
        std::string dataRoot = result.output.substr(newline + 1);
        if (!dataRoot.empty() && dataRoot.back() == '\n') dataRoot.pop_back();
        return {*identity.find("id")->stringValue(), dataRoot};
    }

    TemporaryFolder root;
    // Depends on root, which must be declared first.
    fs::path app = root / "T/X.app";
    fs::path program;
};

TEST_F(ProductProbe, FindsTheBundlesProductFile)
{
    // The data root ends in AcmeData and not Acme: it is built from dataDirName, not from the
    // display name.
    EXPECT_EQ(probe(program, {}), std::make_pair(std::string("acme"), (root / "data/AcmeData").string()));
    // Reached through a link from outside the bundle, it still finds the same file.
    fs::create_symlink(program, root / "probe-link");
    EXPECT_EQ(probe(root / "probe-link", {}).first, "acme");
    // The bundle is found from the running program itself, whatever argv[0] says.
    EXPECT_EQ(probe(program, {}, "probe").first, "acme");
}

TEST_F(ProductProbe, EnvironmentFileComesFirst)
{
    struct Case {
        std::string value;
        const char* expected;
    };
    // Only the first value names a usable file; with the others the bundle's own identity must
    // win, not the built-in one.
    const Case cases[] = {
        {(root / "other.json").string(), "other"},
        {"", "acme"},                                  // empty: ignored
        {(root / "missing.json").string(), "acme"},    // missing: the search goes on
    };
    for (const Case& c : cases) EXPECT_EQ(probe(program, {{"MIRVALO_PRODUCT_JSON", c.value}}).first, c.expected) << c.value;
}

TEST_F(ProductProbe, BrokenBundleFileFallsBack)
{
    // Overwrites the file from SetUp with one that lacks bundleIdRoot.
    writeFile(app / "Contents/Resources/product.json", R"({"id":"acme","name":"Acme","dataDirName":"AcmeData"})");
    // Nothing of the broken file is kept: its readable dataDirName would have given data/AcmeData,
    // but the root is the fallback's data/Mirvalo.
    EXPECT_EQ(probe(program, {}), std::make_pair(std::string("mirvalo"), (root / "data/Mirvalo").string()));
}

TEST_F(ProductProbe, ProgramOutsideAnAppFolderUsesItsOwnPath)
{
    // Not an ".app" folder: no main bundle, but the program's path still leads to the file.
    const fs::path plain = root / "T/Plain/Contents/MacOS/probe";
    // The same inner layout as a bundle, so going up two levels from the program gives
    // T/Plain/Contents, where Resources/product.json is found.
    fs::create_directories(plain.parent_path());
    fs::copy_file(PRODUCT_PROBE, plain);
    writeFile(root / "T/Plain/Contents/Resources/product.json", acme);
    EXPECT_EQ(probe(plain, {}).first, "acme");
}
