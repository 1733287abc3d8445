/*
 * Collects a diagnostics bundle in two halves: coroutines first gather everything into memory as
 * relative paths with their bytes, then one blocking job on the pool writes those files to a
 * folder and zips it. A bus request enters through the registered handler, which calls collect();
 * that moves to the object's strand, waits for its turn and runs build(). Turns are a chain of
 * one-shots held in lastDone_, so each collection must signal its own one-shot exactly when the
 * next may start.
 */
#include "mirvalo_agentd/diagnostics/DiagCollector.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloStore/CCLinkStore.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/CrashReports.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view redacted = "«redactado»";
constexpr std::string_view keychainPrefix = "keychain:";
constexpr std::string_view secretWords[] = {"token", "secret", "password", "credential", "apikey", "api_key",
    "passphrase", "passwd", "private_key", "privatekey", "api-key", "authorization"};

// Matches by substring, so a key such as "accessTokenFile" counts because its lower-cased form
// contains "token".
bool secretLooking(std::string_view keyHint)
{
    std::string lower(keyHint);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(secretWords), std::end(secretWords),
        [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// One file of the bundle, relative to its folder.
struct BundleFile {
    fs::path relative;
    std::string bytes;
    bool atomic = false; // through a temporary sibling, else one plain write
};

// An existing folder is a failure here (EEXIST), so a caller must clear the path first. When the
// mode cannot be set, the new folder is removed again before the throw.
void makeFolder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0) throw SystemError(errno, "no se pudo crear", folder);
    // Exactly 0700, whatever the process's creation mask.
    if (::chmod(folder.c_str(), 0700) != 0) {
        // Saved before rmdir, which may overwrite errno.
        const int failure = errno;
        ::rmdir(folder.c_str());
        throw SystemError(failure, "no se pudo proteger", folder);
    }
}

// A new file of the bundle folder, mode 0600, in one write; nothing already there is followed or replaced.
void writeNewFile(const fs::path& path, std::string_view bytes)
{
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw SystemError(errno, "no se pudo escribir", path);
    writeAll(file.get(), bytes, path);
}

