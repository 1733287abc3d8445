/*
 * Exercises the audit trail against real SQLite files in temporary folders, checking what the
 * store returns and what the table holds. The fixture gives the store a settable clock and a
 * logger that collects lines, so times, hashes and log text can be compared exactly. Tests append
 * through the store, then read or tamper through the same connection and ask for a verdict on the
 * chain. The last group overwrites pages or locks the file, which needs every earlier connection
 * closed first.
 */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/Hashing.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using Value = SQLiteDatabase::Value;

namespace {

const std::string genesis(64, '0');

// 2024-01-01 00:00:00 UTC is 725760000 seconds after 2001-01-01 00:00:00 UTC.
const std::chrono::system_clock::time_point newYear2024 = sys_days{std::chrono::year{2024} / 1 / 1};

// Members are destroyed in reverse order: the store goes first, while the clock value and log list
// its callbacks reach through `this` still exist, and the folder goes last.
class AuditStoreTest : public testing::Test {
protected:
    TemporaryFolder folder;
    std::string path = folder.file("audit.sqlite");
    std::chrono::system_clock::time_point time = newYear2024;
    std::vector<std::string> logged;
    std::shared_ptr<SQLiteDatabase> db;
    std::unique_ptr<AuditStore> store;

    void SetUp() override { open(); }

    // Also serves to reopen. The new connection is made before the old one in `db` is released, so
    // a test that needs the old one gone calls `close` first.
    void open()
    {
        store.reset();
        db = std::make_shared<SQLiteDatabase>(path);
        Logger logger("net.kelvandor.mirvalo.agentd", "AuditStore");
        logger.setSink([this](std::string_view line) { logged.emplace_back(line); });
        store = std::make_unique<AuditStore>(db, [this] { return time; }, logger);
    }

    // Store and fixture share ownership of the connection, so both must let go before SQLite
    // closes the file.
    void close()
    {
        store.reset();
        db.reset();
    }

    // Moves the clock before appending, so the first row is stamped 1.5 s after `newYear2024` and
    // successive rows differ in time. `n` goes into both the caller's name and the duration.
    std::string recordNumber(int n, const std::string& correlation = "c")
    {
        time += 1500ms;
        return store->record("caller" + std::to_string(n), "tool", "origin", "ok", n, correlation);
    }

    std::vector<std::int64_t> seqs(const std::vector<AuditStore::Entry>& entries)
    {
        std::vector<std::int64_t> result;
        for (const auto& entry : entries) result.push_back(entry.seq);
        return result;
    }

    // Reads past the store's own decoding, so a test sees the raw column values and their kinds.
    std::vector<SQLiteDatabase::Row> rows() { return db->query("SELECT * FROM audit ORDER BY seq"); }
};

} // namespace

TEST_F(AuditStoreTest, RowsChainFromGenesisOverTheExactText)
{
    // A quarter second is exact in binary, so the hashed text ends in ".25" without rounding
    // digits.
    time = newYear2024 + 250ms;
    const std::string first = store->record("a|b", "tool", "origin", "ok", 12.5, "corr");
    // The digest of "<64 zeros>|725760000.25|a|b|tool|origin|ok|corr": a "|" inside a field
    // is hashed as it stands.
    EXPECT_EQ(first, "0bd92144adb35e86868547db629bc0136d98e5ae59f01cf644e01986f06c0745");

    time = newYear2024 + 1s; // a whole second keeps its ".0"
    const std::string second = store->record("c", "t", "o", "fail", 3, "corr2");
    EXPECT_EQ(second, Hashing::sha256Hex(first + "|725760001.0|c|t|o|fail|corr2"));

    // Noon is 12 * 3600 = 43200 seconds short of the reference date, hence the negative number.
    // The row is also older than the two before it: the chain follows the order of appending, not
    // time.
    time = sys_days{std::chrono::year{2000} / 12 / 31} + 12h; // before the reference date
    const std::string third = store->record("d", "t", "o", "ok", 0, "corr");
    EXPECT_EQ(third, Hashing::sha256Hex(second + "|-43200.0|d|t|o|ok|corr"));

    const auto table = rows();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].at("seq"), Value(1));
    EXPECT_EQ(table[0].at("ts"), Value(725760000.25));
    EXPECT_EQ(table[0].at("duration_ms"), Value(12.5));
    EXPECT_EQ(table[0].at("prev_hash"), Value(genesis));
    EXPECT_EQ(table[0].at("hash"), Value(first));
    EXPECT_EQ(table[1].at("prev_hash"), Value(first));
    // Values compare by kind as well as number, so a whole-second time must come back as a real;
    // the integer -43200 would not match.
    EXPECT_EQ(table[2].at("ts"), Value(-43200.0));

    const AuditStore::Entry expected{1, ReferenceDate(725760000.25s), "a|b", "tool", "origin", "ok", 12.5, "corr",
                                     genesis, first};
    EXPECT_EQ(store->recent(1).size(), 1u);
    EXPECT_EQ(store->entries("corr").front(), expected);
    EXPECT_EQ(ReferenceDateClock::toSys(expected.ts), newYear2024 + 250ms);
    EXPECT_TRUE(store->verifyChain());
}

