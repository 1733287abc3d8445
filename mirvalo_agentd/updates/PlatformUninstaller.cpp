/*
 * Removes the platform in two separate exchanges with the control tool. First the launch checks
 * the application, picks a route and starts the tool detached, with the start as the last step
 * that can fail, so an earlier refusal leaves nothing running. Later the tool calls back over the
 * bus, and the preparation quiets the agent step by step, gathering failures instead of stopping
 * at the first. The launch side keeps its settings in `parts_`, which its const methods only read;
 * the bus method works from a Preparation of its own that holds the components weakly.
 */
#include "mirvalo_agentd/updates/PlatformUninstaller.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileAccess.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloXPC/DaemonWire.h"
#include "mirvalo_agentd/controlcentre/CCLink.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultAgentLabel = "net.kelvandor.mirvalo.agentd";

// A variable that is set but empty counts as present, so the callers' defaults apply only when it
// is absent.
std::optional<std::string> environmentValue(const Environment& environment, std::string_view name)
{
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// The word for the log line. The reply to the caller spells the same route "user-space", so the
// two are not interchangeable.
std::string routeWord(PlatformUninstaller::UninstallRoute::Kind kind)
{
    return kind == PlatformUninstaller::UninstallRoute::Kind::daemon ? "daemon" : "userSpace";
}

// Whether `inner` is `outer` or lies inside it, both taken as the file system resolves them.
bool holds(const fs::path& outer, const fs::path& inner)
{
    std::error_code error;
    const fs::path resolvedOuter = fs::weakly_canonical(outer, error);
    if (error) return true; // what cannot be told is not risked
    const fs::path resolvedInner = fs::weakly_canonical(inner, error);
    if (error) return true;
    // Compares whole path components, not characters. Outer "/A/X.app" holds "/A/X.app/data",
    // since all its components are matched, but not "/A/X.app2/data", which differs at the last
    // one. Equal paths count as held.
    auto [end, rest] = std::mismatch(resolvedOuter.begin(), resolvedOuter.end(), resolvedInner.begin(),
        resolvedInner.end());
    (void)rest;
    return end == resolvedOuter.end();
}

// The application the control tool removes must be a real ".app" folder that leaves the data root alone: what
// it names is removed whole.
void checkRemovable(const fs::path& app, const fs::path& root)
{
    using Error = PlatformUninstaller::PlatformUninstallError;
    const std::string shown = app.string();
    // A relative path would mean different folders to programs with different working directories.
    if (!app.is_absolute()) throw Error::rejected("la app instalada no es una ruta absoluta: " + shown);
    std::error_code error;
    // Looks at the entry itself, not at what a link points to. The error needs no test: a missing
    // or unreadable entry has a type that is not a directory and is rejected below.
    const fs::file_status status = fs::symlink_status(app, error);
    if (fs::is_symlink(status)) throw Error::rejected("la app instalada es un enlace, no se sigue: " + shown);
    if (!fs::is_directory(status)) throw Error::rejected("la app instalada no es una carpeta: " + shown);
    if (app.extension() != ".app") throw Error::rejected("la app instalada no se llama *.app: " + shown);
    // Comes last because it resolves both paths on disk; removing a folder that holds the data
    // root would take the data with it.
    if (holds(app, root)) {
        throw Error::rejected("la app instalada contiene la raíz de datos " + root.string() + ": " + shown);
    }
}

} // namespace

// ---- Errors ---------------------------------------------------------------------------------------

PlatformUninstaller::PlatformUninstallError PlatformUninstaller::PlatformUninstallError::rejected(std::string message)
{
    return PlatformUninstallError(Kind::rejected, std::move(message));
}

PlatformUninstaller::PlatformUninstallError PlatformUninstaller::PlatformUninstallError::ctlMissing(
    const fs::path& path)
{
    return PlatformUninstallError(Kind::ctlMissing, "no hay mirvaloctl ejecutable en " + path.string());
}

PlatformUninstaller::PlatformUninstallError PlatformUninstaller::PlatformUninstallError::noInstallation(
    const std::optional<fs::path>& executable, const std::string& firstArgument)
{
    // Shows both the executable and the first argument, the two sources from which the agent can
    // tell where it runs.
    return PlatformUninstallError(Kind::noInstallation,
        "la plataforma no corre desde una instalación (.app) — nada que desinstalar (ejecutable: "
            + (executable ? executable->string() : std::string("nil"))
            + "; argv0: " + (firstArgument.empty() ? std::string("?") : firstArgument) + ")");
}

