#include "MirvaloStore/SQLiteDatabase.h"

#include <cmath>

#include <sqlite3.h>

namespace mirvalo {

namespace {

const char* prefixOf(SQLiteDatabase::DBError::Kind kind)
{
    switch (kind) {
    case SQLiteDatabase::DBError::Kind::open: return "sqlite open: ";
    case SQLiteDatabase::DBError::Kind::prepare: return "sqlite prepare: ";
    case SQLiteDatabase::DBError::Kind::step: return "sqlite step: ";
    }
    return "sqlite: ";
}

std::string messageOf(sqlite3* handle)
{
    const char* message = handle ? sqlite3_errmsg(handle) : nullptr;
    return message ? message : "?";
}

// Finalizes the statement when the call leaves, whichever way it leaves.
struct Statement {
    sqlite3_stmt* statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};

void prepare(sqlite3* handle, const std::string& sql, Statement& into)
{
    // The whole text, its terminating NUL included; only its first statement is prepared.
    if (sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size() + 1), &into.statement, nullptr)
        != SQLITE_OK) {
        throw SQLiteDatabase::DBError(SQLiteDatabase::DBError::Kind::prepare, messageOf(handle));
    }
}

// Binds parameters to positions 1, 2, ...; a parameter beyond the statement's last position
// is dropped and an unbound position reads as null.
void bind(sqlite3_stmt* statement, const std::vector<SQLiteDatabase::Value>& params)
{
    using Kind = SQLiteDatabase::Value::Kind;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int position = static_cast<int>(i + 1);
        const SQLiteDatabase::Value& value = params[i];
        switch (value.kind()) {
        case Kind::text: {
            // The exact length, so a text holding a NUL is stored whole.
            const std::string& text = *value.stringValue();
            sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Kind::integer: sqlite3_bind_int64(statement, position, *value.intValue()); break;
        case Kind::real: sqlite3_bind_double(statement, position, *value.doubleValue()); break;
        case Kind::null: sqlite3_bind_null(statement, position); break;
        }
    }
}

SQLiteDatabase::Row readRow(sqlite3_stmt* statement)
{
    SQLiteDatabase::Row row;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
        SQLiteDatabase::Value value;
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: value = SQLiteDatabase::Value(sqlite3_column_int64(statement, column)); break;
        case SQLITE_FLOAT: value = SQLiteDatabase::Value(sqlite3_column_double(statement, column)); break;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            const int length = sqlite3_column_bytes(statement, column);
            value = SQLiteDatabase::Value(std::string(text ? text : "", text ? static_cast<std::size_t>(length) : 0));
            break;
        }
        default: break; // blob and null both read as null
        }
        row.insert_or_assign(sqlite3_column_name(statement, column), std::move(value));
    }
    return row;
}

} // namespace

// ---- Value --------------------------------------------------------------------------------

std::optional<std::int64_t> SQLiteDatabase::Value::intValue() const noexcept
{
    if (const auto* integer = std::get_if<std::int64_t>(&storage_)) return *integer;
    if (const auto* real = std::get_if<double>(&storage_)) {
        // Both bounds are exact doubles: -2^63 is the lowest int64, 2^63 lies just above the
        // highest. NaN fails both comparisons.
        const double truncated = std::trunc(*real);
        if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
            return static_cast<std::int64_t>(truncated);
        }
    }
    return std::nullopt;
}

std::optional<double> SQLiteDatabase::Value::doubleValue() const noexcept
{
    if (const auto* real = std::get_if<double>(&storage_)) return *real;
    if (const auto* integer = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*integer);
    return std::nullopt;
}

// ---- DBError ------------------------------------------------------------------------------

SQLiteDatabase::DBError::DBError(Kind kind, std::string message)
    : Error(prefixOf(kind) + message), kind_(kind), message_(std::move(message))
{
}

// ---- SQLiteDatabase -----------------------------------------------------------------------

SQLiteDatabase::SQLiteDatabase(const std::string& path)
{
    // SQLite hands out a connection in most failure cases too; it must be closed.
    if (sqlite3_open(path.c_str(), &handle_) != SQLITE_OK) {
        DBError error(DBError::Kind::open, messageOf(handle_));
        sqlite3_close(handle_);
        handle_ = nullptr;
        throw error;
    }
    // A setting that fails leaves SQLite's default for it.
    exec("PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=NORMAL;");
    exec("PRAGMA busy_timeout=3000;");
}

SQLiteDatabase::~SQLiteDatabase()
{
    // No call leaves a statement open, so the plain close succeeds.
    sqlite3_close(handle_);
}

bool SQLiteDatabase::exec(const std::string& sql)
{
    std::lock_guard guard(lock_);
    return sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<SQLiteDatabase::Row> SQLiteDatabase::query(const std::string& sql, const std::vector<Value>& params)
{
    std::lock_guard guard(lock_);
    Statement statement;
    prepare(handle_, sql, statement);
    bind(statement.statement, params);
    std::vector<Row> rows;
    for (;;) {
        const int result = sqlite3_step(statement.statement);
        if (result == SQLITE_ROW) {
            rows.push_back(readRow(statement.statement));
        } else if (result == SQLITE_DONE) {
            return rows;
        } else {
            throw DBError(DBError::Kind::step, messageOf(handle_));
        }
    }
}

void SQLiteDatabase::execute(const std::string& sql, const std::vector<Value>& params)
{
    std::lock_guard guard(lock_);
    Statement statement;
    prepare(handle_, sql, statement);
    bind(statement.statement, params);
    if (sqlite3_step(statement.statement) != SQLITE_DONE) throw DBError(DBError::Kind::step, messageOf(handle_));
}

} // namespace mirvalo
