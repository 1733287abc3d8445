// The safeguards around a service update: the snapshot of configuration and state, the migration hook and the
// grace window.

#include "mirvalo_agentd/updates/ServiceUpdater.h"

#include <csignal>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeCopy.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/supervision/SupervisorTimings.h"

namespace mirvalo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto hookPollInterval = 20ms;
constexpr auto hookTermGrace = 2s;
constexpr auto gracePollInterval = 100ms;
constexpr auto defaultGraceWindow = 5000ms;

// Whole names are compared, so another service whose id merely starts the same is left alone: for
// id "cam", "cam.local.json" and "cam.local.json.bak" match, "camera.local.json" does not.
bool isConfigFileOf(const std::string& name, const std::string& id)
{
    for (const char* kind : {".local.json", ".remote.json", ".meta.json"}) {
        const std::string file = id + kind;
        if (name == file || name == file + ".bak") return true;
    }
    return false;
}

// Ends the hook's group and reaps the hook, whatever happened to the task that ran it.
struct HookReaper {
    // Both references name objects in the hook coroutine's frame. The reaper is declared after
    // them and so is destroyed before them, which its destructor relies on.
    const ProcessHandle& hook;
    const std::optional<fs::path>& pidRecord;
    bool reaped = false;

    std::optional<int> reap()
    {
        hook.signalGroup(SIGKILL); // the hook has ended: only members it left behind remain
        hook.waitForEnd(std::chrono::milliseconds(hookTermGrace));
        reaped = true;
        std::optional<int> status = hook.reap();
        // The record goes after the reap, so an agent that dies in between still leaves the next
        // start a trace of the hook.
        if (pidRecord) {
            std::error_code ignored;
            fs::remove(*pidRecord, ignored);
        }
        return status;
    }

    ~HookReaper()
    {
        // Still unreaped here when the coroutine is left early, for example by a cancelled sleep
        // or a failed write of the pid record. The hook may be running then, so it is killed, not
        // waited out.
        if (!reaped) {
            hook.signalGroup(SIGKILL);
            reap();
        }
    }
};

} // namespace

std::vector<fs::path> ServiceUpdater::configFiles(const fs::path& root, const std::string& id)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator entry(root / "config", error), end; !error && entry != end; entry.increment(error)) {
        if (isConfigFileOf(entry->path().filename().string(), id)) files.push_back(entry->path());
    }
    return files;
}

void ServiceUpdater::snapshotConfigAndState(const fs::path& root, const std::string& id, const fs::path& snapshot)
{
    fs::create_directories(snapshot / "config");
    for (const fs::path& file : configFiles(root, id)) {
        // Without copy options an existing target is an error, so the snapshot folder must not
        // hold an earlier snapshot of the same service.
        fs::copy_file(file, snapshot / "config" / file.filename());
    }
    const fs::path state = root / "state" / id;
    // symlink_status looks at the entry itself: a link at "state/<id>" does not count as a folder,
    // wherever it leads.
    if (fs::is_directory(fs::symlink_status(state))) copyTreeFollowingNoLink(state, snapshot / "state");
}

void ServiceUpdater::restoreConfigAndState(const fs::path& root, const std::string& id,
                                           const fs::path& snapshot) noexcept
{
    std::error_code ignored;
    // Clearing first drops files that appeared after the snapshot: if it holds "cam.local.json"
    // alone and the hook added "cam.remote.json", the latter must not survive the rollback.
    for (const fs::path& file : configFiles(root, id)) fs::remove(file, ignored);
    std::error_code error;
    for (fs::directory_iterator entry(snapshot / "config", error), end; !error && entry != end;
         entry.increment(error)) {
        fs::copy_file(entry->path(), root / "config" / entry->path().filename(), fs::copy_options::overwrite_existing,
            ignored);
    }
    const fs::path state = root / "state" / id;
    // Removal and copy have separate handlers, so a removal that fails partway does not keep the
    // saved state from being copied back.
    try {
        if (fs::exists(fs::symlink_status(state))) removeTree(state);
    } catch (const std::exception&) {
    }
    try {
        // No "state" in the snapshot means there was no state folder to save, so the service is
        // left without one.
        if (fs::exists(snapshot / "state")) copyTreeFollowingNoLink(snapshot / "state", state);
    } catch (const std::exception&) {
    }
}

