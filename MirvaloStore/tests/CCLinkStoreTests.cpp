/*
 * Exercises the store on a real SQLite file: an outbox of events and a cache of command
 * acknowledgements. The tests write through the store and read back either through it or with SQL
 * on the connection they share with it, which also lets them plant rows with chosen contents and
 * time stamps. Building the store creates its tables, so the direct SQL depends on the fixture
 * having built one first.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloStore/CCLinkStore.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using Value = SQLiteDatabase::Value;

namespace {

// Only the id and type vary, so two calls with the same arguments compare equal. The fixed second
// 1781584642 is the 2026-06-16T04:37:22Z expected in the stored JSON.
CCEvent event(const std::string& id, const std::string& type = "service.crashed")
{
    CCEvent event;
    event.eventId = id;
    event.deviceId = "device-1";
    event.ts = Date(std::chrono::seconds(1781584642));
    event.type = type;
    event.payload = JSONValue(JSONValue::Object{{"id", "org.demo.clock"}, {"exitCode", 137}});
    return event;
}

CCAck ack(const std::string& cmdId)
{
    CCAck ack;
    ack.cmdId = cmdId;
    ack.status = CCAck::Status::acked;
    ack.result = JSONValue(JSONValue::Object{{"ok", true}});
    return ack;
}

std::vector<std::string> ids(const std::vector<CCEvent>& events)
{
    std::vector<std::string> result;
    for (const CCEvent& e : events) result.push_back(e.eventId);
    return result;
}

class CCLinkStoreTest : public testing::Test {
protected:
    TemporaryFolder folder;
    // Members are built top to bottom and destroyed in reverse, so the folder exists before the
    // database is opened in it and outlives the connection.
    std::shared_ptr<SQLiteDatabase> db = std::make_shared<SQLiteDatabase>(folder.file("audit.sqlite"));
    std::unique_ptr<CCLinkStore> store = std::make_unique<CCLinkStore>(db);

    // Sorted by id and not by age, so expected lists must be in text order, with "new" ahead of
    // every "old...". The text is dereferenced unchecked: cmd_id has to be text.
    std::vector<std::string> cachedIds()
    {
        std::vector<std::string> result;
        for (const auto& row : db->query("SELECT cmd_id FROM cc_cmd_dedupe ORDER BY cmd_id")) {
            result.push_back(*row.at("cmd_id").stringValue());
        }
        return result;
    }

    // Acknowledgements stored long ago, all in one second.
    void prefillAcks(int count, const std::string& createdAt = "2020-01-01T00:00:00Z")
    {
        for (int i = 0; i < count; ++i) {
            // Counting from 1000 keeps the ids at four digits for up to 9000 rows, so text order
            // equals insertion order.
            db->execute("INSERT INTO cc_cmd_dedupe (cmd_id, ack, created_at) VALUES (?, ?, ?)",
                        {"old" + std::to_string(1000 + i), "{}", createdAt});
        }
    }
};

} // namespace

TEST_F(CCLinkStoreTest, TheOutboxKeepsEachEventOnceInArrivalOrderUntilRemoved)
{
    EXPECT_EQ(store->pendingCount(), 0);
    store->enqueue(event("A"));
    store->enqueue(event("B"));
    store->enqueue(event("A", "service.failed")); // a second copy changes nothing
    store->enqueue(event("C"));

    EXPECT_EQ(store->pendingCount(), 3);
    const std::vector<CCEvent> firstTwo = store->pendingEvents(2);
    EXPECT_EQ(ids(firstTwo), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(firstTwo.at(0), event("A")); // the first copy, whole

    store->removeEvent("A");
    // Removing an unknown id must neither throw nor disturb the other rows.
    store->removeEvent("never-stored");
    EXPECT_EQ(ids(store->pendingEvents(2)), (std::vector<std::string>{"B", "C"}));
    // A negative limit means no limit, while zero below means no events.
    EXPECT_EQ(ids(store->pendingEvents(-1)), (std::vector<std::string>{"B", "C"}));
    EXPECT_TRUE(store->pendingEvents(0).empty());

    // The outbox outlives the connection.
    store.reset();
    // The right side runs first, so the second connection opens before the assignment lets go of
    // the first.
    db = std::make_shared<SQLiteDatabase>(folder.file("audit.sqlite"));
    store = std::make_unique<CCLinkStore>(db);
    EXPECT_EQ(ids(store->pendingEvents(10)), (std::vector<std::string>{"B", "C"}));
}

TEST_F(CCLinkStoreTest, RowsHoldTheRecordsJSONAndAWholeSecondTimeStamp)
{
    store->enqueue(event("A"));
    store->storeAck(ack("cmd-1"), 10);
    // A null pointer means the column is not text. The stamp only has to parse; which moment it
    // names is not checked.
    auto isStamp = [](const Value& value) {
        const std::string* text = value.stringValue();
        return text && MirvaloJSON::parseDate(*text).has_value();
    };

    const auto events = db->query("SELECT * FROM cc_events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("seq"), Value(1));
    EXPECT_EQ(events[0].at("event_id"), Value("A"));
    // The column holds the whole event, with the event's own payload nested inside. Keys come out
    // sorted at both levels: exitCode precedes id although event() lists id first.
    EXPECT_EQ(events[0].at("payload"),
              Value(R"({"deviceId":"device-1","eventId":"A","payload":{"exitCode":137,"id":"org.demo.clock"},)"
                    R"("ts":"2026-06-16T04:37:22Z","type":"service.crashed"})"));
    EXPECT_TRUE(isStamp(events[0].at("created_at")));

    const auto acks = db->query("SELECT * FROM cc_cmd_dedupe");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("ack"), Value(R"({"cmdId":"cmd-1","result":{"ok":true},"status":"acked"})"));
    EXPECT_TRUE(isStamp(acks[0].at("created_at")));
}

TEST_F(CCLinkStoreTest, UndecodableRowsAreSkippedButCounted)
{
    store->enqueue(event("A"));
    // Three ways to be undecodable follow: text that is not JSON, JSON without the fields of an
    // event, and a number where text belongs.
    db->execute("INSERT INTO cc_events (event_id, payload, created_at) VALUES (?, ?, ?)",
                {"bad-json", "{not json", "2020-01-01T00:00:00Z"});
    db->execute("INSERT INTO cc_events (event_id, payload, created_at) VALUES (?, ?, ?)",
                {"not-an-event", R"({"eventId":"x"})", "2020-01-01T00:00:00Z"});
    db->execute("INSERT INTO cc_events (event_id, payload, created_at) VALUES (?, ?, ?)",
                {"a-number", 42, "2020-01-01T00:00:00Z"});
    // Stored after the bad rows, so finding B shows that reading goes on past them instead of
    // stopping at the first.
    store->enqueue(event("B"));

    EXPECT_EQ(ids(store->pendingEvents(10)), (std::vector<std::string>{"A", "B"}));
    // Rows are counted without regard to decoding: two good and three bad.
    EXPECT_EQ(store->pendingCount(), 5);
}

TEST_F(CCLinkStoreTest, AcknowledgementsAreCachedAndReplaced)
{
    EXPECT_EQ(store->cachedAck("cmd-1"), std::nullopt);
    store->storeAck(ack("cmd-1"), 1000);
    EXPECT_EQ(store->cachedAck("cmd-1"), ack("cmd-1"));

    CCAck refusal;
    refusal.cmdId = "cmd-1";
    refusal.status = CCAck::Status::nacked;
    refusal.error = JSONRPCError{-32602, "falta id", std::nullopt};
    // This is 2^53 + 1, which no double can hold, so the comparison below fails if the epoch
    // passes through a double on its way to or from JSON.
    refusal.configEpoch = 9007199254740993;
    store->storeAck(refusal, 1000);
    EXPECT_EQ(store->cachedAck("cmd-1"), refusal);
    EXPECT_EQ(cachedIds(), (std::vector<std::string>{"cmd-1"}));

    // "Acked" differs from the stored spelling "acked" only in case. That is enough to make the
    // row undecodable, and it then reads as absent instead of throwing.
    db->execute("INSERT INTO cc_cmd_dedupe (cmd_id, ack, created_at) VALUES (?, ?, ?)",
                {"cmd-2", R"({"cmdId":"cmd-2","status":"Acked"})", "2020-01-01T00:00:00Z"});
    EXPECT_EQ(store->cachedAck("cmd-2"), std::nullopt);
}

TEST_F(CCLinkStoreTest, TheCacheIsTrimmedToTheNewest)
{
    struct Case {
        int prefilled;
        std::int64_t keepLast;
        bool newKept;
        int firstOldKept; // the older rows from this one on stay
    };
    // Storing "new" adds one row before the trim. With 10 old rows and a limit of 3, eleven become
    // "new", old1008 and old1009, so the first old index kept is 8. With a limit of 0 even the row
    // just stored goes, and index 10 means no old row stays.
    const Case cases[] = {
        {1000, 1000, true, 1},
        {10, 3, true, 8},
        {10, 0, false, 10},
        {10, -1, true, 0}, // a negative limit keeps everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefilled << " rows, keepLast " << c.keepLast);
        // The cases share one database, so each starts by emptying the table.
        ASSERT_TRUE(db->exec("DELETE FROM cc_cmd_dedupe"));
        // Older rows, one second apart: "old1000" is the oldest.
        for (int i = 0; i < c.prefilled; ++i) {
            db->execute("INSERT INTO cc_cmd_dedupe (cmd_id, ack, created_at) VALUES (?, ?, ?)",
                        {"old" + std::to_string(1000 + i), "{}",
                         MirvaloJSON::formatDate(Date(std::chrono::seconds(1577836800 + i)))});
        }
        store->storeAck(ack("new"), c.keepLast);

        std::vector<std::string> expected;
        if (c.newKept) expected.push_back("new");
        for (int i = c.firstOldKept; i < c.prefilled; ++i) expected.push_back("old" + std::to_string(1000 + i));
        EXPECT_EQ(cachedIds(), expected);
        EXPECT_EQ(store->cachedAck("new").has_value(), c.newKept);
    }
}

TEST_F(CCLinkStoreTest, WithinOneSecondTheLaterStoredAcknowledgementsStay)
{
    // Four rows meet a limit of three. The old ones tie on created_at, so insertion order decides
    // and old1000 is the one to go.
    prefillAcks(3); // old1000, old1001, old1002, one time stamp
    store->storeAck(ack("new"), 3);
    EXPECT_EQ(cachedIds(), (std::vector<std::string>{"new", "old1001", "old1002"}));

    // Acknowledgements stored one after another, most within the same second.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "cmd" + std::to_string(100 + i);
        store->storeAck(ack(id), 3);
        // Each acknowledgement must survive the trim done by its own storeAck, even when its stamp
        // equals those of the rows before it.
        ASSERT_TRUE(store->cachedAck(id).has_value()) << id;
    }
    EXPECT_EQ(cachedIds(), (std::vector<std::string>{"cmd117", "cmd118", "cmd119"}));
}

TEST_F(CCLinkStoreTest, FailuresAreTheDatabasesErrors)
{
    // The tables vanish beneath a live store, so each call below meets a missing table and must
    // let the error through.
    ASSERT_TRUE(db->exec("DROP TABLE cc_events; DROP TABLE cc_cmd_dedupe;"));
    EXPECT_THROW(store->enqueue(event("A")), SQLiteDatabase::DBError);
    EXPECT_THROW(store->pendingEvents(1), SQLiteDatabase::DBError);
    EXPECT_THROW(store->pendingCount(), SQLiteDatabase::DBError);
    EXPECT_THROW(store->cachedAck("x"), SQLiteDatabase::DBError);
    EXPECT_THROW(store->storeAck(ack("x"), 1), SQLiteDatabase::DBError);

    CCLinkStore recreated(db); // creates the tables again
    CCEvent infinite = event("inf");
    // JSON has no infinity, so encoding fails, and the count of zero below shows that no row was
    // left behind.
    infinite.payload = JSONValue(std::numeric_limits<double>::infinity());
    EXPECT_THROW(recreated.enqueue(infinite), EncodingError);
    EXPECT_EQ(recreated.pendingCount(), 0);
}
