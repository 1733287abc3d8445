#include "MirvaloStore/CCLinkStore.h"

#include <chrono>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

namespace {

const char* const createTables =
    "CREATE TABLE IF NOT EXISTS cc_events (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    event_id TEXT UNIQUE NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS cc_cmd_dedupe (\n"
    "    cmd_id TEXT PRIMARY KEY,\n"
    "    ack TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");";

// When a row is stored: UTC, whole seconds. Within one second rows share the text.
std::string timestamp()
{
    return MirvaloJSON::formatDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The record held as text in `column` of `row`; nothing when the column is not text or the
// text does not decode.
template <typename Record>
std::optional<Record> decodeColumn(const SQLiteDatabase::Row& row, const char* column)
{
    const auto found = row.find(column);
    const std::string* text = found == row.end() ? nullptr : found->second.stringValue();
    if (!text) return std::nullopt;
    try {
        return Record::decode(MirvaloJSON::parse(*text));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

CCLinkStore::CCLinkStore(std::shared_ptr<SQLiteDatabase> db) : db_(std::move(db))
{
    // A failure shows at the first statement that needs the tables.
    db_->exec(createTables);
}

void CCLinkStore::enqueue(const CCEvent& event)
{
    const std::string payload = MirvaloJSON::encode(event.toJSON());
    db_->execute("INSERT OR IGNORE INTO cc_events (event_id, payload, created_at) VALUES (?, ?, ?)",
                 {event.eventId, payload, timestamp()});
}

std::vector<CCEvent> CCLinkStore::pendingEvents(std::int64_t limit)
{
    std::vector<CCEvent> events;
    const std::vector<SQLiteDatabase::Row> rows =
        db_->query("SELECT payload FROM cc_events ORDER BY seq ASC LIMIT ?", {limit});
    for (const SQLiteDatabase::Row& row : rows) {
        if (std::optional<CCEvent> event = decodeColumn<CCEvent>(row, "payload")) events.push_back(std::move(*event));
    }
    return events;
}

void CCLinkStore::removeEvent(const std::string& eventId)
{
    db_->execute("DELETE FROM cc_events WHERE event_id = ?", {eventId});
}

std::int64_t CCLinkStore::pendingCount()
{
    const std::vector<SQLiteDatabase::Row> rows = db_->query("SELECT COUNT(*) AS n FROM cc_events");
    if (rows.empty()) return 0;
    const auto n = rows.front().find("n");
    if (n == rows.front().end() || n->second.kind() != SQLiteDatabase::Value::Kind::integer) return 0;
    return *n->second.intValue();
}

std::optional<CCAck> CCLinkStore::cachedAck(const std::string& cmdId)
{
    const std::vector<SQLiteDatabase::Row> rows = db_->query("SELECT ack FROM cc_cmd_dedupe WHERE cmd_id = ?", {cmdId});
    if (rows.empty()) return std::nullopt;
    return decodeColumn<CCAck>(rows.front(), "ack");
}

void CCLinkStore::storeAck(const CCAck& ack, std::int64_t keepLast)
{
    const std::string text = MirvaloJSON::encode(ack.toJSON());
    db_->execute("INSERT OR REPLACE INTO cc_cmd_dedupe (cmd_id, ack, created_at) VALUES (?, ?, ?)",
                 {ack.cmdId, text, timestamp()});
    // Among rows of one second the later stored ones win (a replaced row gets a new rowid),
    // so the acknowledgement just stored survives ties with older ones.
    db_->execute("DELETE FROM cc_cmd_dedupe WHERE cmd_id NOT IN\n"
                 "  (SELECT cmd_id FROM cc_cmd_dedupe ORDER BY created_at DESC, rowid DESC LIMIT ?)",
                 {keepLast});
}

} // namespace mirvalo
