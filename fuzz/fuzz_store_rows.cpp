// Rows of the agent's SQLite database read back through the stores: the control centre's
// outbox and acknowledgements (CCLinkStore) and the audit trail (AuditStore). The file may have
// been altered by anyone who can write it, so a column may hold any text, a number, a blob or
// null, and the table itself may have been made without types or constraints. Reading never
// crashes and never throws; a row that does not decode is left out (and breaks the audit
// chain); every row that decodes is read exactly, and written again through the store reads
// back the same.
//
// Input: one byte of options, then the rows, separated by the byte 0x1E; each row holds its
// column values in the table's order, separated by 0x1F. A value is one type byte (modulo 5:
// text, integer, real, null, blob) and its bytes (integers and reals as decimal text).
//   options % 3: 0 cc_events (event_id, payload, created_at)
//                1 cc_cmd_dedupe (cmd_id, ack, created_at)
//                2 audit (ts, caller, tool, origin, outcome, duration_ms, correlation_id,
//                         prev_hash, hash)
//   options & 4: the table is made beforehand without column types or NOT NULL.

#include <charconv>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

using Value = SQLiteDatabase::Value;
using Row = SQLiteDatabase::Row;

struct Table {
    const char* name;
    std::vector<const char*> columns;
    const char* untyped; // the same table made without types or constraints
};

const Table tables[] = {
    {"cc_events", {"event_id", "payload", "created_at"},
     "CREATE TABLE cc_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id UNIQUE, payload, created_at);"},
    {"cc_cmd_dedupe", {"cmd_id", "ack", "created_at"}, "CREATE TABLE cc_cmd_dedupe (cmd_id PRIMARY KEY, ack, created_at);"},
    {"audit",
     {"ts", "caller", "tool", "origin", "outcome", "duration_ms", "correlation_id", "prev_hash", "hash"},
     "CREATE TABLE audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, ts, caller, tool, origin, outcome, duration_ms,"
     " correlation_id, prev_hash, hash);"},
};

// One column value of the input: a bound parameter, or a blob written into the statement.
struct Field {
    std::optional<Value> value;
    std::string blobHex;
};

Field field(std::string_view bytes)
{
    if (bytes.empty()) return {Value(nullptr), {}};
    const std::string_view rest = bytes.substr(1);
    switch (static_cast<unsigned char>(bytes[0]) % 5) {
    case 0: return {Value(std::string(rest)), {}};
    case 1: {
        std::int64_t integer = static_cast<std::int64_t>(rest.size());
        std::from_chars(rest.data(), rest.data() + rest.size(), integer);
        return {Value(integer), {}};
    }
    case 2: {
        double real = static_cast<double>(rest.size()) / 4;
        std::from_chars(rest.data(), rest.data() + rest.size(), real);
        return {Value(real), {}};
    }
    case 3: return {Value(nullptr), {}};
    default: {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const char c : rest) {
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        return {std::nullopt, hex};
    }
    }
}

// Stores the rows of the input; a row the table refuses is left out.
void insertRows(SQLiteDatabase& db, const Table& table, std::string_view input)
{
    if (input.empty()) return;
    for (const std::string_view rowText : fuzz::split(input, "\x1E")) {
        const std::vector<std::string_view> parts = fuzz::split(rowText, "\x1F");
        std::string sql = std::string("INSERT INTO ") + table.name + " (";
        std::string values;
        std::vector<Value> params;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const Field value = i < parts.size() ? field(parts[i]) : Field{Value(nullptr), {}};
            sql += (i ? ", " : "") + std::string(table.columns[i]);
            values += i ? ", " : "";
            if (value.value) {
                values += "?";
                params.push_back(*value.value);
            } else {
                values += "X'" + value.blobHex + "'";
            }
        }
        try {
            db.execute(sql + ") VALUES (" + values + ")", params);
        } catch (const SQLiteDatabase::DBError&) {
            // A NOT NULL or UNIQUE refusal: the row is not there.
        }
    }
}

