// Staging a 100 MB artifact of 1,000 files over loopback (download streamed to disk while hashed, names listed,
// unzip, the walk of what it made) against a bare download by HttpClient into a file plus a bare unzip, in the
// same run; the peak memory that staging adds is a counter. The artifact comes from the test control centre.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/BenchFolder.h"
#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloVendor/VendorHashing.h"
#include "mirvalo_agentd/diagnostics/Archiver.h"
#include "mirvalo_agentd/updates/ServiceInstaller.h"

extern char** environ;

namespace {

using namespace mirvalo;
namespace fs = std::filesystem;

constexpr int fileCount = 1000;
constexpr std::size_t fileSize = 100 * 1000;

long peakKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The test control centre serving the artifact's folder, for the whole run.
class ArtifactServer {
public:
    explicit ArtifactServer(const fs::path& folder)
    {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(MIRVALO_TEST_CC), nullptr};
        if (::posix_spawn(&pid_, MIRVALO_TEST_CC, &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        const JSONValue started = MirvaloJSON::decode(line);
        url_ = *started.find("url")->stringValue();
        const std::string control = *started.find("control")->stringValue();
        loop_.runToCompletion(HttpClient::send({.method = "POST",
            .url = control + "/artifacts",
            .body = MirvaloJSON::encode(JSONValue(JSONValue::Object{{"folder", JSONValue(folder.string())}}))}));
    }
    ~ArtifactServer()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string artifactURL(const std::string& name) const { return url_ + "/artifacts/" + name; }

private:
    EventLoop loop_{1};
    pid_t pid_ = -1;
    std::string url_;
};

struct Fixture {
    bench::BenchFolder folder;
    std::string url;
    std::string sha256;
    std::unique_ptr<ArtifactServer> server;
    EventLoop loop{2};
    int round = 0;

    Fixture()
    {
        // The bundle is written a file at a time and packed by the zip program, stored: nothing of it is held in
        // this process's memory.
        const fs::path bundle = folder.path() / "source" / "bench.mirvaloservice";
        fs::create_directories(bundle);
        std::string content(fileSize, '\0');
        for (int i = 0; i < fileCount; ++i) {
            for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((i * 31 + j * 7) % 251);
            std::ofstream(bundle / ("file-" + std::to_string(i) + ".bin"), std::ios::binary) << content;
        }
        const std::string command = "cd '" + (folder.path() / "source").string()
            + "' && zip -q -0 -r ../artifact.zip bench.mirvaloservice";
        if (std::system(command.c_str()) != 0) std::abort();
        fs::remove_all(folder.path() / "source");
        VendorHashing::Sha256 hash;
        std::ifstream in(folder.path() / "artifact.zip", std::ios::binary);
        std::vector<char> piece(1 << 20);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            hash.update(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())));
        }
        sha256 = hash.finishHex();
        server = std::make_unique<ArtifactServer>(folder.path());
        url = server->artifactURL("artifact.zip");
    }

    fs::path nextFolder() { return folder.path() / ("round-" + std::to_string(++round)); }
};

Fixture& fixture()
{
    static Fixture made;
    return made;
}

void BM_StageArtifact(benchmark::State& state)
{
    Fixture& f = fixture();
    const long before = peakKilobytes();
    for (auto _ : state) {
        const fs::path staging = f.nextFolder();
        const fs::path bundle = f.loop.runToCompletion(ServiceInstaller::stageArtifact(f.url, f.sha256, staging, ".mirvaloservice"));
        benchmark::DoNotOptimize(bundle);
        state.PauseTiming();
        f.loop.runToCompletion(ServiceInstaller::removeStaging(staging));
        state.ResumeTiming();
    }
    state.counters["peakGrowthMB"] = static_cast<double>(peakKilobytes() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileCount * fileSize));
}

// The same bytes with no hash, no checks and no hand-over to other threads: HttpClient into a file, then unzip.
void BM_BareDownloadAndUnzip(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const fs::path target = f.nextFolder();
        fs::create_directories(target);
        const fs::path archive = target / "artifact.zip";
        std::FILE* out = std::fopen(archive.c_str(), "wb");
        f.loop.runToCompletion(HttpClient::download({.url = f.url,
            .onReply = [](std::optional<int>, std::optional<std::uint64_t>) {},
            .onPiece = [out](std::span<const char> piece) -> Awaitable<void> {
                std::fwrite(piece.data(), 1, piece.size(), out);
                co_return;
            }}));
        std::fclose(out);
        Archiver::extract(archive, target / "extracted");
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileCount * fileSize));
}

// Both sides in one run, so that they meet the same load.
BENCHMARK(BM_StageArtifact)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_BareDownloadAndUnzip)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

} // namespace

BENCHMARK_MAIN();
