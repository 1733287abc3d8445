// Appending to the audit chain beside plain inserts of the same row, each on its own file
// with a write-ahead log and synchronous=NORMAL. The chain costs one clock reading, one
// SHA-256 and the wrapper's per-call prepare over a bare insert.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/BenchFolder.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"

using namespace mirvalo;

namespace {

const char* const insertRow =
    "INSERT INTO audit (ts, caller, tool, origin, outcome, duration_ms, correlation_id, prev_hash, hash)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
const std::string someHash(64, 'a');

// A fresh database file with an empty audit table, in a folder of its own removed afterwards.
class BenchFile {
public:
    BenchFile() { AuditStore createsTheTable(std::make_shared<SQLiteDatabase>(path())); }
    std::string path() const { return (folder_.path() / "audit.sqlite").string(); }

private:
    bench::BenchFolder folder_;
};

void auditRecord(benchmark::State& state)
{
    BenchFile file;
    auto db = std::make_shared<SQLiteDatabase>(file.path());
    AuditStore store(db);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            store.record("org.demo.ui", "org.demo.clock/now", "bus", "ok", 1.25, "c0a8-0001-7f3e"));
    }
    state.SetItemsProcessed(state.iterations());
}

// The same row through the wrapper, without the chain.
void wrapperInsert(benchmark::State& state)
{
    BenchFile file;
    SQLiteDatabase db(file.path());
    for (auto _ : state) {
        db.execute(insertRow, {800000000.25, "org.demo.ui", "org.demo.clock/now", "bus", "ok", 1.25, "c0a8-0001-7f3e",
                               someHash, someHash});
    }
    state.SetItemsProcessed(state.iterations());
}

// The same row through SQLite's C interface, with the connection settings of the wrapper;
// `reuse` keeps one prepared statement instead of preparing one per row.
void bareInsert(benchmark::State& state)
{
    const bool reuse = state.range(0) != 0;
    BenchFile file;
    sqlite3* handle = nullptr;
    if (sqlite3_open(file.path().c_str(), &handle) != SQLITE_OK) std::abort();
    sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=3000;", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    for (auto _ : state) {
        if (!statement) sqlite3_prepare_v2(handle, insertRow, -1, &statement, nullptr);
        sqlite3_bind_double(statement, 1, 800000000.25);
        sqlite3_bind_text(statement, 2, "org.demo.ui", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, "org.demo.clock/now", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 4, "bus", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 5, "ok", -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(statement, 6, 1.25);
        sqlite3_bind_text(statement, 7, "c0a8-0001-7f3e", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 8, someHash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 9, someHash.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        if (reuse) {
            sqlite3_reset(statement);
        } else {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(auditRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(wrapperInsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(bareInsert)->ArgName("reuse")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
