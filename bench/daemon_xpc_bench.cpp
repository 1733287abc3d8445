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
#include <map>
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

// Runs `once` per iteration and reports the median of the iterations in microseconds.
template <class Once>
void measure(benchmark::State& state, Once once)
{
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        once();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters["median_us"] = times[times.size() / 2];
}

void bareRoundTrip(benchmark::State& state, fs::path folder)
{
    XPCConnection connection(bareSocket(folder));
    XPCDictionary message;
    message.setData(DaemonWire::requestKey, infoRequest);
    measure(state, [&] { benchmark::DoNotOptimize(connection.sendMessageWithReplySync(message)); });
}

void auditRecord(benchmark::State& state, fs::path folder)
{
    AuditStore audit(std::make_shared<SQLiteDatabase>((folder / "client-audit.db").string()));
    measure(state, [&] {
        benchmark::DoNotOptimize(audit.record("unverified:gate SO sin provisionar (sin vendor/teams.json)",
                                              "daemon.info", "xpc", "ok", 0.042, "C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
    });
}

void programHash(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(fs::file_size("/proc/self/exe"));
    std::string bytes(size, '\0');
    measure(state, [&] {
        std::ifstream file("/proc/self/exe", std::ios::binary);
        file.read(bytes.data(), static_cast<std::streamsize>(size));
        benchmark::DoNotOptimize(VendorHashing::sha256Hex(bytes));
    });
    state.counters["bytes"] = static_cast<double>(size);
}

void infoRoundTrip(benchmark::State& state, fs::path socket)
{
    DaemonXPCClient client(socket);
    const DaemonRequest request("daemon.info", {}, "C4D2A1F0-1B2C-4D3E-8F90-A1B2C3D4E5F6");
    measure(state, [&] {
        if (!client.request(request).ok) std::abort();
    });
}

// Keeps the medians for the ratios, and prints as the console does.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto found = run.counters.find("median_us");
            if (found != run.counters.end()) medians[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

void printRatio(const char* what, double request, double floor)
{
    std::printf("%-14s daemon.info %8.1f µs   floor %8.1f µs   ratio %.2f (at most 1.5)\n", what, request, floor,
                request / floor);
}

int runClient(const fs::path& folder, int argc, char** argv)
{
    benchmark::RegisterBenchmark("bareRoundTrip", bareRoundTrip, folder)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("auditRecord", auditRecord, folder)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("infoUnprovisioned", infoRoundTrip, openSocket(folder))->Unit(benchmark::kMicrosecond);
    const bool provisioned = fs::exists(signedSocket(folder));
    if (provisioned) {
        benchmark::RegisterBenchmark("programHash", programHash)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("infoProvisioned", infoRoundTrip, signedSocket(folder))
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& m = reporter.medians;
    if (!m.count("bareRoundTrip") || !m.count("auditRecord")) return 0; // a filter left them out
    const double floor = m["bareRoundTrip"] + m["auditRecord"];
    if (m.count("infoUnprovisioned")) printRatio("unprovisioned", m["infoUnprovisioned"], floor);
    if (m.count("infoProvisioned") && m.count("programHash"))
        printRatio("provisioned", m["infoProvisioned"], floor + m["programHash"]);
    if (!provisioned) std::printf("provisioned: skipped (the trust file must belong to root)\n");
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