JSONRPCError PlatformUninstaller::PlatformUninstallError::rpcError() const
{
    return JSONRPCError(
        kind_ == Kind::rejected ? RPCErrorCode::serviceUnavailable : RPCErrorCode::internalError, description());
}

// ---- The uninstaller ------------------------------------------------------------------------------

PlatformUninstaller::PlatformUninstaller(Parts parts) : parts_(std::move(parts)) {}

PlatformUninstaller PlatformUninstaller::make(fs::path rootURL, Logger logger, const Environment& environment,
    std::function<bool(const std::string&)> daemonProbe)
{
    // `host` is left out, so it takes its defaults, the real system calls. `daemonMachService`
    // always has a value here; it can be empty only in Parts put together by hand.
    return PlatformUninstaller(Parts{.rootURL = std::move(rootURL),
        .logger = std::move(logger),
        .daemonMachService = environmentValue(environment, "MIRVALO_DAEMON_MACH_SERVICE")
                                 .value_or(std::string(DaemonWire::machServiceName)),
        .agentLabel = environmentValue(environment, "MIRVALO_AGENT_LABEL").value_or(defaultAgentLabel),
        .daemonProbe = std::move(daemonProbe),
        .environment = environment});
}

JSONValue PlatformUninstaller::launchDetachedUninstall() const
{
    std::optional<fs::path> app;
    // The configured path replaces the running bundle outright, and passes the same checks as a
    // detected one.
    if (auto configured = environmentValue(parts_.environment, "MIRVALO_INSTALLED_APP")) {
        app = fs::path(*configured);
    } else {
        app = parts_.host.runningBundle();
    }
    if (!app) {
        throw PlatformUninstallError::noInstallation(
            ApplicationPaths::runningExecutable(), ProcessEnvironment::firstArgument());
    }
    // Made absolute and normalized in the same way as in arguments(), so the root checked here is
    // the one the tool receives: "/srv/x/../data" is "/srv/data" in both.
    const fs::path root = fs::absolute(parts_.rootURL).lexically_normal();
    // Goes before the route, so an unsuitable path is turned down without reading its attributes
    // or waiting for the daemon.
    checkRemovable(*app, root);

    const UninstallRoute route = resolveRoute(*app);
    // arguments() has no form for a refused route, so it must not get past this line.
    if (route.kind == UninstallRoute::Kind::refused) throw PlatformUninstallError::rejected(route.message);

    const fs::path ctl = ctlURL(parts_.environment);
    if (!FileAccess::executableFile(ctl)) throw PlatformUninstallError::ctlMissing(ctl);

    // The tool gets the agent's environment, with the overrides read above still in it.
    parts_.host.launch(DetachedLaunchRequest{
        .executable = ctl.string(), .arguments = arguments(*app, route), .environment = parts_.environment});
    parts_.logger.notice("desinstalación lanzada — mirvaloctl desmonta la plataforma",
        {{"route", routeWord(route.kind)}, {"app", app->string()}});
    // Tells that the tool was started, not that the removal is finished.
    return JSONValue(JSONValue::Object{{"uninstalling", JSONValue(true)},
        {"route", JSONValue(route.kind == UninstallRoute::Kind::daemon ? "daemon" : "user-space")},
        {"dataPreserved", JSONValue(true)}});
}

std::function<Awaitable<JSONValue>()> PlatformUninstaller::toolOperation(
    std::shared_ptr<const PlatformUninstaller> uninstaller)
{
    // Holds the uninstaller by shared pointer, so it outlives a launch still running on the pool.
    auto launch = [uninstaller] {
        try {
            return uninstaller->launchDetachedUninstall();
        } catch (const PlatformUninstallError& error) {
            // Translated inside the blocking call, so whoever awaits the operation sees only the
            // RPC form of this error.
            throw error.rpcError();
        }
    };
    return [launch] { return runBlocking(launch); };
}

PlatformUninstaller::UninstallRoute PlatformUninstaller::resolveRoute(const fs::path& installedApp) const
{
    const PlatformUpdater::SwapCapability capability = parts_.host.capability(installedApp);
    // Serves twice: its presence says that user space can't do it, and its text becomes the reason
    // when the route is refused.
    const std::optional<std::string> capabilityError =
        uninstallCapabilityError(capability.owner, capability.euid, capability.parentWritable);
    // The daemon is asked only when user space cannot do it, and only when there is one to ask.
    const bool daemonAvailable = capabilityError && parts_.daemonMachService && parts_.daemonProbe
        && parts_.daemonProbe(*parts_.daemonMachService);
    return uninstallRoute(capabilityError, daemonAvailable);
}

