/*
 * Checks how the vendor allowlist seed is located and then copied into a data root, working on
 * real files in temporary folders. The first tests call the lookup and copy functions directly,
 * covering a fresh root, a target that is already taken, a missing seed and copies that fail. The
 * fixture at the end runs a separate probe program from inside a made-up application bundle,
 * because the default lookup depends on where the running executable lies. The probe's printed
 * lines are then compared with the expected seed path and outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloVendor/VendorSeed.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte after a copy. Another test seeds plain words instead, so copying does not
// require valid JSON.
const char* const seedText = R"({"keys":[{"keyId":"v1","publicKey":"AAAA"}],"revision":1})";

// Every name in a folder, hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so sorting is what makes the result comparable
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(VendorSeed, SeedLocation)
{
    TemporaryFolder root;
    // The two programs differ only in the "X.app" and "Plain" part of their paths, so that folder
    // name decides whether a bundle is recognised. No allowlist is written in either place: the
    // lookup returns a path without needing the file to exist.
    const fs::path program = root / "X.app/Contents/MacOS/prog";
    writeFile(program, "");
    writeFile(root / "Plain/Contents/MacOS/prog", "");
    fs::create_symlink(program, root / "prog-link");
    // The lookup gives a resolved path, and the temporary folder may itself be reached through a
    // symbolic link, so the expected path must start from the canonical root.
    const fs::path real = fs::canonical(root.path());
    const fs::path bundled = real / "X.app/Contents/Resources/vendor/allowlist.json";

    EXPECT_EQ(VendorSeed::bundledSeedURL(program), bundled);
    // The link lies outside the bundle, so this match requires following it to the real program
    // first.
    EXPECT_EQ(VendorSeed::bundledSeedURL(root / "prog-link"), bundled);
    EXPECT_EQ(VendorSeed::bundledSeedURL(root / "Plain/Contents/MacOS/prog"), std::nullopt);

    struct Case {
        Environment environment;
        std::optional<fs::path> executable;
        std::optional<fs::path> expected;
    };
    // A relative name is joined to the current folder: "seed.json" becomes current_path() /
    // "seed.json", even with no known executable.
    const Case cases[] = {
        {{}, program, bundled},
        {{}, std::nullopt, std::nullopt},
        {{}, root / "Plain/Contents/MacOS/prog", std::nullopt},
        // The variable's presence alone decides, even for a missing file.
        {{{"MIRVALO_VENDOR_SEED", "/elsewhere/seed.json"}}, program, fs::path("/elsewhere/seed.json")},
        {{{"MIRVALO_VENDOR_SEED", "seed.json"}}, std::nullopt, fs::current_path() / "seed.json"},
        {{{"MIRVALO_VENDOR_SEED", ""}}, program, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VendorSeed::resolveSeedURL(c.environment, c.executable), c.expected)
            << (c.executable ? c.executable->string() : "no program");
    }
}

TEST(VendorSeed, CopiesIntoARootWithoutAllowlistOnce)
{
    TemporaryFolder folder;
    writeFile(folder / "seed.json", seedText);
    ::chmod((folder / "seed.json").c_str(), 0640);
    const fs::path root = folder / "root";

    // Neither the root nor its "vendor" folder exists yet; the call has to create both.
    EXPECT_TRUE(VendorSeed::seedIfAbsent(root, folder / "seed.json"));
    EXPECT_EQ(readFile(root / "vendor/allowlist.json"), seedText);
    EXPECT_EQ(fs::status(root / "vendor/allowlist.json").permissions(), fs::perms(0640));
    // The copy keeps the seed's modification time. This must be compared before the seed is
    // rewritten below, which changes the time on that side.
    EXPECT_EQ(fs::last_write_time(root / "vendor/allowlist.json"), fs::last_write_time(folder / "seed.json"));
    // No temporary file stays behind.
    EXPECT_EQ(namesIn(root / "vendor"), std::vector<std::string>{"allowlist.json"});

    // Different seed text makes an unwanted second copy visible: the target must still hold the
    // first text.
    writeFile(folder / "seed.json", "another seed");
    EXPECT_FALSE(VendorSeed::seedIfAbsent(root, folder / "seed.json"));
    EXPECT_EQ(readFile(root / "vendor/allowlist.json"), seedText);
}

TEST(VendorSeed, NeverReplacesAnythingAtTheTarget)
{
    TemporaryFolder folder;
    writeFile(folder / "seed.json", seedText);
    writeFile(folder / "a/vendor/allowlist.json", "ours");
    fs::create_directories(folder / "b/vendor");
    // A dangling link is the hard case: a check that follows links would report the target as
    // absent. The link itself has to count as something present.
    fs::create_symlink(folder / "nowhere", folder / "b/vendor/allowlist.json");

    EXPECT_FALSE(VendorSeed::seedIfAbsent(folder / "a", folder / "seed.json"));
    EXPECT_EQ(readFile(folder / "a/vendor/allowlist.json"), "ours");
    EXPECT_FALSE(VendorSeed::seedIfAbsent(folder / "b", folder / "seed.json"));
    EXPECT_EQ(fs::read_symlink(folder / "b/vendor/allowlist.json"), folder / "nowhere");
    // Writing through the link would have created this file.
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST(VendorSeed, MissingSeedCreatesNothing)
{
    TemporaryFolder folder;
    // A missing seed is an ordinary false, not an exception, and is noticed before any folder is
    // made.
    EXPECT_FALSE(VendorSeed::seedIfAbsent(folder / "root", folder / "missing.json"));
    EXPECT_FALSE(fs::exists(folder / "root"));
}

TEST(VendorSeed, FailedCopyLeavesNoAllowlist)
{
    TemporaryFolder folder;
    // A folder as the seed exists but cannot be read as a file.
    fs::create_directories(folder / "seed-folder");
    EXPECT_THROW(VendorSeed::seedIfAbsent(folder / "root", folder / "seed-folder"), SystemError);
    // Listing a folder that does not exist would throw, so this also shows that "vendor" was
    // created before the copy failed and that no partial file remained in it.
    EXPECT_TRUE(namesIn(folder / "root/vendor").empty());
    // A later call with a good seed tries again.
    writeFile(folder / "seed.json", seedText);
    EXPECT_TRUE(VendorSeed::seedIfAbsent(folder / "root", folder / "seed.json"));

    // "vendor" taken by a file: the folder cannot be made.
    writeFile(folder / "other/vendor", "");
    EXPECT_THROW(VendorSeed::seedIfAbsent(folder / "other", folder / "seed.json"), SystemError);
}

// A program copied into an application bundle seeds a root from that bundle.
class SeedProbe : public ::testing::Test {
protected:
    // The program is copied, not linked, because a link would resolve to the place where it was
    // built, outside the bundle. copy_file does not create parent folders, so they are made first.
    void SetUp() override
    {
        program = folder / "T/X.app/Contents/MacOS/probe";
        fs::create_directories(program.parent_path());
        fs::copy_file(SEED_PROBE, program);
        writeFile(folder / "T/X.app/Contents/Resources/vendor/allowlist.json", seedText);
    }

    // Returns the probe's output by line: the seed path or "none", then the outcome if a seed was
    // found. The probe catches seeding exceptions and prints them, so such a failure shows up in
    // the second line while the exit status stays 0.
    std::vector<std::string> probe(const Environment& environment, const fs::path& root)
    {
        const ProgramResult result = runProgram(program, {root.string()}, environment);
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TemporaryFolder folder;
    fs::path program;
};

TEST_F(SeedProbe, BundleSeedFillsAnEmptyRoot)
{
    // The probe prints the resolved bundle path, hence the canonical folder here.
    const fs::path bundled = fs::canonical(folder.path()) / "T/X.app/Contents/Resources/vendor/allowlist.json";
    EXPECT_EQ(probe({}, folder / "root"), (std::vector<std::string>{bundled.string(), "true"}));
    EXPECT_EQ(readFile(folder / "root/vendor/allowlist.json"), seedText);
    // The same seed is found again, but the allowlist from the first run stops a second copy.
    EXPECT_EQ(probe({}, folder / "root"), (std::vector<std::string>{bundled.string(), "false"}));
}

TEST_F(SeedProbe, EnvironmentSeedTakesPrecedence)
{
    writeFile(folder / "env-seed.json", "from the environment");
    // A path from the environment is expected back exactly as given, without resolving links,
    // unlike the bundle path.
    const std::string named = (folder / "env-seed.json").string();
    EXPECT_EQ(probe({{"MIRVALO_VENDOR_SEED", named}}, folder / "root"), (std::vector<std::string>{named, "true"}));
    EXPECT_EQ(readFile(folder / "root/vendor/allowlist.json"), "from the environment");

    // Naming a missing file still hides the bundle's seed: nothing is seeded.
    const std::string missing = (folder / "missing.json").string();
    EXPECT_EQ(probe({{"MIRVALO_VENDOR_SEED", missing}}, folder / "root2"), (std::vector<std::string>{missing, "false"}));
    EXPECT_FALSE(fs::exists(folder / "root2"));
}