// The blocking half of a collection: the folder, its files, the crash reports, the archive. The folder goes
// at the end, whatever happened.
fs::path writeAndZip(const fs::path& root, std::int64_t seconds, const std::vector<BundleFile>& files,
    const Archiver::Programs& programs)
{
    const fs::path run = root / "run";
    // With seconds 1700000000 the folder is "run/diag-1700000000" and the archive
    // "run/diag-1700000000.zip", side by side, so removing the folder leaves the archive alone.
    const std::string name = "diag-" + std::to_string(seconds);
    const fs::path folder = run / name;
    const fs::path archive = run / (name + ".zip");

    std::error_code error;
    fs::create_directories(run, error);
    if (error) throw SystemError(error.value(), "no se pudo crear", run);
    // The result is not checked here: if the old folder is still there, mkdir in makeFolder fails
    // and the collection stops.
    fs::remove_all(folder, error); // left by an interrupted collection
    makeFolder(folder);
    // Declared only once the folder exists, since makeFolder cleans up after its own failure. It
    // refers to the local path, which is declared earlier and so outlives it. The removal uses the
    // error_code overload so that it does not throw from a destructor while another exception may
    // be unwinding.
    struct RemovedAtEnd {
        const fs::path& folder;
        ~RemovedAtEnd()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{folder};

    // Both subfolders must exist before the loop, because opening a new file does not create its
    // parents.
    makeFolder(folder / "config");
    makeFolder(folder / "logs");
    for (const BundleFile& file : files) {
        if (file.atomic) {
            AtomicFile::replace(file.bytes, folder / file.relative, 0600);
        } else {
            writeNewFile(folder / file.relative, file.bytes);
        }
    }
    // symlink_status looks at the entry itself, so a link named "crash-reports" is skipped even
    // when it points to a folder, and so is a missing one.
    if (fs::is_directory(fs::symlink_status(run / "crash-reports")))
        CrashReports::copyKept(root, folder / "crash-reports");
    Archiver::zip(folder, archive, programs);
    return archive;
}

// Separators go only between lines: "a" and "b" give "a\nb" with no final line feed, and an empty
// list gives an empty string, so a service without lines still gets a log file.
std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace

DiagCollector::DiagCollector(const Executor& executor, Sources sources)
    : SerialObject(executor), sources_(std::move(sources))
{
}

Awaitable<fs::path> DiagCollector::collect()
{
    return serialized(doCollect());
}

// A chain of one-shots: each collection waits for the end of the one asked before it.
Awaitable<fs::path> DiagCollector::doCollect()
{
    const OneShot<> mine;
    // Taking the previous one-shot and leaving this one happens without a suspension in between,
    // so the order of arrival is the order of the chain. If A, B and C are asked in turn, B waits
    // for A's and C for B's.
    const std::optional<OneShot<>> previous = std::exchange(lastDone_, mine);
    if (previous) {
        try {
            co_await previous->waitIgnoringCancellation();
        } catch (...) {
            // Cancelled before its wait began: the next one in line still waits for the previous one.
            spawn(strand(), passTurnOn(*previous, mine));
            throw;
        }
    }
    // The destructor signals the end whether build() returns or throws, so a failed collection
    // does not block the queue. It is created after the wait because signalling earlier would
    // release the next one too soon.
    struct Ended {
        OneShot<> done;
        ~Ended() { done.setValue(); }
    } ended{mine};
    co_return co_await build();
}

// Static and with its one-shots taken by value, since it goes on after the doCollect() call that
// spawned it has thrown.
Awaitable<void> DiagCollector::passTurnOn(OneShot<> previous, OneShot<> mine)
{
    co_await previous.waitIgnoringCancellation();
    mine.setValue();
}

Awaitable<fs::path> DiagCollector::build()
{
    // One clock reading, cut to whole seconds, serves both "collectedAt" and the bundle's name, so
    // the two agree.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<BundleFile> files;

    // This single snapshot also supplies the ids for the configuration and log files, so the three
    // parts cover the same services even if the supervisor's list changes meanwhile.
    const std::vector<Supervisor::StatusReport> reports = co_await sources_.supervisor->status();
    JSONValue::Array rows;
    for (const Supervisor::StatusReport& report : reports) rows.push_back(ServiceStatusEncoding::row(report));
    JSONValue::Object status{{"platformVersion", JSONValue(MirvaloProtocolInfo::protocolVersion)},
        {"collectedAt", JSONValue(MirvaloJSON::formatDate(now))}, {"services", JSONValue(std::move(rows))}};
    if (sources_.linkReport) status["ccLink"] = co_await sources_.linkReport();
    files.push_back({"status.json", MirvaloJSON::encodeIndented(JSONValue(std::move(status)))});

    std::vector<std::string> subjects;
    for (const Supervisor::StatusReport& report : reports) subjects.push_back(report.id);
    subjects.emplace_back("platform");
    for (const std::string& id : subjects) {
        std::optional<JSONValue> effective;
        try {
            // Cancellation has its own clause ahead of the general one, so it ends the collection
            // instead of passing for an unreadable subject.
            effective = co_await sources_.configManager->effective(id);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            continue; // a subject that cannot be read has no file
        }
        files.push_back({fs::path("config") / (id + ".json"), MirvaloJSON::encodeIndented(sanitize(*effective, ""))});
    }

    for (const Supervisor::StatusReport& report : reports) {
        const std::vector<std::string> lines = co_await sources_.logBuffer->recent(report.id, logLines);
        files.push_back({fs::path("logs") / (report.id + ".log"), joinedLines(lines), true});
    }

    // Lambdas handed to the pool are named: g++ 12 mishandles a capturing lambda made inside a co_await.
    auto readOutbox = [store = sources_.store]() -> std::optional<std::vector<CCEvent>> {
        try {
            // An empty outbox and an unreadable one differ: no events still gives a file holding
            // an empty array, while nullopt gives no file.
            return store->pendingEvents(pendingEvents);
        } catch (const std::exception&) {
            return std::nullopt; // no events file
        }
    };
    const std::optional<std::vector<CCEvent>> pending = co_await runBlocking(readOutbox);
    if (pending) {
        JSONValue::Array events;
        for (const CCEvent& event : *pending) events.push_back(MirvaloJSON::fromTree(event.toJSON()));
        files.push_back({"events-pending.json", MirvaloJSON::encodeIndented(JSONValue(std::move(events)))});
    }

    // The job owns copies of the root and programs and takes over the gathered files, so the pool
    // thread does not reach into this object. `files` must not be used after this point.
    auto write = [root = sources_.root, seconds = static_cast<std::int64_t>(now.time_since_epoch().count()),
                     files = std::move(files), programs = sources_.programs] {
        return writeAndZip(root, seconds, files, programs);
    };
    co_return co_await runBlocking(std::move(write));
}

// Rebuilds the value recursively and leaves the input untouched. For the member "tokens": ["abc",
// "keychain:x", 5], the elements inherit the hint "tokens", giving ["«redactado»", "keychain:x",
// 5].
JSONValue DiagCollector::sanitize(const JSONValue& value, std::string_view keyHint)
{
    if (const std::string* text = value.stringValue()) {
        if (secretLooking(keyHint) && !text->starts_with(keychainPrefix)) return JSONValue(redacted);
        return value;
    }
    if (const JSONValue::Array* elements = value.arrayValue()) {
        JSONValue::Array out;
        out.reserve(elements->size());
        for (const JSONValue& element : *elements) out.push_back(sanitize(element, keyHint));
        return JSONValue(std::move(out));
    }
    if (const JSONValue::Object* members = value.objectValue()) {
        JSONValue::Object out;
        for (const auto& [key, member] : *members) out.insert({key, sanitize(member, key)});
        return JSONValue(std::move(out));
    }
    return value;
}

void DiagCollector::registerMethod(BusServer& bus, std::weak_ptr<DiagCollector> collector)
{
    // The handler holds the collector weakly, so registration does not keep it alive.
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::diagCollect),
        [collector](const BusServer::CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
            std::exception_ptr failure;
            try {
                // The strong reference stays in the coroutine's frame across the wait, keeping the
                // collector alive until its collection ends.
                auto strong = collector.lock();
                if (!strong) throw JSONRPCError(RPCErrorCode::serviceUnavailable, "el agente se está parando");
                const fs::path archive = co_await strong->collect();
                co_return JSONValue(JSONValue::Object{{"path", JSONValue(archive.string())}});
            } catch (const CancelledError&) {
                throw;
            } catch (const JSONRPCError&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            throw JSONRPCError(RPCErrorCode::internalError, "diag falló: " + failureText(failure));
        });
}

} // namespace mirvalo
