/*
 * Drives the repair as one blocking sequence: register, restart, watch, and only when the watch
 * reports the cached copy, unregister, register and watch once more. The verdict on a restart
 * comes from the root's run folder: a log that outgrows the size taken beforehand means the cache,
 * a live pid without growth means the installation. Each outcome, the interim one included, goes
 * through one reporter that prints it and tries to overwrite a JSON record.
 */
#include "mirvaloctl/RepairRegistration.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <thread>

#include <CLI/CLI.hpp>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/LaunchManager.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvaloctl/Installation.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view strategyRegister = "register";
constexpr std::string_view strategyEscalated = "unregister+register";

class SystemRespawnClock final : public RespawnClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

std::string escalationFailure(const std::string& error, int status)
{
    return "unregister+register lanzó: " + error + " (estado " + std::to_string(status) + ")";
}

} // namespace

RespawnClock& RespawnClock::system()
{
    static SystemRespawnClock clock;
    return clock;
}

void RepairRegistration::declare(CLI::App& command)
{
    Installation::declareRoot(command, root);
    // Set before the option is declared, since capture_default_str copies the value held at that
    // moment into the help.
    label = Installation::agentLabel;
    command.add_option("--label", label, "Label del LaunchAgent.")->capture_default_str();
}

std::optional<pid_t> RepairRegistration::agentPid(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // from_chars takes a minus but no plus, so one plus is removed by hand. "+812\n" gives 812,
    // while "++812", "812 x" and "-5" give nothing, the last two through the end check and the
    // test for a positive number.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool RepairRegistration::agentAlive(const fs::path& pidFile)
{
    std::string text;
    try {
        text = readWholeFile(pidFile);
    } catch (const std::exception&) {
        return false;
    }
    const auto pid = agentPid(text);
    // Signal 0 delivers nothing and only asks whether the process can be signalled. The pid must
    // be above 0, as kill takes 0 and negative numbers for groups of processes.
    return pid && ::kill(*pid, 0) == 0;
}

std::uintmax_t RepairRegistration::breadcrumbSize(const fs::path& root)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(root / "run/respawned-from-cache.log", error);
    return error ? 0 : size;
}

RepairRegistration::Origin RepairRegistration::awaitRespawn(
    const fs::path& root, std::uintmax_t baseline, RespawnClock& clock)
{
    const fs::path pidFile = root / "run/agentd.pid";
    const auto deadline = clock.now() + overallWait;
    while (clock.now() < deadline) {
        // Looked at before the pid, so a cached copy that logged and has already exited is still
        // recognised.
        if (breadcrumbSize(root) > baseline) return Origin::fromCache;
        if (!agentAlive(pidFile)) {
            clock.sleep(pause);
            continue;
        }
        // A live pid does not settle the matter, as the log may still grow after it is first seen.
        // An agent first seen at 29.8 s is watched until about 34.8 s.
        const auto settled = clock.now() + settling;
        while (clock.now() < settled) {
            if (breadcrumbSize(root) > baseline) return Origin::fromCache;
            clock.sleep(pause);
        }
        return Origin::fromInstall;
    }
    return Origin::notReturned;
}

void RepairRegistration::report(
    std::string_view outcome, const std::string& detail, std::optional<std::string_view> strategy) const
{
    printLine("· repair-registration: " + std::string(outcome) + " — " + detail, true);
    JSONValue::Object record {{"outcome", JSONValue(std::string(outcome))}, {"detail", JSONValue(detail)},
        {"at",
            JSONValue(
                MirvaloJSON::formatDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())))}};
    if (strategy) record.insert_or_assign("strategy", JSONValue(std::string(*strategy)));
    // The record is for whoever ran the command: without a "run" folder it is not
    // written, and nothing is said.
    try {
        AtomicFile::replace(
            MirvaloJSON::encode(JSONValue(std::move(record))), fs::path(root) / "run/registration-repair.json");
    } catch (const std::exception&) {
    }
}

RepairRegistration::Origin RepairRegistration::verifyRespawnComesFromInstall(
    LaunchManager& launch, const LaunchJob& job) const
{
    // Measured before the restart: taken after it, the baseline could already include what a quick
    // cached copy wrote, and the check would report the installation.
    const std::uintmax_t baseline = breadcrumbSize(root);
    try {
        launch.kickstart(job);
    } catch (const LaunchError&) {
        // A restart that cannot start leaves the agent absent: the wait tells it.
    }
    return awaitRespawn(root, baseline, RespawnClock::system());
}

void RepairRegistration::repair(LaunchManager& launch, const LaunchJob& job) const
{
    report("running", "reparación en curso");
    if (!Installation::runningBundle()) {
        report("skipped", "no corro desde un .app (dev) — nada que reparar");
        return;
    }
    // An error from the first registration does not end the repair: the restart still decides, and
    // the text is only added to the detail of a "repaired" outcome.
    std::optional<std::string> registrationNote;
    try {
        launch.registerJob(job);
    } catch (const LaunchError& error) {
        registrationNote = error.description();
    }
    switch (verifyRespawnComesFromInstall(launch, job)) {
    case Origin::fromInstall:
        report("repaired",
            "register() bastó" + (registrationNote ? " (aunque reportó: " + *registrationNote + ")" : std::string()),
            strategyRegister);
        return;
    case Origin::notReturned:
        report("failed", "el agente no volvió tras el rebote de verificación (register)", strategyRegister);
        return;
    // Only evidence of a cached start escalates; an agent that stayed away has already ended the
    // repair as failed.
    case Origin::fromCache:
        break;
    }

    printLine("· register() no refrescó el bookmark — escalo a unregister+register", true);
    // A step of the escalation that fails ends it with the error and the job's status as it then stands.
    const auto escalationStep = [&](auto&& step) {
        try {
            step();
            return true;
        } catch (const LaunchError& error) {
            report("failed", escalationFailure(error.description(), launch.status(job)), strategyEscalated);
            return false;
        }
    };
    if (!escalationStep([&] { launch.unregisterJob(job); })) return;
    RespawnClock::system().sleep(std::chrono::seconds(1));
    if (!escalationStep([&] { launch.registerJob(job); })) return;
    // Registering can return without an error and still leave the job not enabled; no restart is
    // tried then.
    if (const int status = launch.status(job); status != LaunchJobStatus::enabled) {
        report("failed", "re-registro en estado " + std::to_string(status) + " — puede exigir re-aprobación humana",
            strategyEscalated);
        return;
    }
    // Takes a fresh baseline, so growth seen in the first check does not count again: if the log
    // now holds 120 bytes, only a size above 120 means the cache.
    switch (verifyRespawnComesFromInstall(launch, job)) {
    case Origin::fromInstall:
        report("repaired", "bookmark rehecho", strategyEscalated);
        return;
    case Origin::fromCache:
        report("failed", "el respawn sigue viniendo del caché tras rehacer el registro", strategyEscalated);
        return;
    case Origin::notReturned:
        report("failed", "re-registro enabled pero el agente no volvió", strategyEscalated);
        return;
    }
}

Awaitable<void> RepairRegistration::run() const
{
    // The waits block their thread, about 35 s at most for each check, so the sequence is handed
    // to runBlocking rather than run directly in the coroutine. It captures this, so the command
    // object must live until the await finishes.
    auto work = [this] {
        auto launch = LaunchManager::forEnvironment(ProcessEnvironment::current());
        repair(*launch, LaunchJob::agent(label));
    };
    co_await runBlocking(work);
}

} // namespace mirvalo::mirvaloctl
