/*
 * Checks the SQLite wrapper on a real file: its connection settings, how values map in both
 * directions, how parameters bind, how much of a multi-statement text runs and how failures
 * surface. exec reports a failure by returning false, while query and execute throw DBError;
 * thrownBy turns an expected throw into a value to inspect. Each fixture test gets its own empty
 * database and creates the tables it needs.
 */
#include <cmath>
#include <functional>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloStore/SQLiteDatabase.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using Value = SQLiteDatabase::Value;
using DBError = SQLiteDatabase::DBError;

namespace {

class SQLiteDatabaseTest : public testing::Test {
protected:
    TemporaryFolder folder;
    // Declared after the folder because its initializer uses it; members are built in declaration
    // order.
    SQLiteDatabase db{folder.file("test.sqlite")};

    std::string scalarText(const std::string& sql)
    {
        const auto rows = db.query(sql);
        EXPECT_EQ(rows.size(), 1u) << sql;
        const auto& value = rows.at(0).begin()->second;
        if (const std::string* text = value.stringValue()) return *text;
        return std::to_string(value.intValue().value_or(-1));
    }
};

// Catches DBError alone; any other exception passes through to the test framework.
template <typename F>
DBError thrownBy(F&& call)
{
    try {
        call();
    } catch (const DBError& error) {
        return error;
    }
    // This marks the test as failed but does not leave the function, so an error still has to be
    // returned.
    ADD_FAILURE() << "no DBError was thrown";
    return DBError(DBError::Kind::open, "");
}

} // namespace

TEST(SQLiteDatabaseOpen, FailsInAMissingFolderWithTheOpenText)
{
    TemporaryFolder folder;
    const DBError error = thrownBy([&] { SQLiteDatabase db(folder.file("missing/audit.sqlite")); });
    EXPECT_EQ(error.kind(), DBError::Kind::open);
    EXPECT_TRUE(error.description().starts_with("sqlite open: ")) << error.description();
    EXPECT_FALSE(error.message().empty());
    // SQLite creates a missing database file but not a missing folder, and opening must not create
    // one either.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

TEST_F(SQLiteDatabaseTest, OpensWithWriteAheadLogNormalSyncAndBusyWait)
{
    EXPECT_EQ(scalarText("PRAGMA journal_mode;"), "wal");
    // Unlike the journal mode, which is stored in the file, this setting and the busy timeout
    // belong to the connection, so they have to be asked of db itself.
    EXPECT_EQ(scalarText("PRAGMA synchronous;"), "1"); // NORMAL
    EXPECT_EQ(scalarText("PRAGMA busy_timeout;"), "3000");
    ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    // Checked while db is still open, because SQLite normally deletes the log when the last
    // connection closes.
    EXPECT_TRUE(std::filesystem::exists(folder.file("test.sqlite-wal")));
}

TEST_F(SQLiteDatabaseTest, ColumnsMapByStorageTypeAndName)
{
    // The columns declare no type, so SQLite keeps each value in the storage type of its literal.
    ASSERT_TRUE(db.exec("CREATE TABLE t (i, r, s, n, b);"
                        "INSERT INTO t VALUES (-7, 2.5, 'añ€', NULL, X'0102');"));
    // Six columns come back, two of them named i, so the row ends up with five entries.
    const auto rows = db.query("SELECT *, s AS i FROM t");
    ASSERT_EQ(rows.size(), 1u);
    const SQLiteDatabase::Row& row = rows[0];
    EXPECT_EQ(row.at("r"), Value(2.5));
    EXPECT_EQ(row.at("s"), Value("añ€"));
    EXPECT_TRUE(row.at("n").isNull());
    EXPECT_TRUE(row.at("b").isNull()); // blobs read as null
    EXPECT_EQ(row.at("i"), Value("añ€")); // the later of two columns named alike wins
    EXPECT_EQ(row.size(), 5u);

    EXPECT_TRUE(db.query("SELECT * FROM t WHERE i = 99").empty());
}

TEST_F(SQLiteDatabaseTest, ParametersBindByPositionAndRoundTrip)
{
    ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d);"));
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and hold just "a".
    const std::string withNul("a\0b", 3);
    // The integer is 2^53 + 1, so it would come back changed if it were bound or read as a double.
    db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {withNul, std::int64_t{9007199254740993}, -0.125, nullptr});
    const auto row = db.query("SELECT * FROM t").at(0);
    EXPECT_EQ(row.at("a"), Value(withNul)); // a text holding a NUL is stored whole
    EXPECT_EQ(row.at("b"), Value(std::int64_t{9007199254740993}));
    EXPECT_EQ(row.at("c"), Value(-0.125));
    EXPECT_TRUE(row.at("d").isNull());

    // Extra parameters are dropped; placeholders without one read as null.
    db.execute("INSERT INTO t (a, b) VALUES (?, ?)", {1, 2, 3, 4});
    db.execute("INSERT INTO t (a, b) VALUES (?, ?)", {5});
    // Skips the round-trip row, which has rowid 1.
    const auto rows = db.query("SELECT a, b FROM t WHERE rowid > 1 ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("a"), Value(1));
    EXPECT_EQ(rows[0].at("b"), Value(2));
    EXPECT_EQ(rows[1].at("a"), Value(5));
    EXPECT_TRUE(rows[1].at("b").isNull());
}