TEST_F(AuditStoreTest, ChangingAHashedColumnBreaksTheChain)
{
    struct Case {
        const char* change;
        bool intact;
    };
    // Deleting row 2 leaves row 3 naming a hash that no row has. Changing the hash of row 3, the
    // newest, leaves no later link to expose it, so only recomputing that row's hash can. The
    // duration is not part of the hashed text, and "SELECT 1" is the control that changes nothing.
    const Case cases[] = {
        {"UPDATE audit SET ts = ts + 0.5 WHERE seq = 2", false},
        {"UPDATE audit SET caller = caller || 'x' WHERE seq = 2", false},
        {"UPDATE audit SET tool = 'other' WHERE seq = 2", false},
        {"UPDATE audit SET origin = 'other' WHERE seq = 2", false},
        {"UPDATE audit SET outcome = 'other' WHERE seq = 2", false},
        {"UPDATE audit SET correlation_id = 'other' WHERE seq = 2", false},
        {"UPDATE audit SET prev_hash = upper(prev_hash) WHERE seq = 2", false},
        {"UPDATE audit SET hash = upper(hash) WHERE seq = 3", false},
        {"DELETE FROM audit WHERE seq = 2", false},
        {"UPDATE audit SET caller = X'61' WHERE seq = 2", false}, // a row that does not decode
        {"UPDATE audit SET duration_ms = 99999 WHERE seq = 2", true},
        {"SELECT 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        TemporaryFolder caseFolder;
        // `open` reads `path`, so it must point to the new folder first; each case then starts
        // from its own three-row chain.
        path = caseFolder.file("audit.sqlite");
        open();
        for (int n = 1; n <= 3; ++n) recordNumber(n);
        ASSERT_TRUE(db->exec(c.change));
        EXPECT_EQ(store->verifyChain(), c.intact);
        // Releases the file before `caseFolder` is destroyed at the end of the turn.
        close();
    }
}

TEST_F(AuditStoreTest, AReopenedStoreContinuesTheChain)
{
    recordNumber(1);
    const std::string last = recordNumber(2);
    // The new store can learn the last hash only from the table, which is what the next row's link
    // proves.
    close();
    open();
    recordNumber(3);
    const auto table = rows();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].at("seq"), Value(3));
    EXPECT_EQ(table[2].at("prev_hash"), Value(last));
    EXPECT_TRUE(store->verifyChain());
}

TEST_F(AuditStoreTest, RecentIsOldestFirstAndEntriesFollowTheChain)
{
    const char* correlations[] = {"x", "y", "x", "y", "x"};
    for (int n = 1; n <= 5; ++n) recordNumber(n, correlations[n - 1]);

    EXPECT_EQ(seqs(store->recent(3)), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_TRUE(store->recent(0).empty());
    EXPECT_EQ(seqs(store->recent(-1)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seqs(store->entries("x")), (std::vector<std::int64_t>{1, 3, 5}));
    EXPECT_TRUE(store->entries("none").empty());

    // A row that does not decode is left out of the readers but breaks the chain.
    ASSERT_TRUE(db->exec("UPDATE audit SET hash = X'61' WHERE seq = 4"));
    // The limit counts rows before undecodable ones are dropped: 3, 4 and 5 are taken and 4 falls
    // out, without row 2 filling its place.
    EXPECT_EQ(seqs(store->recent(3)), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(seqs(store->entries("y")), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(store->verifyChain());
}

TEST_F(AuditStoreTest, AFailedInsertIsLoggedAndLeavesAGapInTheChain)
{
    // The trigger makes just the inserts of caller "bad" fail in their step, with its text as
    // SQLite's message.
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.caller = 'bad'"
                         " BEGIN SELECT RAISE(ABORT, 'rechazado'); END;"));
    recordNumber(1);
    time += 1s;
    // The returned hash belongs to a row that was not stored; the next row still links to it.
    const std::string lost = store->record("bad", "tool", "origin", "ok", 1, "c");
    EXPECT_EQ(lost.size(), 64u);
    recordNumber(3);

    ASSERT_EQ(logged.size(), 1u);
    const std::string line = " error net.kelvandor.mirvalo.agentd: hash=" + lost
                             + " [AuditStore] no se pudo guardar el registro de auditoría: sqlite step: rechazado";
    // Only the end of the line is compared; whatever precedes it is left open.
    EXPECT_TRUE(logged[0].ends_with(line)) << logged[0];
    const auto table = rows();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].at("prev_hash"), Value(lost));
    EXPECT_FALSE(store->verifyChain());

    // Without a logger the failure is swallowed just the same.
    AuditStore quiet(db, [this] { return time; });
    EXPECT_NO_THROW(quiet.record("bad", "tool", "origin", "ok", 1, "c"));
}

