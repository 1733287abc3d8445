#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloPlatform/SystemError.h"
#include "mirvalod/GrantsStore.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
using Table = GrantsStore::Table;

namespace {

class GrantsStoreTest : public testing::Test {
public:
    TemporaryFolder folder;
    std::filesystem::path file = folder / "grants.json";
};

} // namespace

// Only a file whose "grants" maps every service to an array of strings gives a table; anything
// else gives none, whatever part of it would have read.
TEST_F(GrantsStoreTest, LoadsOnlyAWellFormedFile)
{
    struct Case {
        std::string contents;
        Table table;
    };
    const std::vector<Case> cases{
        {R"({"grants":{"web":["b","a","b"],"cli":[]},"revision":3})", {{"cli", {}}, {"web", {"a", "b"}}}},
        {R"({"grants":{}})", {}},
        {R"({"grants":{"web":["a",7]}})", {}},
        {R"({"grants":{"web":["a"],"cli":"a"}})", {}},
        {R"({"grants":{"web":null}})", {}},
        {R"({"grants":["web"]})", {}},
        {R"({"grants":null})", {}},
        {R"({"other":{"web":["a"]}})", {}},
        {R"([{"grants":{"web":["a"]}}])", {}},
        {R"({"grants":{"web":["a"]})", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        writeFile(file, c.contents);
        EXPECT_EQ(GrantsStore(file).snapshot(), c.table);
    }
    std::filesystem::remove(file);
    EXPECT_EQ(GrantsStore(file).snapshot(), Table{});
    std::filesystem::create_directory(file);
    EXPECT_EQ(GrantsStore(file).snapshot(), Table{});
    std::filesystem::remove(file);
    // A pipe is not waited on: nothing would ever write to it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(GrantsStore(file).snapshot(), Table{});
}

TEST_F(GrantsStoreTest, GrantsAreExactTexts)
{
    writeFile(file, R"({"grants":{"web":["fs.readProtectedPath"],"cli":[]}})");
    const GrantsStore store(file);
    EXPECT_TRUE(store.isGranted("fs.readProtectedPath", "web"));
    EXPECT_FALSE(store.isGranted("fs.readprotectedpath", "web"));
    EXPECT_FALSE(store.isGranted("fs.readProtectedPath ", "web"));
    EXPECT_FALSE(store.isGranted("fs.readProtectedPath", "Web"));
    EXPECT_FALSE(store.isGranted("fs.readProtectedPath", "cli"));
    EXPECT_FALSE(store.isGranted("fs.readProtectedPath", ""));
    EXPECT_FALSE(store.isGranted("", "web"));
}

// The file keeps the table as given, compactly; the table in force has sets; a store opened on
// the file afterwards has the same grants.
TEST_F(GrantsStoreTest, ReplaceWritesTheTableAsGivenThenPutsItInForce)
{
    GrantsStore store(file);
    store.replace({{"web", {"b", "a", "b"}}, {"cli", {}}});
    EXPECT_EQ(readFile(file), R"({"grants":{"cli":[],"web":["b","a","b"]}})");
    EXPECT_EQ(store.snapshot(), (Table{{"cli", {}}, {"web", {"a", "b"}}}));
    EXPECT_TRUE(store.isGranted("a", "web"));
    EXPECT_FALSE(store.isGranted("a", "cli"));
    EXPECT_EQ(GrantsStore(file).snapshot(), store.snapshot());

    // A service left out of a sync loses all it held.
    store.replace({{"cli", {"a"}}});
    EXPECT_FALSE(store.isGranted("a", "web"));
    EXPECT_TRUE(store.isGranted("a", "cli"));
    EXPECT_EQ(readFile(file), R"({"grants":{"cli":["a"]}})");
    store.replace({});
    EXPECT_EQ(readFile(file), R"({"grants":{}})");
    EXPECT_EQ(store.snapshot(), Table{});
}

TEST_F(GrantsStoreTest, FailedReplaceLeavesFileAndTableAsTheyWere)
{
    GrantsStore store(file);
    store.replace({{"web", {"a"}}});
    // Something that cannot be written stands where the new file is prepared.
    std::filesystem::create_directory(folder / ".grants.json.tmp");
    EXPECT_THROW(store.replace({{"cli", {"a"}}}), SystemError);
    EXPECT_EQ(readFile(file), R"({"grants":{"web":["a"]}})");
    EXPECT_EQ(store.snapshot(), (Table{{"web", {"a"}}}));

    // A missing folder is not made: the daemon's start-up makes it.
    GrantsStore elsewhere(folder / "missing" / "grants.json");
    EXPECT_THROW(elsewhere.replace({{"web", {"a"}}}), SystemError);
    EXPECT_EQ(elsewhere.snapshot(), Table{});
}

// Replacements from many threads while others read: every read sees one whole table, and the
// file ends with the table in force.
TEST_F(GrantsStoreTest, ConcurrentReplacementsKeepFileAndTableTogether)
{
    GrantsStore store(file);
    const std::vector<Table> tables{{{"web", {"a", "b"}}}, {{"cli", {"c"}}, {"web", {}}}};
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (writing) {
            const Table seen = store.snapshot();
            if (seen != Table{} && seen != tables[0] && seen != tables[1]) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) store.replace(tables[(w + i) % 2]);
        });
    }
    for (std::thread& writer : writers) writer.join();
    writing = false;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(GrantsStore(file).snapshot(), store.snapshot());
}
