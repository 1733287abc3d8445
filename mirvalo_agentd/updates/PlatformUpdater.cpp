/*
 * Turns a platform artifact into a running applier process that will swap the installed platform.
 * The work goes in a fixed order under the operation lock: settle the swap route, stage the
 * artifact, verify its seal, check the applier's executable, build its arguments, launch it.
 * Blocking steps run on the blocking pool. Failures between staging and launch remove the staging
 * folder before they are reported. The launched flag, guarded by its own mutex, is tested before
 * the lock, after it and again at the launch, so that one updater starts at most one applier.
 */
#include "mirvalo_agentd/updates/PlatformUpdater.h"

#include "mirvalo_agentd/updates/ApplierLock.h"

#include <charconv>
#include <system_error>
#include <unistd.h>

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileAccess.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/UUID.h"
#include "MirvaloXPC/DaemonXPCClient.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// Shared by the early checks and the lost race at the launch, so a caller reads the same text
// whichever test stops it.
constexpr const char* secondApplierRefusal = "el applier ya fue lanzado — el agente sale para el swap de plataforma";

} // namespace

// ---- Errors ----------------------------------------------------------------------------------

PlatformUpdater::PlatformUpdateError PlatformUpdater::PlatformUpdateError::rejected(std::string text)
{
    return PlatformUpdateError(Kind::rejected, std::move(text));
}

PlatformUpdater::PlatformUpdateError PlatformUpdater::PlatformUpdateError::applierMissing(const fs::path& path)
{
    return PlatformUpdateError(Kind::applierMissing, "el artefacto no trae mirvalo-applier ejecutable en " + path.string());
}

PlatformUpdater::PlatformUpdateError PlatformUpdater::PlatformUpdateError::trustNotProvisioned()
{
    return PlatformUpdateError(Kind::trustNotProvisioned,
        "platform.update exige el gate vendor provisionado (vendor/allowlist.json)");
}

JSONRPCError PlatformUpdater::PlatformUpdateError::rpcError() const
{
    // The kinds share one error code; on the wire only the description tells them apart.
    return JSONRPCError(RPCErrorCode::invalidParams, description());
}

// ---- Pure rules --------------------------------------------------------------------------------

std::string PlatformUpdater::applierRelativePath()
{
    return std::string("bin/") + HostPlatform::executableKey + "/mirvalo-applier";
}

