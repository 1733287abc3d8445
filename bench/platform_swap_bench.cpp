// The daemon's platform swap of a 100 MB, 1,000-file sealed artifact, beside the work it
// cannot avoid: a plain recursive copy of the staged root and the seal's verification of that
// copy. The swap adds the link-refusing walk, the mode masks, the owner change (as root) and the
// exchange; its answer is timed, and the removal of the bundle the slot held before runs in the
// background and meets the next round. So that both sides bear that removal, the baseline is
// also timed removing its copy of two rounds before.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "bench/BenchFolder.h"
#include "mirvalod/PlatformApplyUpdateOp.h"
#include "mirvalod/PlatformOperationLock.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 1000;
constexpr std::size_t fileSize = 100 * 1000;

void write(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A sealed platform artifact, an installed bundle and the daemon's root with its allowlist.
struct Artifact {
    Artifact()
    {
        std::string bytes(fileSize, '\0');
        for (int i = 0; i < fileCount; ++i) {
            for (std::size_t j = 0; j < bytes.size(); j += 64) bytes[j] = static_cast<char>(i + j);
            write(staging / "Mirvalo.app/Contents/Resources" / std::to_string(i / 100) / std::to_string(i), bytes);
        }
        write(installed / "Contents/MacOS/program", "old");
        write(root / "vendor/allowlist.json", MirvaloJSON::encode(VendorAllowlist{1, {key.vendorKey()}}.toJSON()));
        allowlist = VendorAllowlist{1, {key.vendorKey()}};
        BundleSeal::seal(staging, "net.kelvandor.mirvalo", HashManifest::ArtifactType::platform, "2.0.0", 2,
                         *MirvaloJSON::parseDate("2031-01-01T00:00:00Z"), key);
    }

    bench::BenchFolder folder;
    fs::path staging = folder.path() / "staging";
    fs::path installed = folder.path() / "opt/Mirvalo.app";
    fs::path root = folder.path() / "root";
    Ed25519KeyPair key{"k1"};
    VendorAllowlist allowlist;
};

Artifact& artifact()
{
    static Artifact made;
    return made;
}

// Each copy is kept until the next one is made, as the swap keeps what it installed: both
// sides leave their bytes for the disk to take. With `discard` the older copy is removed
// within the timing, as the swap removes the older bundle of its slot.
void copying(benchmark::State& state, bool discard)
{
    Artifact& a = artifact();
    const VendorVerification verification(std::make_shared<Ed25519Algorithm>());
    int round = 0;
    for (auto _ : state) {
        const fs::path copy = a.folder.path() / ("copy-" + std::to_string(round++ % 2));
        fs::copy(a.staging, copy, fs::copy_options::recursive);
        benchmark::DoNotOptimize(BundleSeal::verify(copy, verification, a.allowlist, std::nullopt, false));
        if (!discard) state.PauseTiming();
        fs::remove_all(a.folder.path() / ("copy-" + std::to_string(round % 2)));
        if (!discard) state.ResumeTiming();
    }
    for (const char* left : {"copy-0", "copy-1"}) fs::remove_all(a.folder.path() / left);
}

void copyAndVerify(benchmark::State& state)
{
    copying(state, false);
}

void copyVerifyAndDiscard(benchmark::State& state)
{
    copying(state, true);
}

// With `emptySlot` the bundle the slot held is removed before each swap, untimed.
void swapping(benchmark::State& state, bool emptySlot)
{
    Artifact& a = artifact();
    boost::asio::io_context loop;
    const auto lock = std::make_shared<const PlatformOperationLock>(loop.get_executor());
    const PlatformApplyUpdateOp op(a.root, a.installed, lock, ::geteuid() == 0);
    JSONValue::Object args;
    args.emplace("action", "swap");
    args.emplace("installedApp", a.installed.string());
    args.emplace("previousPath", (a.folder.path() / "unused").string());
    args.emplace("stagedRoot", a.staging.string());
    args.emplace("appName", "Mirvalo.app");
    for (auto _ : state) {
        if (emptySlot) {
            state.PauseTiming();
            fs::remove_all(a.folder.path() / "opt/.mirvalod-Mirvalo.app/previous");
            state.ResumeTiming();
        }
        bool swapped = false;
        boost::asio::co_spawn(loop, op.execute(args, {{}, DaemonPeerVerdict::unverified("bench")}),
                              [&swapped](std::exception_ptr failure, JSONValue) { swapped = !failure; });
        loop.run();
        loop.restart();
        if (!swapped) std::abort();
    }
}

void swap(benchmark::State& state)
{
    swapping(state, false);
}

void swapIntoAnEmptySlot(benchmark::State& state)
{
    swapping(state, true);
}

} // namespace

// Twice each, interleaved, so that both sides meet the same load.
BENCHMARK(copyAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(copyVerifyAndDiscard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(swap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(swapIntoAnEmptySlot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(copyAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(copyVerifyAndDiscard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(swap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(swapIntoAnEmptySlot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