// The record a stored column holds, judged from the column as SQLite gives it back.
template <typename Record>
std::optional<Record> decodedColumn(const Row& row, const char* column)
{
    const std::string* text = row.at(column).stringValue();
    if (!text) return std::nullopt;
    const std::optional<boost::json::value> tree = fuzz::parseTree(*text);
    return tree ? fuzz::decodeRecord<Record>(*tree) : std::nullopt;
}

// One in-memory database per use, kept across inputs (a new connection costs more than the
// rest of a run) and emptied of the stores' tables before each.
std::shared_ptr<SQLiteDatabase> emptyDatabase(int use)
{
    static std::shared_ptr<SQLiteDatabase> databases[2];
    std::shared_ptr<SQLiteDatabase>& db = databases[use];
    if (!db) db = std::make_shared<SQLiteDatabase>(":memory:");
    for (const Table& table : tables)
        fuzz::check(db->exec(std::string("DROP TABLE IF EXISTS ") + table.name), "no se pudo vaciar la base");
    return db;
}

std::shared_ptr<SQLiteDatabase> copyDatabase()
{
    return emptyDatabase(1);
}

void outbox(const std::shared_ptr<SQLiteDatabase>& db)
{
    CCLinkStore store(db);
    const std::vector<Row> rows = db->query("SELECT * FROM cc_events ORDER BY seq ASC");
    std::vector<CCEvent> expected;
    for (const Row& row : rows)
        if (std::optional<CCEvent> event = decodedColumn<CCEvent>(row, "payload")) expected.push_back(std::move(*event));

    fuzz::check(store.pendingCount() == static_cast<std::int64_t>(rows.size()), "pendingCount no cuenta cada fila");
    fuzz::check(store.pendingEvents(-1) == expected, "pendingEvents no da exactamente las filas que decodifican");
    if (!rows.empty()) {
        std::vector<CCEvent> first;
        if (std::optional<CCEvent> event = decodedColumn<CCEvent>(rows.front(), "payload")) first.push_back(*event);
        fuzz::check(store.pendingEvents(1) == first, "pendingEvents(1) no mira solo la primera fila");
    }

    // Each event stored again reads back the same.
    CCLinkStore copy(copyDatabase());
    std::vector<CCEvent> unique;
    std::set<std::string> ids;
    for (const CCEvent& event : expected) {
        fuzz::checkRoundTrip(event, "CCEvent");
        if (ids.insert(event.eventId).second) unique.push_back(event);
        copy.enqueue(event);
    }
    fuzz::check(copy.pendingEvents(-1) == unique, "un evento guardado otra vez no se lee igual");
    for (const CCEvent& event : unique) copy.removeEvent(event.eventId);
    fuzz::check(copy.pendingCount() == 0, "removeEvent no borra el evento");
}

void acknowledgements(const std::shared_ptr<SQLiteDatabase>& db)
{
    CCLinkStore store(db);
    CCLinkStore copy(copyDatabase());
    for (const Row& row : db->query("SELECT * FROM cc_cmd_dedupe")) {
        const std::string* cmdId = row.at("cmd_id").stringValue();
        if (!cmdId) continue;
        const std::optional<CCAck> expected = decodedColumn<CCAck>(row, "ack");
        fuzz::check(store.cachedAck(*cmdId) == expected, "cachedAck no da el ack guardado que decodifica", *cmdId);
        if (!expected) continue;
        fuzz::checkRoundTrip(*expected, "CCAck");
        copy.storeAck(*expected, -1);
        fuzz::check(copy.cachedAck(expected->cmdId) == expected, "un ack guardado otra vez no se lee igual");
    }
    // Storing a new acknowledgement over whatever is there keeps it.
    CCAck ack;
    ack.cmdId = "fuzz-cmd";
    ack.status = CCAck::Status::acked;
    store.storeAck(ack, -1);
    fuzz::check(store.cachedAck("fuzz-cmd") == ack, "storeAck sobre filas ajenas no guarda el ack");
}

