// Sealing and verifying a bundle of 100 MB in 1,000 files, beside the plain SHA-256 speed of
// the same bytes already in memory: the seal's goal is to come close to the latter.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/VendorHashing.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 1000;
constexpr std::size_t fileSize = 100 * 1000; // 1,000 files of 100 kB: 100 MB
constexpr std::int64_t bundleBytes = std::int64_t{fileCount} * fileSize;

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The bundle, made once in a temporary folder and removed at exit: 10 folders of 100 files.
class BenchBundle {
public:
    BenchBundle()
    {
        std::string pattern = (fs::temp_directory_path() / "mirvalo-seal-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        bundle_ = root_ / "bench.mirvaloservice";
        const std::string contents = randomBytes(fileSize, 1);
        for (int i = 0; i < fileCount; ++i) {
            const fs::path path = bundle_ / ("part" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            std::string unique = contents;
            unique.replace(0, 8, std::to_string(10000000 + i)); // every file differs
            std::ofstream(path, std::ios::binary).write(unique.data(), static_cast<std::streamsize>(unique.size()));
        }
    }
    ~BenchBundle()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& path() const { return bundle_; }

private:
    fs::path root_;
    fs::path bundle_;
};

BenchBundle& benchBundle()
{
    static BenchBundle bundle;
    return bundle;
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

void sealBundle(benchmark::State& state)
{
    const fs::path& bundle = benchBundle().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(BundleSeal::seal(bundle, "bench", HashManifest::ArtifactType::service, "1.0.0", 1,
                                                  farFuture(), vendorKey()));
    }
    state.SetBytesProcessed(state.iterations() * bundleBytes);
}

void verifyBundle(benchmark::State& state)
{
    const fs::path& bundle = benchBundle().path();
    BundleSeal::seal(bundle, "bench", HashManifest::ArtifactType::service, "1.0.0", 1, farFuture(), vendorKey());
    const VendorVerification verification(std::make_shared<Ed25519Algorithm>());
    const VendorAllowlist allowlist{1, {vendorKey().vendorKey()}};
    for (auto _ : state) benchmark::DoNotOptimize(BundleSeal::verify(bundle, verification, allowlist, std::nullopt, false));
    state.SetBytesProcessed(state.iterations() * bundleBytes);
}

void contentWalk(benchmark::State& state)
{
    const fs::path& bundle = benchBundle().path();
    for (auto _ : state) benchmark::DoNotOptimize(BundleSeal::contentEntries(bundle));
    state.SetItemsProcessed(state.iterations() * fileCount);
}

// The same 100 MB hashed from memory, 100 kB at a time: the machine's SHA-256 speed.
void sha256InMemory(benchmark::State& state)
{
    std::vector<std::string> files;
    for (int i = 0; i < fileCount; ++i) files.push_back(randomBytes(fileSize, static_cast<unsigned>(i)));
    for (auto _ : state) {
        for (const std::string& file : files) benchmark::DoNotOptimize(VendorHashing::sha256Hex(file));
    }
    state.SetBytesProcessed(state.iterations() * bundleBytes);
}

} // namespace

BENCHMARK(sha256InMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(sealBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(verifyBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(contentWalk)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
