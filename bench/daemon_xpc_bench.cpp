// The daemon's door as a caller meets it: the median round trip of "daemon.info" from another
// process, through the real server, core and gate, against what it cannot avoid, all measured
// in the same run by the same client process:
//   unprovisioned: a bare round trip through the XPC stand-in (a listener that answers at
//                  once) plus one append to the audit chain;
//   provisioned:   that plus one SHA-256 pass over the signed client's program (the gate reads
//                  and hashes the sender's program for every message).
// The program serves in this process and runs the client as a copy of itself, signed for the
// team "TEAMA" under an anchor of a trust file of its own; the trust file must belong to root,
// so the provisioned case runs only as root.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/CodeSignature.h"
#include "MirvaloPlatform/XPCConnection.h"
#include "MirvaloPlatform/XPCListener.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "MirvaloVendor/VendorHashing.h"
#include "MirvaloXPC/DaemonWire.h"
#include "MirvaloXPC/DaemonXPCClient.h"
#include "bench/BenchFolder.h"
#include "mirvalod/DaemonXPCServer.h"

extern char** environ;

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

const std::string infoRequest = R"({"op":"daemon.info","args":{},"correlationId":"C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6"})";

// Where the client finds the servers.
fs::path bareSocket(const fs::path& folder) { return folder / "bare.sock"; }
fs::path openSocket(const fs::path& folder) { return folder / "open.sock"; }
fs::path signedSocket(const fs::path& folder) { return folder / "signed.sock"; }

// ---- The client's cases --------------------------------------------------------------------