std::vector<std::string> PlatformUninstaller::arguments(const fs::path& installedApp, const UninstallRoute& route) const
{
    // Each value is an element of its own, so a path with blanks stays one argument without
    // quoting.
    std::vector<std::string> arguments{"uninstall", "--prepare", "--remove-app", "--app", installedApp.string(),
        "--root", fs::absolute(parts_.rootURL).lexically_normal().string(), "--label", parts_.agentLabel};
    // The second test guards the dereference below, for a caller that passes a daemon route
    // without a service set.
    if (route.kind == UninstallRoute::Kind::daemon && parts_.daemonMachService) {
        arguments.insert(arguments.end(), {"--via-daemon", *parts_.daemonMachService});
    }
    return arguments;
}

fs::path PlatformUninstaller::ctlURL(const Environment& environment)
{
    // Returned unchecked; launchDetachedUninstall() tests that it can be executed.
    if (auto configured = environmentValue(environment, "MIRVALO_CTL_PATH")) return fs::path(*configured);
    const fs::path executable =
        ApplicationPaths::runningExecutable().value_or(fs::path(ProcessEnvironment::firstArgument()));
    // An agent at "X.app/Contents/MacOS/mirvalo-agentd" finds "X.app/Contents/MacOS/mirvaloctl".
    return executable.parent_path() / "mirvaloctl";
}

std::optional<std::string> PlatformUninstaller::uninstallCapabilityError(std::uint32_t bundleOwner,
    std::uint32_t euid, bool parentWritable)
{
    // Must come before the owner test: root with euid 0 may remove a bundle owned by 501, which
    // the comparison below would refuse.
    if (euid == 0) return std::nullopt;
    // Removing a directory entry takes write permission on its parent, so owning the bundle is not
    // enough. With owner 501 and euid 501 the parent decides; with owner 0 and euid 501 the parent
    // is not even considered.
    if (bundleOwner == euid) {
        if (parentWritable) return std::nullopt;
        return "sin permiso de escritura en el directorio de la app instalada";
    }
    return "la app instalada pertenece a uid " + std::to_string(bundleOwner)
        + " (instalación de máquina, pkg/MDM): el desmontaje user-space no puede borrarla — requiere mirvalod";
}

PlatformUninstaller::UninstallRoute PlatformUninstaller::uninstallRoute(
    const std::optional<std::string>& capabilityError, bool daemonAvailable)
{
    // User space wins whenever it suffices, even if the daemon is available too.
    if (!capabilityError) return UninstallRoute::userSpace();
    if (daemonAvailable) return UninstallRoute::daemon();
    return UninstallRoute::refused("desmontaje de máquina: " + *capabilityError
        + "; mirvalod no responde — registrar el daemon o correr el desinstalador generado (sudo "
          "uninstall-mirvalo.sh)");
}

// ---- "ctl.uninstall.prepare" ----------------------------------------------------------------------

namespace {

using Preparation = PlatformUninstaller::Preparation;

// Stands in for a step whose component is gone; attempt() sees it as a success.
Awaitable<void> nothing()
{
    co_return;
}

// The operation's object stays until the operation ends.
template <class Object>
Awaitable<void> keeping([[maybe_unused]] std::shared_ptr<Object> object, Awaitable<void> operation)
{
    // The shared pointer lives in this coroutine's frame, so the object lasts across every
    // suspension of its operation.
    co_await std::move(operation);
}

// One step of the preparation: its failure is noted and the next step runs.
Awaitable<void> attempt(std::vector<std::string>& failures, const char* step,
    const std::function<Awaitable<void>()>& operation)
{
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        // Catches everything, a cancellation included, so no failure of a step can skip the ones
        // after it.
        failure = std::current_exception();
    }
    if (failure) failures.push_back(std::string(step) + ": " + failureText(failure));
}