TEST_F(AuditStoreTest, ConcurrentRecordsFormOneChain)
{
    constexpr int threads = 8;
    constexpr int perThread = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            // Workers call `record` directly because `recordNumber` changes the shared clock
            // without a lock. The clock stands still here, so all 320 rows carry the same time.
            for (int i = 0; i < perThread; ++i) store->record("thread" + std::to_string(t), "tool", "o", "ok", i, "c");
        });
    }
    for (auto& worker : workers) worker.join();

    const auto table = rows();
    EXPECT_EQ(table.size(), static_cast<std::size_t>(threads * perThread));
    // Two appends that started from the same last hash would store equal links, and the set would
    // end up smaller than the table.
    std::set<std::string> previous;
    for (const auto& row : table) previous.insert(*row.at("prev_hash").stringValue());
    EXPECT_EQ(previous.size(), table.size()); // no two rows chain from one hash
    EXPECT_TRUE(store->verifyChain());
}

TEST_F(AuditStoreTest, TheFileIsInWALModeAndTheSqliteToolReadsIt)
{
    if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    recordNumber(1);
    recordNumber(2);
    const std::string last = recordNumber(3);

    // Read while the store still holds the file open.
    const ProgramResult read = runProgram("/usr/bin/sqlite3",
        {path, "PRAGMA journal_mode; SELECT count(*), max(seq) FROM audit;"
               " SELECT hash FROM audit ORDER BY seq DESC LIMIT 1;"},
        {});
    EXPECT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    // Write-ahead mode is kept in the file itself, so another process reports it too. The tool
    // separates columns with "|" and ends each row with a newline.
    EXPECT_EQ(read.output, "wal\n3|3\n" + last + "\n");
}

// ---- A damaged or busy file ---------------------------------------------------------------

namespace {

// Overwrites one page of a closed database file with bytes no page can hold.
void damagePage(const std::string& path, std::int64_t page, std::int64_t pageSize)
{
    // Opening for both reading and writing keeps the existing contents; writing alone would
    // truncate the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1: with 4096-byte pages, page 3 starts at byte 8192.
    file.seekp((page - 1) * pageSize);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\xff');
    file.write(garbage.data(), pageSize);
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(file.good());
}

// Starts each test with a closed file of 300 rows and its page layout, ready for one page to be
// overwritten.
class DamagedAuditStoreTest : public AuditStoreTest {
protected:
    std::int64_t pageSize = 0;
    std::int64_t pageCount = 0;

    void SetUp() override
    {
        open();
        // Rows over many pages; the newest rows sit on the file's last page.
        for (int n = 0; n < 300; ++n) store->record(std::string(200, 'x'), "tool", "origin", "ok", n, "c");
        pageSize = *db->query("PRAGMA page_size").at(0).begin()->second.intValue();
        pageCount = *db->query("PRAGMA page_count").at(0).begin()->second.intValue();
        ASSERT_GT(pageCount, 10);
        close(); // the last connection's close folds the log into the file
        // Pages still in a log would be read in place of those in the file and could hide the
        // damage.
        ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    }
};

} // namespace

TEST_F(DamagedAuditStoreTest, ConstructionFailsInsteadOfRestartingTheChain)
{
    damagePage(path, pageCount, pageSize);
    // Opening still succeeds, since the damage is on the last page; it surfaces when the store
    // looks up the newest row's hash.
    db = std::make_shared<SQLiteDatabase>(path);
    try {
        AuditStore damaged(db);
        FAIL() << "the store opened over a table it could not read";
    } catch (const SQLiteDatabase::DBError& error) {
        EXPECT_EQ(error.kind(), SQLiteDatabase::DBError::Kind::step);
        EXPECT_TRUE(error.description().starts_with("sqlite step: ")) << error.description();
    }
}

TEST_F(DamagedAuditStoreTest, VerifyChainFailsInsteadOfJudgingAPartialRead)
{
    // A middle page is needed only when the whole table is walked, so construction passes and the
    // check has to throw, not answer false.
    damagePage(path, pageCount / 2, pageSize);
    open(); // the newest row is still readable
    EXPECT_THROW(store->verifyChain(), SQLiteDatabase::DBError);
}

TEST_F(AuditStoreTest, ConstructionFailsOnABusyFile)
{
    recordNumber(1);
    // The holder cannot take the file exclusively while the fixture's connection is still open.
    close();
    // Another connection holds the file exclusively for longer than the busy wait.
    SQLiteDatabase holder(path);
    // In exclusive locking mode SQLite keeps its lock after the commit, until the holder closes.
    ASSERT_TRUE(holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"));
    // The constructor ignores settings that fail, so the lock first shows in the store's own
    // statements, after the busy wait.
    db = std::make_shared<SQLiteDatabase>(path);
    try {
        AuditStore busy(db);
        FAIL() << "the store opened over a table it could not read";
    } catch (const SQLiteDatabase::DBError& error) {
        EXPECT_NE(error.description().find("database is locked"), std::string::npos) << error.description();
    }
}