// The median of the samples, in microseconds.
double median(std::vector<double> samples)
{
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// The parts of one measurement, timed one after the other in every iteration, so that a
// change of the machine's load meets them all alike.
class Parts {
public:
    template <class Once>
    void time(std::size_t part, Once once)
    {
        if (samples_.size() <= part) samples_.resize(part + 1);
        const auto start = std::chrono::steady_clock::now();
        once();
        samples_[part].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    double median(std::size_t part) const { return ::median(samples_[part]); }

private:
    std::vector<std::vector<double>> samples_;
};

// What the request cannot avoid, and the request itself.
class Caller {
public:
    explicit Caller(const fs::path& folder)
        : bare_(bareSocket(folder)), audit_(std::make_shared<SQLiteDatabase>((folder / "client-audit.db").string()))
    {
        message_.setData(DaemonWire::requestKey, infoRequest);
    }

    void bareRoundTrip() { benchmark::DoNotOptimize(bare_.sendMessageWithReplySync(message_)); }
    void auditRecord()
    {
        benchmark::DoNotOptimize(audit_.record("unverified:gate SO sin provisionar (sin vendor/teams.json)",
                                               "daemon.info", "xpc", "ok", 0.042, "C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
    }
    // One SHA-256 pass over this program's file, read whole.
    void programHash()
    {
        std::ifstream file("/proc/self/exe", std::ios::binary);
        file.read(program_.data(), static_cast<std::streamsize>(program_.size()));
        benchmark::DoNotOptimize(VendorHashing::sha256Hex(program_));
    }
    static void info(DaemonXPCClient& client)
    {
        if (!client.request(DaemonRequest("daemon.info", {}, "C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6")).ok) std::abort();
    }

    std::size_t programSize() const { return program_.size(); }

private:
    XPCConnection bare_;
    AuditStore audit_;
    XPCDictionary message_;
    std::string program_ = std::string(static_cast<std::size_t>(fs::file_size("/proc/self/exe")), '\0');
};

enum Part : std::size_t { bare, record, hash, request };

// Provisioned, the floor holds the hash of the client's program as well.
void roundTrip(benchmark::State& state, fs::path folder, bool provisioned)
{
    Caller caller(folder);
    DaemonXPCClient daemon(provisioned ? signedSocket(folder) : openSocket(folder));
    Parts parts;
    for (auto _ : state) {
        parts.time(bare, [&] { caller.bareRoundTrip(); });
        parts.time(record, [&] { caller.auditRecord(); });
        if (provisioned) parts.time(hash, [&] { caller.programHash(); });
        parts.time(request, [&] { Caller::info(daemon); });
    }
    double floor = parts.median(bare) + parts.median(record);
    state.counters["bare_us"] = parts.median(bare);
    state.counters["record_us"] = parts.median(record);
    if (provisioned) {
        floor += parts.median(hash);
        state.counters["hash_us"] = parts.median(hash);
        state.counters["program_MiB"] = static_cast<double>(caller.programSize()) / (1 << 20);
    }
    state.counters["floor_us"] = floor;
    state.counters["info_us"] = parts.median(request);
    state.counters["ratio"] = parts.median(request) / floor;
}

int runClient(const fs::path& folder, int argc, char** argv)
{
    benchmark::RegisterBenchmark("unprovisioned", roundTrip, folder, false)->Unit(benchmark::kMicrosecond);
    if (fs::exists(signedSocket(folder)))
        benchmark::RegisterBenchmark("provisioned", roundTrip, folder, true)->Unit(benchmark::kMicrosecond);
    else
        std::printf("provisioned: skipped (the trust file must belong to root)\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// ---- The serving side ----------------------------------------------------------------------

// A copy of this program signed for "TEAMA" under a new anchor, listed in "trust/anchors.json".
fs::path signedClient(const fs::path& folder)
{
    const Ed25519PrivateKey anchor = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey team = Ed25519PrivateKey::generate();
    fs::create_directory(folder / "trust");
    fs::permissions(folder / "trust", fs::perms(0755));
    std::ofstream(folder / "trust" / "anchors.json") << R"({"anchors": [")" << Base64::encode(anchor.publicKey())
                                                      << "\"]}";
    const auto signer = [](const Ed25519PrivateKey& key) {
        return CodeSigner([key](std::span<const std::uint8_t> message) { return key.sign(message); });
    };
    const fs::path client = folder / "client";
    fs::copy_file("/proc/self/exe", client);
    signFile(client, team.publicKey(), signer(team),
             TeamCertificate::issue("TEAMA", team.publicKey(), anchor.publicKey(), signer(anchor)));
    return client;
}

std::unique_ptr<DaemonXPCServer> daemon(const fs::path& folder, const std::string& name,
                                        std::optional<std::vector<std::string>> teamIds)
{
    auto audit = std::make_shared<AuditStore>(std::make_shared<SQLiteDatabase>((folder / (name + ".db")).string()));
    auto core = std::make_shared<const DaemonCore>(std::nullopt, audit,
                                                   std::make_shared<GrantsStore>(folder / (name + "-grants.json")));
    const CodeSigning signing(folder / "trust" / "anchors.json", std::make_shared<Ed25519Algorithm>());
    auto server = std::make_unique<DaemonXPCServer>((folder / (name + ".sock")).string(), std::move(core),
                                                    std::make_shared<DaemonPeerGate>(std::move(teamIds), signing));
    server->start();
    return server;
}

int serveAndMeasure(int argc, char** argv)
{
    const bench::BenchFolder folder;
    const bool provisioned = ::geteuid() == 0;
    const fs::path client = provisioned ? signedClient(folder.path()) : fs::read_symlink("/proc/self/exe");

    // The bare stand-in answers every request at once with bytes of a daemon.info answer's size.
    const std::string answer(220, 'x');
    XPCListener bare(bareSocket(folder.path()), [&answer](const auto&) {
        return XPCPeerConnection::MessageHandler([&answer](XPCMessage message) {
            XPCReply reply = *message.createReply();
            reply.dictionary.setData(DaemonWire::responseKey, answer);
            message.remoteConnection()->send(reply);
        });
    });
    bare.start();
    const auto open = daemon(folder.path(), "open", std::nullopt);
    const auto closed = provisioned ? daemon(folder.path(), "signed", std::vector<std::string>{"TEAMA"}) : nullptr;

    std::vector<std::string> arguments{client.string(), "--client", folder.path().string()};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, client.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return 1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--client") {
        const fs::path folder = argv[2];
        argv[2] = argv[0]; // what follows are the benchmark's own options
        return runClient(folder, argc - 2, argv + 2);
    }
    return serveAndMeasure(argc, argv);
}