// Holds the preparation by shared pointer for the whole run, since the steps are awaited through
// it. The order matters: the event needs the link, so the link stops only after the announcement
// and the pause.
Awaitable<void> prepare(std::shared_ptr<const Preparation> preparation)
{
    std::vector<std::string> failures;
    co_await attempt(failures, "aviso al centro de control", preparation->announce);
    // The event leaves while the link is still up.
    try {
        // A cancelled pause is merely cut short; the steps below still run.
        co_await sleepFor(preparation->pause);
    } catch (const CancelledError&) {
    }
    co_await attempt(failures, "parada del enlace", preparation->stopLink);
    co_await attempt(failures, "parada de los servicios", preparation->stopServices);
    co_await attempt(failures, "desenrolado local", preparation->forgetEnrollment);
    // Takes a copy of the list, as the check runs on the pool for blocking calls.
    auto stillThere = [files = preparation->enrollmentFiles] {
        std::vector<fs::path> left;
        for (const fs::path& file : files) {
            std::error_code error;
            // A dangling link still counts as there. So does a file whose state can't be read,
            // because its type is then not `not_found`; doubt is reported as a failure.
            if (fs::symlink_status(file, error).type() != fs::file_type::not_found) left.push_back(file);
        }
        return left;
    };
    // Runs even when forgetting the enrolment failed, so that step can add its own error and one
    // more entry for each file left.
    const std::vector<fs::path> left = co_await runBlocking(stillThere);
    for (const fs::path& file : left) failures.push_back("desenrolado local: " + file.string() + " sigue en disco");

    if (failures.empty()) co_return;
    std::string text = "preparación de la desinstalación incompleta: ";
    // Two failures read "first; second": the separator goes before every entry except the one at
    // index 0.
    for (std::size_t index = 0; index < failures.size(); ++index) text += (index ? "; " : "") + failures[index];
    preparation->logger.error(text);
    // The caller gets the same text as the log, with all the failures in it, not just the first.
    throw JSONRPCError(RPCErrorCode::internalError, text);
}

template <class Object, class Operation>
std::function<Awaitable<void>()> visiting(const std::shared_ptr<Object>& object, Operation operation)
{
    // Keeps only a weak pointer between calls, so a registered method doesn't hold its component
    // alive.
    return [weak = std::weak_ptr<Object>(object), operation]() -> Awaitable<void> {
        // The component is locked for this one call and handed to keeping(), because the local
        // pointer ends when the lambda returns, before the operation need be done.
        if (std::shared_ptr<Object> object = weak.lock()) return keeping(object, operation(*object));
        return nothing();
    };
}

// A caller that gives up does not cut the preparation short: it runs to its end as a task of its own.
Awaitable<JSONValue> prepared(Task<void> preparation)
{
    // A failed preparation comes out here as its error, so the answer below is given only when
    // every step went through.
    co_await preparation.wait();
    co_return JSONValue(JSONValue::Object{{"prepared", JSONValue(true)}});
}

} // namespace

// Weakly: the bus holds the method, and the supervisor the bus. A component that is gone has nothing left to quiet.
Preparation PlatformUninstaller::preparation(std::shared_ptr<CCLink> link, std::shared_ptr<Supervisor> supervisor,
    std::shared_ptr<DeviceEnrollment> enrollment, std::vector<fs::path> enrollmentFiles, Logger logger)
{
    // Both link steps visit the same object but look it up separately, so it may vanish between
    // them; the later step then does nothing. `pause` is not set and keeps its default of 300 ms.
    return Preparation{.announce = visiting(link, [](CCLink& link) {
                           return link.publish("device.uninstalling", JSONValue(JSONValue::Object{}));
                       }),
        .stopLink = visiting(link, [](CCLink& link) { return link.stopLink(); }),
        .stopServices = visiting(supervisor, [](Supervisor& supervisor) { return supervisor.shutdown(); }),
        .forgetEnrollment =
            visiting(enrollment, [](DeviceEnrollment& enrollment) { return enrollment.clearLocalState(); }),
        .enrollmentFiles = std::move(enrollmentFiles),
        .logger = std::move(logger)};
}

void PlatformUninstaller::registerPrepareMethod(BusServer& bus, const Executor& executor, Preparation preparation)
{
    // Shared and const: every call of the method works from this one preparation, and a run still
    // under way keeps it alive.
    auto shared = std::make_shared<const Preparation>(std::move(preparation));
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::uninstallPrepare),
        [shared, executor](const BusServer::CallerContext&, std::optional<JSONValue>) {
            // spawn() makes the steps a task apart from the request, and prepared() only waits for
            // it. The executor is captured by copy because the handler is called after this
            // function has returned.
            return prepared(spawn(executor, prepare(shared)));
        });
}

} // namespace mirvalo
