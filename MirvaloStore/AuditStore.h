#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloRuntime/Logger.h"
#include "MirvaloStore/SQLiteDatabase.h"

namespace mirvalo {

// Points in time as the audit table keeps them: seconds, with fraction, since the reference
// date 2001-01-01 00:00:00 UTC.
struct ReferenceDateClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<ReferenceDateClock>;
    static constexpr bool is_steady = false;

    // 2001-01-01 00:00:00 UTC.
    static constexpr std::chrono::sys_seconds referenceDate{std::chrono::seconds(978307200)};

    static time_point fromSys(std::chrono::system_clock::time_point time);
    static std::chrono::system_clock::time_point toSys(time_point time);
};
using ReferenceDate = ReferenceDateClock::time_point;

// An append-only audit trail in the table `audit`. Every row names the hash of the row
// before it (sixty-four zeros for the first), and its own hash covers that link and the
// row's content, so a row removed, altered or reordered later breaks the chain.
//
// Calls block on the database; `record` appends as one step that no other `record` of the
// same store interleaves with.
class AuditStore {
public:
    // One row as read back.
    struct Entry {
        std::int64_t seq = 0;
        ReferenceDate ts;
        std::string caller;
        std::string tool;
        std::string origin;
        std::string outcome;
        double durationMs = 0;
        std::string correlationId;
        std::string prevHash;
        std::string hash;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The `prev_hash` of the first row.
    static const std::string genesisHash;

    // Creates the table when missing and loads the newest row's hash. Throws the database's
    // DBError when that hash cannot be read (a missing table, a busy or damaged file): the
    // store never restarts the chain over rows it could not read. A newest row whose hash is
    // not text does restart it from the genesis hash, and `verifyChain` shows the break.
    // `now` defaults to the system clock. With a logger, an append that cannot be stored is logged at error level.
    explicit AuditStore(std::shared_ptr<SQLiteDatabase> db, Clock now = {},
                        std::optional<Logger> logger = std::nullopt);

    // Appends one row and returns its hash. Never fails: a row that cannot be stored is
    // logged, and the chain still advances past it, so `verifyChain` shows the gap.
    std::string record(const std::string& caller, const std::string& tool, const std::string& origin,
                       const std::string& outcome, double durationMs, const std::string& correlationId);

    // The newest `limit` rows, oldest first; a negative limit gives every row. Rows that do
    // not decode are left out.
    std::vector<Entry> recent(std::int64_t limit);

    // Every row of one correlation id, in chain order.
    std::vector<Entry> entries(const std::string& correlationId);

    // Whether the whole table is one unbroken chain from the genesis hash. A row that does
    // not decode breaks it.
    bool verifyChain();

private:
    std::shared_ptr<SQLiteDatabase> db_;
    Clock now_;
    std::optional<Logger> logger_;
    std::mutex recordLock_;
    std::string lastHash_;
};

} // namespace mirvalo
