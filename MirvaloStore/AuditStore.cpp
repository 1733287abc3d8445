/*
 * Keeps an audit log in a SQLite table whose rows form a hash chain: each hash covers the hash of
 * the row before it together with the row's time and text fields. The constructor picks the chain
 * up at the last stored row, record() extends it under a lock, and verifyChain() recomputes it
 * from the start. Writing and checking build the hashed text with the same function, so both must
 * see identical values, down to the last bit of the time.
 */
#include "MirvaloStore/AuditStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "MirvaloStore/Hashing.h"

namespace mirvalo {

namespace {

// AUTOINCREMENT never reuses a number, so ordering by seq is ordering by insertion, which the
// chain relies on. An existing table is kept as it is.
const char* const createTable =
    "CREATE TABLE IF NOT EXISTS audit (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts REAL NOT NULL, caller TEXT NOT NULL, tool TEXT NOT NULL,\n"
    "    origin TEXT NOT NULL, outcome TEXT NOT NULL, duration_ms REAL NOT NULL,\n"
    "    correlation_id TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL\n"
    ");";

// Values bind by position, so this column order must match the list in record(); seq is left to
// SQLite.
const char* const insertRow =
    "INSERT INTO audit (ts, caller, tool, origin, outcome, duration_ms, correlation_id, prev_hash, hash)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The shortest decimal text that reads back as the same double, in positional notation with
// at least one digit after the point: 800000000.25, 800000000.0, -3.5.
std::string timeText(double seconds)
{
    // In fixed notation the largest double has 309 digits, and the smallest needs 324 after the
    // point, so 400 characters hold either.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // A whole number comes out without a point: 800000000 becomes 800000000.0. Infinity and NaN
    // are left as they are.
    if (std::isfinite(seconds) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Builds the text that gets hashed: "<prevHash>|800000000.25|<caller>|..." and so on. Changing the
// order, the separator or the number format would make verifyChain() reject rows already stored.
std::string chainedText(const std::string& prevHash, double ts, const std::string& caller, const std::string& tool,
                        const std::string& origin, const std::string& outcome, const std::string& correlationId)
{
    return prevHash + '|' + timeText(ts) + '|' + caller + '|' + tool + '|' + origin + '|' + outcome + '|'
           + correlationId;
}

std::optional<AuditStore::Entry> decodeRow(const SQLiteDatabase::Row& row)
{
    auto column = [&row](const char* name) -> const SQLiteDatabase::Value* {
        const auto found = row.find(name);
        return found == row.end() ? nullptr : &found->second;
    };
    // Like `real` below, reports whether the column is there with the right type, and leaves
    // `into` alone when it is not.
    auto text = [&](const char* name, std::string& into) {
        const SQLiteDatabase::Value* value = column(name);
        const std::string* string = value ? value->stringValue() : nullptr;
        if (string) into = *string;
        return string != nullptr;
    };
    auto real = [&](const char* name, double& into) {
        const SQLiteDatabase::Value* value = column(name);
        const std::optional<double> number = value ? value->doubleValue() : std::nullopt;
        if (number) into = *number;
        return number.has_value();
    };

    AuditStore::Entry entry;
    const SQLiteDatabase::Value* seq = column("seq");
    const std::optional<std::int64_t> seqValue = seq ? seq->intValue() : std::nullopt;
    double ts = 0;
    // One missing or mistyped column rejects the whole row; the partly filled entry is dropped.
    if (!seqValue || !real("ts", ts) || !text("caller", entry.caller) || !text("tool", entry.tool)
        || !text("origin", entry.origin) || !text("outcome", entry.outcome) || !real("duration_ms", entry.durationMs)
        || !text("correlation_id", entry.correlationId) || !text("prev_hash", entry.prevHash)
        || !text("hash", entry.hash)) {
        return std::nullopt;
    }
    entry.seq = *seqValue;
    // The stored number is wrapped without conversion, so verifyChain() gets back the very count
    // that was hashed.
    entry.ts = ReferenceDate(ReferenceDateClock::duration(ts));
    return entry;
}

std::vector<AuditStore::Entry> decodeRows(const std::vector<SQLiteDatabase::Row>& rows)
{
    std::vector<AuditStore::Entry> entries;
    entries.reserve(rows.size());
    for (const SQLiteDatabase::Row& row : rows) {
        // Rows that do not decode are left out, so the result can be shorter than `rows`;
        // verifyChain() decodes row by row instead, so that it can fail on them.
        if (std::optional<AuditStore::Entry> entry = decodeRow(row)) entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace

ReferenceDateClock::time_point ReferenceDateClock::fromSys(std::chrono::system_clock::time_point time)
{
    // One conversion from the integral clock count, so the double is as close as it can be.
    return time_point(std::chrono::duration_cast<duration>(time - referenceDate));
}

std::chrono::system_clock::time_point ReferenceDateClock::toSys(time_point time)
{
    // The cast cuts to whole ticks of the system clock, so a time taken through fromSys() and back
    // may differ slightly.
    return referenceDate + std::chrono::duration_cast<std::chrono::system_clock::duration>(time.time_since_epoch());
}

// Takes the place of the previous hash in the first row; 64 characters is the length of a SHA-256
// in hex.
const std::string AuditStore::genesisHash(64, '0');

AuditStore::AuditStore(std::shared_ptr<SQLiteDatabase> db, Clock now, std::optional<Logger> logger)
    : db_(std::move(db)), now_(std::move(now)), logger_(std::move(logger)), lastHash_(genesisHash)
{
    // An empty clock function falls back to the system clock.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    db_->exec(createTable);
    const std::vector<SQLiteDatabase::Row> rows = db_->query("SELECT hash FROM audit ORDER BY seq DESC LIMIT 1;");
    // With an empty table lastHash_ stays at genesisHash, and the next record starts the chain.
    if (!rows.empty()) {
        const auto hash = rows.front().find("hash");
        if (hash != rows.front().end() && hash->second.stringValue()) lastHash_ = *hash->second.stringValue();
    }
}

std::string AuditStore::record(const std::string& caller, const std::string& tool, const std::string& origin,
                               const std::string& outcome, double durationMs, const std::string& correlationId)
{
    // Held from reading lastHash_ until it is replaced. Otherwise two calls at once could both
    // link to the same previous row.
    std::lock_guard guard(recordLock_);
    // One clock reading serves the column and the hashed text, so the two agree exactly.
    const double ts = ReferenceDateClock::fromSys(now_()).time_since_epoch().count();
    std::string hash = Hashing::sha256Hex(chainedText(lastHash_, ts, caller, tool, origin, outcome, correlationId));
    try {
        // A DBError goes no further than this block: it is logged when there is a logger, with the
        // hash as metadata.
        db_->execute(insertRow, {ts, caller, tool, origin, outcome, durationMs, correlationId, lastHash_, hash});
    } catch (const SQLiteDatabase::DBError& error) {
        if (logger_) {
            logger_->error("no se pudo guardar el registro de auditoría: " + error.description(), {{"hash", hash}});
        }
    }
    lastHash_ = hash;
    return hash;
}

std::vector<AuditStore::Entry> AuditStore::recent(std::int64_t limit)
{
    // Descending order makes LIMIT pick the newest rows, and the reversal puts them oldest first:
    // with seq 1 to 5 and a limit of 2, the query gives 5, 4 and the caller gets 4, 5. SQLite
    // takes a negative limit as no limit.
    std::vector<Entry> entries = decodeRows(db_->query("SELECT * FROM audit ORDER BY seq DESC LIMIT ?;", {limit}));
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<AuditStore::Entry> AuditStore::entries(const std::string& correlationId)
{
    return decodeRows(db_->query("SELECT * FROM audit WHERE correlation_id = ? ORDER BY seq ASC;", {correlationId}));
}

bool AuditStore::verifyChain()
{
    // The hash that the next row must name as its predecessor. An empty table passes.
    std::string expected = genesisHash;
    for (const SQLiteDatabase::Row& row : db_->query("SELECT * FROM audit ORDER BY seq ASC;")) {
        const std::optional<Entry> entry = decodeRow(row);
        // Catches a break in the links: if row 2 of 3 is gone, row 3 names row 2's hash while row
        // 1's is expected.
        if (!entry || entry->prevHash != expected) return false;
        // Rebuilt from the stored columns. A REAL column returns the same double, and so the same
        // text that record() hashed.
        const std::string text = chainedText(entry->prevHash, entry->ts.time_since_epoch().count(), entry->caller,
                                             entry->tool, entry->origin, entry->outcome, entry->correlationId);
        if (Hashing::sha256Hex(text) != entry->hash) return false;
        expected = entry->hash;
    }
    return true;
}

} // namespace mirvalo
