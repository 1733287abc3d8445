// Sealing and verifying a bundle of 100 MB, as 1,000 files of 100 kB and as 4 files of 25 MB,
// beside the anchor: one core's SHA-256 of the same bytes already in memory. The goal is a
// verify at 0.9 times the anchor or better; "vs_one_core" gives the ratio of each run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchFolder.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/VendorHashing.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

struct Shape {
    int fileCount;
    std::size_t fileSize;
    std::int64_t bytes() const { return std::int64_t{fileCount} * static_cast<std::int64_t>(fileSize); }
};

// The benchmarks' argument picks the shape.
const Shape shapes[] = {
    {1000, 100 * 1000},     // many small files
    {4, 25 * 1000 * 1000},  // a few large ones
};

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// A bundle made once in a temporary folder and removed at exit, with its files in memory too:
// folders of at most 100 files.
class BenchBundle {
public:
    explicit BenchBundle(const Shape& shape) : shape_(shape), bundle_(root_.path() / "bench.mirvaloservice")
    {
        const std::string contents = randomBytes(shape.fileSize, 1);
        for (int i = 0; i < shape.fileCount; ++i) {
            const fs::path path = bundle_ / ("part" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            std::string unique = contents;
            unique.replace(0, 8, std::to_string(10000000 + i)); // every file differs
            std::ofstream(path, std::ios::binary).write(unique.data(), static_cast<std::streamsize>(unique.size()));
            inMemory_.push_back(std::move(unique));
        }
    }
    const fs::path& path() const { return bundle_; }
    const std::vector<std::string>& inMemory() const { return inMemory_; }
    std::int64_t bytes() const { return shape_.bytes(); }

    // The anchor in bytes per second: the best of a few rounds of hashing the files from memory.
    double anchor()
    {
        if (anchor_ == 0) {
            for (int round = 0; round < 5; ++round) {
                const auto start = std::chrono::steady_clock::now();
                for (const std::string& file : inMemory_) benchmark::DoNotOptimize(VendorHashing::sha256Hex(file));
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                anchor_ = std::max(anchor_, static_cast<double>(bytes()) / took.count());
            }
        }
        return anchor_;
    }

private:
    Shape shape_;
    bench::BenchFolder root_;
    fs::path bundle_;
    std::vector<std::string> inMemory_;
    double anchor_ = 0;
};

BenchBundle& benchBundle(const benchmark::State& state)
{
    static std::map<std::int64_t, std::unique_ptr<BenchBundle>> bundles;
    auto& bundle = bundles[state.range(0)];
    if (!bundle) bundle = std::make_unique<BenchBundle>(shapes[state.range(0)]);
    return *bundle;
}

const Ed25519KeyPair& vendorKey()
{
    static const Ed25519KeyPair key(std::vector<std::uint8_t>(32, 0x42), "bench");
    return key;
}

Date farFuture()
{
    return *MirvaloJSON::parseDate("2099-01-01T00:00:00Z");
}

HashManifest sealOnce(const fs::path& bundle)
{
    return BundleSeal::seal(bundle, "bench", HashManifest::ArtifactType::service, "1.0.0", 1, farFuture(), vendorKey());
}

using Clock = std::chrono::steady_clock;

// The CPU time of every thread of the process, the pool's included.
double processSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Where the runs start: the wall clock and the CPU time of the process.
struct Start {
    Clock::time_point wall = Clock::now();
    double cpu = processSeconds();
};

// The throughput; "vs_one_core", the wall-clock throughput since `start` against the anchor;
// "cpu_vs_one_core", the CPU time of all threads against the anchor's time for the same bytes,
// which tells what the runs would reach with that many free cores, whatever else the machine
// was doing meanwhile.
void reportThroughput(benchmark::State& state, BenchBundle& bundle, const Start& start)
{
    const std::chrono::duration<double> took = Clock::now() - start.wall;
    const double cpu = processSeconds() - start.cpu;
    const double bytes = static_cast<double>(state.iterations() * bundle.bytes());
    state.SetBytesProcessed(state.iterations() * bundle.bytes());
    state.counters["vs_one_core"] = bytes / took.count() / bundle.anchor();
    state.counters["cpu_vs_one_core"] = cpu / (bytes / bundle.anchor());
}

// The anchor as its own row: one core hashing the bundle's bytes from memory.
void sha256InMemory(benchmark::State& state)
{
    BenchBundle& bundle = benchBundle(state);
    bundle.anchor();
    const Start start;
    for (auto _ : state) {
        for (const std::string& file : bundle.inMemory()) benchmark::DoNotOptimize(VendorHashing::sha256Hex(file));
    }
    reportThroughput(state, bundle, start);
}

void sealBundle(benchmark::State& state)
{
    BenchBundle& bundle = benchBundle(state);
    bundle.anchor();
    const Start start;
    for (auto _ : state) benchmark::DoNotOptimize(sealOnce(bundle.path()));
    reportThroughput(state, bundle, start);
}

void verifyBundle(benchmark::State& state)
{
    BenchBundle& bundle = benchBundle(state);
    sealOnce(bundle.path());
    const VendorVerification verification(std::make_shared<Ed25519Algorithm>());
    const VendorAllowlist allowlist{1, {vendorKey().vendorKey()}};
    bundle.anchor();
    const Start start;
    for (auto _ : state)
        benchmark::DoNotOptimize(BundleSeal::verify(bundle.path(), verification, allowlist, std::nullopt, false));
    reportThroughput(state, bundle, start);
}

void contentWalk(benchmark::State& state)
{
    BenchBundle& bundle = benchBundle(state);
    for (auto _ : state) benchmark::DoNotOptimize(BundleSeal::contentEntries(bundle.path()));
    state.SetItemsProcessed(state.iterations() * shapes[state.range(0)].fileCount);
}

} // namespace

// Argument 0: 1,000 files of 100 kB; argument 1: 4 files of 25 MB.
BENCHMARK(sha256InMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sealBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(verifyBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(contentWalk)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
