// The daemon's answer to "daemon.info" over the wire's bytes, beside one bare append to the
// audit chain, each on its own database file with a write-ahead log and synchronous=NORMAL.
// Every request the daemon decodes appends one row, so the append is the floor; the rest is
// decoding, the checks, the operation, encoding and the hop of the append to the pool for
// blocking calls and back.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/BenchFolder.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalod/DaemonCore.h"

using namespace mirvalo;

namespace {

std::shared_ptr<AuditStore> auditIn(const bench::BenchFolder& folder)
{
    return std::make_shared<AuditStore>(std::make_shared<SQLiteDatabase>((folder.path() / "audit.db").string()));
}

void bareRecord(benchmark::State& state)
{
    bench::BenchFolder folder;
    const std::shared_ptr<AuditStore> audit = auditIn(folder);
    for (auto _ : state) {
        benchmark::DoNotOptimize(audit->record("unverified:gate SO sin provisionar (sin vendor/teams.json)",
                                               "daemon.info", "xpc", "ok", 0.042, "C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
    }
    state.SetItemsProcessed(state.iterations());
}

// One request at a time, its task run on this thread's own loop, as a request task of the
// serving layer runs on its loop.
void infoRequest(benchmark::State& state)
{
    bench::BenchFolder folder;
    const DaemonCore core(std::nullopt, auditIn(folder), std::make_shared<GrantsStore>(folder.path() / "grants.json"));
    const std::string request = R"({"op":"daemon.info","args":{},"correlationId":"C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6"})";
    const auto peer = DaemonPeerVerdict::unverified("gate SO sin provisionar (sin vendor/teams.json)");
    boost::asio::io_context loop;
    std::string reply;
    for (auto _ : state) {
        boost::asio::co_spawn(loop, core.handleEncoded(request, peer),
                              [&reply](std::exception_ptr, std::string bytes) { reply = std::move(bytes); });
        loop.run();
        loop.restart();
        if (reply.empty()) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(bareRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(infoRequest)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
