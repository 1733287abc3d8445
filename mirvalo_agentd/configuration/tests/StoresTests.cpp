#include <gtest/gtest.h>

#include "MirvaloPlatform/SystemError.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/configuration/FeatureFlagStore.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace mirvalo;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::modeOf;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

TEST(FeatureFlagStore, OnlyFalseSwitchesAFeatureOff)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "flags.json";
    FeatureFlagStore store(file);
    struct Case {
        std::optional<std::string> content;
        std::set<std::string, std::less<>> disabled;
    };
    const Case cases[] = {
        {R"({"a": false, "b": true, "c": 0, "d": null, "e": "false", "f": [], "g": {}})", {"a"}},
        {R"({"x": false, "y": false})", {"x", "y"}},
        {R"([false])", {}},
        {R"(false)", {}},
        {"no es JSON", {}},
        {"", {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.content) writeFile(file, *c.content);
        EXPECT_EQ(store.current(), FeatureFlags{c.disabled}) << c.content.value_or("<missing>");
    }
    writeFile(file, R"({"a": false})");
    EXPECT_TRUE(store.current().isDisabled("a"));
    EXPECT_FALSE(store.current().isDisabled("b"));
    EXPECT_EQ(FeatureFlags::empty, FeatureFlags{});
}

TEST(FileSecretsStore, NamesBytesAndModes)
{
    testsupport::TemporaryFolder folder;
    const fs::path directory = folder / "root" / "secrets";
    FileSecretsStore store(directory);
    EXPECT_EQ(modeOf(directory), 0700u);

    const std::vector<std::uint8_t> key{0x00, 0xff, 0x10, '\n'};
    store.set("a/b", key);
    EXPECT_TRUE(fs::exists(directory / "a_b"));
    EXPECT_TRUE(store.exists("a/b"));
    EXPECT_TRUE(store.exists("a_b"));
    EXPECT_EQ(store.get("a/b"), key);
    EXPECT_EQ(modeOf(directory / "a_b"), 0600u);

    store.set("a/b", bytes("second"));
    EXPECT_EQ(store.get("a/b"), bytes("second"));
    EXPECT_EQ(modeOf(directory / "a_b"), 0600u);
    EXPECT_FALSE(fs::exists(directory / ".a_b.tmp"));

    store.set("empty", {});
    EXPECT_EQ(store.get("empty"), std::vector<std::uint8_t>{});

    store.remove("a/b");
    EXPECT_FALSE(store.exists("a/b"));
    EXPECT_THROW(store.get("a/b"), SystemError);
    EXPECT_THROW(store.remove("a/b"), SystemError);
}

TEST(FileSecretsStore, SecretIsNeverReadableByOthersWhateverTheUmask)
{
    testsupport::TemporaryFolder folder;
    const mode_t previous = ::umask(0);
    FileSecretsStore store(folder / "secrets");
    // An older copy of the file with a wide mode is replaced, not rewritten in place.
    writeFile(folder / "secrets" / "device_token", "old");
    fs::permissions(folder / "secrets" / "device_token", fs::perms(0644));
    store.set("device/token", bytes("tok"));
    ::umask(previous);
    EXPECT_EQ(modeOf(folder / "secrets" / "device_token"), 0600u);
    EXPECT_EQ(readFile(folder / "secrets" / "device_token"), "tok");
}

TEST(FileSecretsStore, ExistingFolderKeepsItsModeAndFailuresKeepTheOldValue)
{
    testsupport::TemporaryFolder folder;
    fs::create_directory(folder / "secrets");
    fs::permissions(folder / "secrets", fs::perms(0755));
    FileSecretsStore store(folder / "secrets");
    EXPECT_EQ(modeOf(folder / "secrets"), 0755u);

    store.set("k", bytes("kept"));
    fs::create_directory(folder / "secrets" / ".k.tmp"); // the temporary file cannot be made
    EXPECT_THROW(store.set("k", bytes("lost")), SystemError);
    EXPECT_EQ(store.get("k"), bytes("kept"));

    writeFile(folder / "file", "x");
    EXPECT_THROW(FileSecretsStore(folder / "file" / "secrets"), SystemError);
}