TEST(SQLiteDatabaseValue, Accessors)
{
    struct Case {
        Value value;
        std::optional<std::int64_t> integer;
        std::optional<double> real;
        bool isText;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Reals lose their fraction toward zero: 2.9 gives 2 and -2.9 gives -2. The integer range is
    // half open, since -2^63 fits an int64 but 2^63 does not. Text is not parsed, so "12" has no
    // numeric reading.
    const Case cases[] = {
        {Value(42), 42, 42.0, false},
        {Value(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min(), -0x1p63, false},
        {Value(2.9), 2, 2.9, false},
        {Value(-2.9), -2, -2.9, false},
        {Value(-0x1p63), std::numeric_limits<std::int64_t>::min(), -0x1p63, false},
        {Value(0x1p63), std::nullopt, 0x1p63, false}, // one past the highest int64
        {Value(-0x1p64), std::nullopt, -0x1p64, false},
        {Value(nan), std::nullopt, std::nullopt, false}, // checked by isnan below
        {Value(infinity), std::nullopt, infinity, false},
        {Value(-infinity), std::nullopt, -infinity, false},
        {Value("12"), std::nullopt, std::nullopt, true},
        {Value(nullptr), std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.value.kind()) << " real "
                                        << c.value.doubleValue().value_or(0));
        EXPECT_EQ(c.value.intValue(), c.integer);
        // NaN is unequal even to itself, so the comparison below could not pass. Testing the kind
        // first guards the dereference, as text and null hold no double.
        if (c.value.kind() == Value::Kind::real && std::isnan(*c.value.doubleValue())) continue;
        EXPECT_EQ(c.value.doubleValue(), c.real);
        EXPECT_EQ(c.value.stringValue() != nullptr, c.isText); // no number becomes text
    }
}

TEST_F(SQLiteDatabaseTest, ExecRunsEveryStatementQueryAndExecuteOnlyTheFirst)
{
    ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"));
    db.execute("INSERT INTO t VALUES (3); INSERT INTO t VALUES (4);");
    // Three rows show that the INSERT of 4 never ran; the count below shows that the DELETE did
    // not either.
    EXPECT_EQ(db.query("SELECT x FROM t; DELETE FROM t;").size(), 3u);
    EXPECT_EQ(db.query("SELECT count(*) AS n FROM t").at(0).at("n"), Value(3));
}

TEST_F(SQLiteDatabaseTest, FailuresCarryTheirKindAndSQLiteMessage)
{
    ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER NOT NULL UNIQUE); INSERT INTO t VALUES (1);"));
    // Same bad statement as in the cases below, but exec answers false where query and execute
    // throw.
    EXPECT_FALSE(db.exec("SELEKT 1"));

    struct Case {
        const char* name;
        std::function<void()> call;
        DBError::Kind kind;
        const char* description;
    };
    // SQL that cannot be compiled, including a reference to an unknown table, fails as prepare;
    // trouble while running fails as step. Descriptions are compared as prefixes, so the last case
    // leaves the message after "sqlite step: " open.
    const Case cases[] = {
        {"query that does not parse", [&] { db.query("SELEKT 1"); }, DBError::Kind::prepare,
         "sqlite prepare: near \"SELEKT\": syntax error"},
        {"execute that does not parse", [&] { db.execute("SELEKT 1"); }, DBError::Kind::prepare,
         "sqlite prepare: near \"SELEKT\": syntax error"},
        {"missing table", [&] { db.query("SELECT * FROM nowhere"); }, DBError::Kind::prepare,
         "sqlite prepare: no such table: nowhere"},
        {"constraint", [&] { db.execute("INSERT INTO t VALUES (1)"); }, DBError::Kind::step,
         "sqlite step: UNIQUE constraint failed: t.x"},
        {"execute yielding a row", [&] { db.execute("SELECT x FROM t"); }, DBError::Kind::step, "sqlite step: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DBError error = thrownBy(c.call);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_TRUE(error.description().starts_with(c.description)) << error.description();
    }
    // Nothing was held back by a failure: the connection goes on.
    EXPECT_EQ(db.query("SELECT x FROM t").size(), 1u);
}

TEST_F(SQLiteDatabaseTest, QueryStepFailureThrowsInsteadOfAPartialResult)
{
    // SQLite's abs() fails on the lowest int64, because 2^63 does not fit the type.
    ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER);"
                        "INSERT INTO t VALUES (1), (2), (-9223372036854775808), (4);"));
    // Ordering by rowid puts the failing row third, so two good rows have already been read when
    // the step fails, and they must not be returned.
    const DBError error = thrownBy([&] { db.query("SELECT abs(x) AS a FROM t ORDER BY rowid"); });
    EXPECT_EQ(error.kind(), DBError::Kind::step);
    EXPECT_EQ(error.description(), "sqlite step: integer overflow");
}