std::int64_t PlatformUpdater::graceMs(const Environment& environment)
{
    const auto found = environment.find("MIRVALO_PLATFORM_GRACE_MS");
    if (found == environment.end()) return defaultGraceMs;
    std::string_view text = found->second;
    // from_chars takes a "-" but no "+"; a "+" before another sign is no number.
    if (text.starts_with('+')) {
        // "+5000" loses its sign and reads as 5000, while "+-5" falls back to the default. A plain
        // "-5" is a valid number here and comes back as -5.
        text.remove_prefix(1);
        if (text.starts_with('-')) return defaultGraceMs;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed. Parsing stops without an error at the first character that is no
    // digit, so "30s" would otherwise read as 30; a number beyond 64 bits sets the error. Empty
    // text fails too and gives the default.
    if (error != std::errc() || end != text.data() + text.size()) return defaultGraceMs;
    return value;
}

std::int64_t PlatformUpdater::graceMs()
{
    return graceMs(ProcessEnvironment::current());
}

std::optional<std::string> PlatformUpdater::swapCapabilityError(std::uint32_t bundleOwner, std::uint32_t euid,
    bool parentWritable)
{
    // Root passes whatever the owner is. Otherwise ownership is tested before the parent folder:
    // owner 501 with euid 501 fails only when the parent is not writable, while owner 0 with euid
    // 501 is refused even if it is.
    if (euid == 0) return std::nullopt;
    if (bundleOwner == euid)
        return parentWritable ? std::nullopt
                              : std::optional<std::string>("sin permiso de escritura en el directorio de la app instalada");
    return "la app instalada pertenece a uid " + std::to_string(bundleOwner)
        + " (instalación de máquina, pkg/MDM): el update user-space no puede intercambiarla — requiere el helper "
          "privilegiado (M11) o updates vía MDM";
}

PlatformUpdater::SwapRoute PlatformUpdater::swapRoute(const std::optional<std::string>& capabilityError,
    bool daemonAvailable)
{
    // User space wins over the daemon: without a capability error the daemon's state plays no
    // part. With one, the error text becomes part of the refusal when no daemon answers.
    if (!capabilityError) return {SwapRoute::Kind::userSpace, {}};
    if (daemonAvailable) return {SwapRoute::Kind::viaDaemon, {}};
    return {SwapRoute::Kind::refused,
        "backend .app: " + *capabilityError
            + "; mirvalod no responde — registrar el daemon (M11) o declarar updates.owner: mdm"};
}

PlatformUpdater::SwapCapability PlatformUpdater::readSwapCapability(const fs::path& installedApp)
{
    // Write access is asked of the parent folder, not of the app, because replacing the app
    // changes an entry of that folder.
    return {FileAccess::ownerOf(installedApp), FileAccess::effectiveUserId(),
        FileAccess::writableByEffectiveIds(installedApp.parent_path())};
}

// ---- The daemon probe and the installed app ------------------------------------------------------

bool PlatformUpdater::probeDaemon(const std::string& machService, std::chrono::milliseconds limit)
{
    // The exception is turned into false inside, so that the close below is reached after a failed
    // request as well.
    DaemonXPCClient client(machService, limit);
    bool answered = false;
    try {
        answered = client.request(DaemonRequest("daemon.info", {})).ok;
    } catch (const std::exception&) {
        answered = false;
    }
    client.close();
    return answered;
}

PlatformUpdater::DaemonProbe PlatformUpdater::defaultDaemonProbe()
{
    // The lambda lets the default time limit apply; a std::function holding the function itself
    // would have no default arguments.
    return [](const std::string& machService) { return probeDaemon(machService); };
}

Awaitable<bool> PlatformUpdater::probeOffLoop(DaemonProbe probe, std::string machService)
{
    // A named job: g++ 12 destroys a lambda's captures twice when the lambda is a temporary of the co_await.
    auto job = [probe = std::move(probe), machService = std::move(machService)] { return probe(machService); };
    // The probe and the name were moved into the job, so it uses nothing of this updater while it
    // runs on a pool thread.
    co_return co_await runBlocking(std::move(job));
}

std::optional<fs::path> PlatformUpdater::installedAppBundleURL()
{
    const auto bundle = ApplicationPaths::mainBundle();
    if (!bundle) return std::nullopt;
    return bundle->bundle;
}

// ---- The handover ---------------------------------------------------------------------------------

PlatformUpdater::PlatformUpdater(Parts parts) : parts_(std::move(parts))
{
    // The applier is handed absolute paths only.
    std::error_code ignored;
    // On an error fs::absolute gives an empty path, and the root then stays as it was given.
    if (const fs::path absolute = fs::absolute(parts_.rootURL, ignored); !absolute.empty()) parts_.rootURL = absolute;
    // A lock passed in excludes the other operations that share it; one made here still puts the
    // calls on this updater in a row.
    if (!parts_.operationLock) parts_.operationLock = std::make_shared<AsyncLock>();
}

fs::path PlatformUpdater::inRoot(const char* relative) const
{
    return parts_.rootURL / relative;
}

void PlatformUpdater::refuseWhenLaunched() const
{
    // The answer can be out of date as soon as the mutex is released. This check only saves work;
    // launchOnce makes the binding decision.
    std::lock_guard lock(launchLock_);
    if (launched_) throw PlatformUpdateError::rejected(secondApplierRefusal);
}

bool PlatformUpdater::launchOnce(const DetachedLaunchRequest& request)
{
    // The mutex stays held during the launch, so a second caller waits here and then finds the
    // flag set instead of starting an applier of its own.
    std::lock_guard lock(launchLock_);
    if (launched_) return false;
    parts_.launch(request);
    // Set only after the launch returned. If it throws, the flag stays false and a later call may
    // try again.
    launched_ = true;
    return true;
}

Awaitable<bool> PlatformUpdater::resolvePrivilegedSwap(fs::path installedApp) const
{
    // The reader and the path are copied into the job, which runs on another thread.
    auto read = [reader = parts_.capability, installedApp] { return reader(installedApp); };
    const SwapCapability capability = co_await runBlocking(std::move(read));
    const auto capabilityError = swapCapabilityError(capability.owner, capability.euid, capability.parentWritable);
    // No probe when user space can swap.
    bool daemonAvailable = false;
    // Without a configured service name the daemon counts as unavailable, so an app that user
    // space cannot swap ends in the refused route.
    if (capabilityError && parts_.daemonMachService)
        daemonAvailable = co_await probeOffLoop(parts_.daemonProbe, *parts_.daemonMachService);
    const SwapRoute route = swapRoute(capabilityError, daemonAvailable);
    switch (route.kind) {
    case SwapRoute::Kind::userSpace:
        co_return false;
    case SwapRoute::Kind::viaDaemon:
        // Dereferencing the name relies on the condition above: the daemon can be available only
        // if a name was set.
        parts_.logger.info("instalación de máquina: el swap se delega a mirvalod",
            {{"machService", *parts_.daemonMachService}});
        co_return true;
    case SwapRoute::Kind::refused:
        break;
    }
    // Reached only by the refused route, the one that leaves the switch; its message already holds
    // the capability error.
    throw PlatformUpdateError::rejected(route.message);
}

Awaitable<std::vector<std::string>> PlatformUpdater::backendArguments(const fs::path& bundle,
    const fs::path& staging, const std::optional<fs::path>& installedApp, bool viaDaemon) const
{
    // The directory backend does not look into the bundle, so the demand for exactly one app
    // applies only to the app backend. The reference parameters must outlive the awaits below; the
    // caller keeps them as locals of its own frame.
    if (!installedApp)
        co_return std::vector<std::string>{"--current", inRoot("platform/current").string(), "--previous",
            inRoot("platform/previous").string()};
    auto listApps = [bundle] {
        std::vector<fs::path> apps;
        std::error_code error;
        // The error code is tested in each round because a failed increment ends the walk without
        // throwing. The extension must match exactly, so "Foo.APP" is not counted.
        for (fs::directory_iterator entry(bundle, error), end; !error && entry != end; entry.increment(error))
            if (entry->path().extension() == ".app") apps.push_back(entry->path());
        // A listing error counts as an empty listing.
        if (error) apps.clear();
        return apps;
    };
    const std::vector<fs::path> apps = co_await runBlocking(std::move(listApps));
    if (apps.size() != 1) {
        // The caller has no cleanup around this call, so the folder must go before the throw. A
        // bundle with two apps ends here with "trae 2", one without apps or with an unreadable
        // listing with "trae 0".
        co_await parts_.removeStaging(staging);
        throw PlatformUpdateError::rejected(
            "backend .app: el artefacto debe traer exactamente un .app (trae " + std::to_string(apps.size()) + ")");
    }
    std::vector<std::string> arguments{"--app-name", apps.front().filename().string(), "--current",
        installedApp->string(), "--previous", inRoot("platform/previous-app").string(), "--installed-seal",
        inRoot("platform/installed-seal.json").string()};
    // The flag and its value are pushed as a pair; the service name is the value of the argument
    // before it.
    if (viaDaemon && parts_.daemonMachService) {
        arguments.push_back("--swap-via-daemon");
        arguments.push_back(*parts_.daemonMachService);
    }
    co_return arguments;
}

Awaitable<JSONValue> PlatformUpdater::stageAndLaunchApplier(std::string url, std::string sha256)
{
    // The cheap refusals come first, so that a call which cannot succeed neither waits for the
    // lock nor downloads anything.
    if (!parts_.vendorTrust) throw PlatformUpdateError::trustNotProvisioned();
    refuseWhenLaunched();
    // The guard is a local of this coroutine, so the lock stays held until the reply is built or
    // an error leaves the function.
    const AsyncLock::Guard held = co_await parts_.operationLock->lock();
    // Another call may have started its applier while this one waited for the lock.
    refuseWhenLaunched();
    // The route is settled before anything is downloaded.
    const std::optional<fs::path> installedApp = parts_.installedApp();
    // A refusal here needs no cleanup, as no staging folder exists yet.
    const bool viaDaemon = installedApp ? co_await resolvePrivilegedSwap(*installedApp) : false;

    // The fresh UUID keeps this folder apart from one left behind by an earlier failed launch.
    const fs::path staging = parts_.rootURL / "platform" / ("staged-" + uuidString());
    fs::path bundle;
    std::exception_ptr failure;
    try {
        bundle = co_await parts_.stage(url, sha256, staging, platformSuffix);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the
        // asynchronous removal runs after the try block.
        failure = std::current_exception();
    }
    if (failure) {
        co_await parts_.removeStaging(staging);
        // Staging errors go on with their own type, which lets the command handler recognise the
        // installer's errors. Failures of the seal check below are all recast as a rejection
        // instead.
        std::rethrow_exception(failure);
    }

    auto verify = [trust = parts_.vendorTrust, bundle] { return trust->verifyPlatformBundle(bundle); };
    std::optional<HashManifest> seal;
    try {
        // The job holds its own copy of the trust pointer and the bundle path. The seal it returns
        // supplies the version numbers of the reply.
        seal = co_await runBlocking(std::move(verify));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await parts_.removeStaging(staging);
        throw PlatformUpdateError::rejected("gate vendor: " + failureText(failure));
    }

    const fs::path applier = bundle / applierRelativePath();
    auto executable = [applier] { return FileAccess::executableFile(applier); };
    // Checked after the seal, so that only a verified bundle is searched, and before the launch,
    // so that a missing applier gets its own error and leaves no folder.
    if (!co_await runBlocking(std::move(executable))) {
        co_await parts_.removeStaging(staging);
        throw PlatformUpdateError::applierMissing(applier);
    }

    // The environment is read once. The applier inherits this copy, and the grace period further
    // down is computed from it too, so the two agree.
    DetachedLaunchRequest request{.executable = applier.string(), .arguments = {"--staged", bundle.string()},
        .environment = ProcessEnvironment::current()};
    const std::vector<std::string> backend = co_await backendArguments(bundle, staging, installedApp, viaDaemon);
    request.arguments.insert(request.arguments.end(), backend.begin(), backend.end());
    // These arguments are the same for both backends. The pid is that of this agent, and the file
    // paths all lie under the root that the constructor made absolute where it could.
    const std::vector<std::string> common{"--allowlist", inRoot("vendor/allowlist.json").string(), "--wait-pid",
        std::to_string(::getpid()), "--health-file", inRoot("run/platform-health").string(), "--grace-ms",
        std::to_string(graceMs(request.environment)), "--lock-file", inRoot(ApplierLock::relativePath).string(),
        "--result-file", inRoot("run/applier-result.json").string(), "--brain-pid-file",
        inRoot("run/agentd.pid").string()};
    request.arguments.insert(request.arguments.end(), common.begin(), common.end());

    // A failed start keeps the staging folder: start-up recovery removes it later. A call that lost the race to
    // another one's applier leaves nothing.
    auto launch = [this, request] { return launchOnce(request); };
    // The job uses this object, so the updater must live until it ends; launchApplierAndExit holds
    // a shared pointer for the whole call.
    if (!co_await runBlocking(std::move(launch))) {
        co_await parts_.removeStaging(staging);
        throw PlatformUpdateError::rejected(secondApplierRefusal);
    }

    parts_.logger.notice("applier lanzado — el cerebro sale para el swap de plataforma",
        {{"to", seal->version}, {"applier", applier.string()}});
    // JSON numbers are held as doubles here, which represent whole numbers exactly up to 2^53.
    co_return JSONValue(JSONValue::Object{{"staged", true}, {"to", seal->version},
        {"monotonic", static_cast<double>(seal->monotonicVersion)}});
}

} // namespace mirvalo
