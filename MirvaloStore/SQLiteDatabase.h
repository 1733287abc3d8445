#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "MirvaloProtocol/Error.h"

struct sqlite3;

namespace mirvalo {

// The one connection to one SQLite file that a program shares among its stores. Every call
// prepares its own statement, runs it and finalizes it while holding the connection's one
// lock, so any thread may call any operation; calls run strictly one after another. The
// wrapper never begins a transaction: each statement commits on its own.
//
// The connection runs with a write-ahead log, synchronous=NORMAL and a 3000 ms busy wait.
// Calls block; asynchronous callers run them off their strands.
class SQLiteDatabase {
public:
    // One parameter or one column value.
    class Value {
    public:
        enum class Kind { text, integer, real, null };

        Value() noexcept : storage_(std::monostate{}) {}
        Value(std::nullptr_t) noexcept : storage_(std::monostate{}) {}
        Value(std::string text) noexcept : storage_(std::move(text)) {}
        Value(std::string_view text) : storage_(std::string(text)) {}
        Value(const char* text) : storage_(std::string(text)) {}
        template <std::integral Integer>
            requires(!std::is_same_v<Integer, bool>)
        Value(Integer value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
        Value(double value) noexcept : storage_(value) {}

        Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
        bool isNull() const noexcept { return kind() == Kind::null; }

        // The text of a text value; nothing for any other kind (no number becomes text).
        const std::string* stringValue() const noexcept { return std::get_if<std::string>(&storage_); }
        // The integer of an integer value; a real truncated toward zero, or nothing when it
        // is not finite or its truncation lies outside the 64-bit range; nothing for text
        // and null.
        std::optional<std::int64_t> intValue() const noexcept;
        // The real of a real value; an integer converted to a double; nothing for text and
        // null.
        std::optional<double> doubleValue() const noexcept;

        friend bool operator==(const Value&, const Value&) = default;

    private:
        // The order of the alternatives follows `Kind`.
        std::variant<std::string, std::int64_t, double, std::monostate> storage_;
    };

    // One result row, by column name; when two columns share a name the later one wins.
    using Row = std::map<std::string, Value, std::less<>>;

    // The wrapper's failures; each carries the connection's SQLite message at the moment of
    // failure.
    class DBError : public Error {
    public:
        enum class Kind { open, prepare, step };

        DBError(Kind kind, std::string message);

        Kind kind() const noexcept { return kind_; }
        const std::string& message() const noexcept { return message_; }

    private:
        Kind kind_;
        std::string message_;
    };

    // Opens or creates the file at `path` and applies the connection settings. Throws
    // DBError (open) when the file cannot be opened.
    explicit SQLiteDatabase(const std::string& path);
    ~SQLiteDatabase();

    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Runs SQL text of one or more statements without parameters; true on success.
    bool exec(const std::string& sql);

    // Runs the first statement of `sql` with positional parameters and returns all its rows
    // in order. Throws DBError (prepare) when it does not prepare and DBError (step) when a
    // step fails: a caller never takes a partial read for the whole table.
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});

    // Runs the first statement of `sql`, which must finish in one step. Throws DBError
    // (prepare) or DBError (step); a statement that yields a row fails too.
    void execute(const std::string& sql, const std::vector<Value>& params = {});

private:
    sqlite3* handle_ = nullptr;
    std::mutex lock_;
};

} // namespace mirvalo