Awaitable<void> ServiceUpdater::runMigrationHook(fs::path root, fs::path executable, std::string serviceId,
    std::string fromVersion, std::chrono::milliseconds limit, std::optional<fs::path> pidRecord)
{
    LaunchRequest request{executable.string(), {"--migrate-config", fromVersion}, ProcessEnvironment::current()};
    // The hook is pointed at the live configuration and state, so a snapshot must exist before it
    // runs. insert_or_assign replaces values of the same name inherited from the agent's
    // environment.
    request.environment.insert_or_assign("MIRVALO_CONFIG_LOCAL_FILE", (root / "config" / (serviceId + ".local.json")).string());
    request.environment.insert_or_assign("MIRVALO_STATE_DIR", (root / "state" / serviceId).string());
    const FileDescriptor nullDevice = openNullDeviceForWriting();
    request.stdoutFD = nullDevice.get();
    request.stderrFD = nullDevice.get();
    request.stdinFromNullDevice = true;
    const LaunchResult launched = ProcessLauncher::launch(request);
    if (launched.error != 0) throw SystemError(launched.error, "no se pudo lanzar", executable);
    // Our own unreaped child: its pid cannot pass to another process before we reap it.
    const std::optional<ProcessHandle> hook = ProcessHandle::open(launched.pid);
    if (!hook) throw SystemError(errno, "no se pudo vigilar el proceso de", executable);
    // From here on each way out of the coroutine, by return, exception or cancellation, ends the
    // group and reaps the hook.
    HookReaper reaper{*hook, pidRecord};
    if (pidRecord) {
        JSONValue::Object record{{"serviceId", JSONValue(serviceId)}, {"pid", JSONValue(launched.pid)},
            {"executable", JSONValue(executable.string())}};
        AtomicFile::write(MirvaloJSON::encode(JSONValue(std::move(record))), *pidRecord);
    }

    // With a limit of 30 s, a hook that ignores SIGTERM is asked to end at about 30 s and killed
    // at about 32 s. The waits suspend the task and do not block its thread.
    const Clock::time_point deadline = Clock::now() + limit;
    while (!hook->hasEnded() && Clock::now() < deadline) co_await sleepFor(hookPollInterval);
    // Asked again because the hook may have ended during the last sleep; it is then judged by its
    // exit status, not as overdue.
    if (!hook->hasEnded()) {
        hook->signalGroup(SIGTERM);
        const Clock::time_point killAt = Clock::now() + hookTermGrace;
        while (!hook->hasEnded() && Clock::now() < killAt) co_await sleepFor(hookPollInterval);
        hook->signalGroup(SIGKILL);
        reaper.reap();
        // The cast drops the fraction: a limit of 1500 ms is reported as "1s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        throw UpdateError::migrationFailed("hook excedió " + std::to_string(seconds) + "s");
    }
    const std::optional<int> status = reaper.reap();
    if (!status) throw UpdateError::migrationFailed("no se pudo recoger el estado de salida del hook");
    if (*status != 0) throw UpdateError::migrationFailed("hook salió con código " + std::to_string(*status));
}

std::chrono::nanoseconds ServiceUpdater::graceWindow(const Environment& environment)
{
    return millisecondSetting(environment, "MIRVALO_UPDATE_GRACE_MS").value_or(defaultGraceWindow);
}

// Works in two phases: wait for the first running report and note its restart count, then poll
// through the window for a failure or a higher count. A last look must find the service running
// with the same count.
Awaitable<std::optional<std::string>> ServiceUpdater::graceOutcome(StatusReader status, std::string id,
                                                                   std::chrono::nanoseconds startLimit)
{
    auto reportOf = [&]() -> Awaitable<std::optional<Supervisor::StatusReport>> {
        for (Supervisor::StatusReport& report : co_await status()) {
            if (report.id == id) co_return std::move(report);
        }
        co_return std::nullopt;
    };
    auto failed = [](const Supervisor::StatusReport& report) {
        return "estado failed (exit " + (report.lastExitCode ? std::to_string(*report.lastExitCode) : "?") + ")";
    };

    const Clock::time_point startDeadline = saturatingDeadline(Clock::now(), startLimit);
    std::int64_t baseline = 0;
    for (;;) {
        const std::optional<Supervisor::StatusReport> report = co_await reportOf();
        if (report && report->state == ServiceState::failed) co_return failed(*report);
        if (report && report->state == ServiceState::running) {
            // Restarts made while starting up are forgiven: with a baseline of 2, a later count of
            // 3 is what fails the update.
            baseline = report->restarts;
            co_await sleepFor(gracePollInterval);
            break;
        }
        co_await sleepFor(gracePollInterval);
        // Tested after a report has been read and a pause taken, so even a zero startLimit gives
        // the service one look.
        if (Clock::now() >= startDeadline) co_return "no llegó a running en el arranque";
    }

    const Clock::time_point windowEnd = saturatingDeadline(Clock::now(), graceWindow(ProcessEnvironment::current()));
    // A zero or negative window skips this loop, leaving the verdict to the final look.
    while (Clock::now() < windowEnd) {
        // A missing report is tolerated inside the window; at the close it counts as unstable.
        if (const std::optional<Supervisor::StatusReport> report = co_await reportOf()) {
            if (report->state == ServiceState::failed) co_return failed(*report);
            if (report->restarts > baseline) co_return "reinició durante la ventana de gracia";
        }
        co_await sleepFor(gracePollInterval);
    }
    const std::optional<Supervisor::StatusReport> last = co_await reportOf();
    if (last && last->state == ServiceState::running && last->restarts == baseline) co_return std::nullopt;
    co_return "inestable al cierre de la ventana de gracia";
}

} // namespace mirvalo