std::optional<AuditStore::Entry> auditEntry(const Row& row)
{
    AuditStore::Entry entry;
    const auto text = [&](const char* column, std::string& into) {
        const std::string* value = row.at(column).stringValue();
        if (value) into = *value;
        return value != nullptr;
    };
    const std::optional<double> ts = row.at("ts").doubleValue();
    const std::optional<double> duration = row.at("duration_ms").doubleValue();
    if (!ts || !duration || !text("caller", entry.caller) || !text("tool", entry.tool) || !text("origin", entry.origin)
        || !text("outcome", entry.outcome) || !text("correlation_id", entry.correlationId)
        || !text("prev_hash", entry.prevHash) || !text("hash", entry.hash))
        return std::nullopt;
    entry.seq = *row.at("seq").intValue();
    entry.ts = ReferenceDate(ReferenceDateClock::duration(*ts));
    entry.durationMs = *duration;
    return entry;
}

void audit(const std::shared_ptr<SQLiteDatabase>& db)
{
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    AuditStore store(db, clock);
    const std::vector<Row> rows = db->query("SELECT * FROM audit ORDER BY seq ASC");
    std::vector<AuditStore::Entry> expected;
    for (const Row& row : rows)
        if (std::optional<AuditStore::Entry> entry = auditEntry(row)) expected.push_back(std::move(*entry));
    fuzz::check(store.recent(-1) == expected, "recent no da exactamente las filas que decodifican");
    if (expected.size() < rows.size()) fuzz::check(!store.verifyChain(), "una fila ilegible no rompe la cadena");
    if (!expected.empty()) {
        std::vector<AuditStore::Entry> ofFirst;
        for (const AuditStore::Entry& entry : expected)
            if (entry.correlationId == expected.front().correlationId) ofFirst.push_back(entry);
        fuzz::check(store.entries(expected.front().correlationId) == ofFirst, "entries no da las filas de su correlación");
    }

    // A new row chains onto the newest one.
    std::string newest = AuditStore::genesisHash;
    if (!rows.empty())
        if (const std::string* hash = rows.back().at("hash").stringValue()) newest = *hash;
    store.record("fuzz", "tool", "origin", "ok", 1.5, "corr");
    const std::vector<AuditStore::Entry> last = store.recent(1);
    fuzz::check(last.size() == 1 && last[0].prevHash == newest && last[0].caller == "fuzz",
                "una fila nueva no se encadena a la última");

    // The rows that decode, recorded again in a new trail, read back the same and chain.
    AuditStore copy(copyDatabase(), clock);
    for (const AuditStore::Entry& entry : expected)
        copy.record(entry.caller, entry.tool, entry.origin, entry.outcome, entry.durationMs, entry.correlationId);
    const std::vector<AuditStore::Entry> again = copy.recent(-1);
    fuzz::check(again.size() == expected.size(), "una fila grabada otra vez se pierde");
    for (std::size_t i = 0; i < again.size(); ++i) {
        const AuditStore::Entry& a = again[i];
        const AuditStore::Entry& e = expected[i];
        fuzz::check(a.caller == e.caller && a.tool == e.tool && a.origin == e.origin && a.outcome == e.outcome
                        && a.durationMs == e.durationMs
                        && a.correlationId == e.correlationId,
                    "una fila grabada otra vez no se lee igual");
    }
    fuzz::check(copy.verifyChain(), "la cadena grabada otra vez no se verifica");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const unsigned options = data[0];
    const Table& table = tables[options % 3];
    const std::shared_ptr<SQLiteDatabase> db = emptyDatabase(0);
    if (options & 4) {
        fuzz::check(db->exec(table.untyped), "no se pudo crear la tabla sin tipos");
    }
    // The store makes its tables when they are missing.
    if (options % 3 == 2)
        AuditStore(db, [] { return std::chrono::system_clock::time_point{}; });
    else
        CCLinkStore{db};
    insertRows(*db, table, fuzz::asText(data + 1, size - 1));

    switch (options % 3) {
    case 0: outbox(db); break;
    case 1: acknowledgements(db); break;
    case 2: audit(db); break;
    }
    return 0;
}
