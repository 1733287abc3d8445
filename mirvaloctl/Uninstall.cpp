/*
 * Takes the installation down in stages and prints its progress. run checks the flags first, so a
 * refused purge stops it before anything is touched. Then come the agent's preparation and its
 * job, the application, the daemon's job and, last, the data root. An agent that is absent or
 * fails does not stop the later stages, but a failed removal of the application throws and ends
 * the run. A failed purge is reported at once and turned into the exit status at the end.
 */
#include "mirvaloctl/Uninstall.h"

#include <chrono>
#include <system_error>

#include <CLI/CLI.hpp>

#include "MirvaloBus/BusClient.h"
#include "MirvaloPlatform/LaunchManager.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloXPC/DaemonXPCClient.h"
#include "mirvaloctl/Installation.h"
#include "mirvaloctl/Mirvaloctl.h"
#include "mirvaloctl/Output.h"
#include "mirvaloctl/RootOptions.h"

namespace mirvalo::mirvaloctl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* prepareMethod = "ctl.uninstall.prepare";
constexpr const char* machineUninstallOp = "platform.uninstallMachine";

} // namespace

void Uninstall::declare(CLI::App& command)
{
    Installation::declareRoot(command, root);
    command.add_flag("--prepare", prepare, "Parar servicios, desenrolar y desmontar el LaunchAgent.");
    command.add_flag("--remove-app", removeApp, "Borrar el .app instalado.");
    command.add_option("--app", app, "Ruta del .app a borrar (default: el bundle desde el que corro).");
    command.add_option("--via-daemon", viaDaemon,
        "Mach service de mirvalod: delegar el borrado del .app "
        "(instalación de máquina).");
    command.add_flag("--purge", purge, "Borrar la raíz de datos del usuario.");
    // The default has to be in the field before capture_default_str reads it for the help; without
    // --label it stays as the value used. The daemon's label below works the same way.
    label = Installation::agentLabel;
    command.add_option("--label", label, "Label del LaunchAgent a desmontar.")->capture_default_str();
    daemonLabel = Installation::daemonLabel;
    command.add_option("--daemon-label", daemonLabel, "Label del LaunchDaemon a des-registrar.")->capture_default_str();
}

std::optional<fs::path> Uninstall::resolvedAppURL() const
{
    if (app) return fs::path(*app);
    if (auto bundle = Installation::runningBundle()) return bundle->bundle;
    return std::nullopt;
}

void Uninstall::validate() const
{
    // --app, --via-daemon or a label alone select no stage, so they are refused here as well.
    if (!prepare && !purge && !removeApp)
        throw Mirvaloctl::ValidationError("nada que hacer: pasa --prepare, --remove-app y/o --purge");
    if (!purge) return;
    // A purge removes the whole folder: never the file system's root, the home
    // folder or an empty path.
    const fs::path normal = fs::path(root).lexically_normal();
    // The normal form is worked out from the text alone, without following links: "/tmp/.."
    // becomes "/" and so is caught by the comparison with the root path.
    const fs::path home = ApplicationPaths::homeFolder(ProcessEnvironment::current()).lexically_normal();
    // Normalising keeps a trailing slash, so "/home/user/" and "/home/user" compare as different
    // paths; home / "" is the form with the slash.
    if (root.empty() || normal == normal.root_path() || normal == home || normal == home / "")
        throw Mirvaloctl::ValidationError("--purge no borra " + (root.empty() ? std::string("una raíz vacía") : root)
            + ": la raíz de datos debe ser una carpeta propia de la plataforma");
}

Awaitable<void> Uninstall::prepareAgent() const
{
    const RootOptions rootOptions {root};
    std::shared_ptr<BusClient> client;
    try {
        client = co_await rootOptions.connect();
    } catch (const std::exception&) {
        // Without a connection there is nobody to prepare, so the stage ends here without an error
        // and run goes on to take the job down.
        printLine("· agentd no responde — sigo con launchd", true);
        co_return;
    }
    // co_await may not stand inside a catch handler, so the failure is kept as text; the client is
    // then closed whether the request succeeded or not.
    std::optional<std::string> failure;
    try {
        co_await client->request(prepareMethod, std::nullopt, 30s);
    } catch (const std::exception&) {
        failure = failureLine(std::current_exception());
    }
    try {
        co_await client->close();
    } catch (const std::exception&) {
        // The agent that prepared may already be going.
    }
    printLine(failure ? "· agentd no confirmó la preparación (" + *failure + ") — sigo con launchd"
                      : "· servicios parados y dispositivo desenrolado (local)",
        true);
}

void Uninstall::takeAgentJobDown(LaunchManager& launch) const
{
    const LaunchJob job = LaunchJob::agent(label);
    // A run from inside a bundle tries the unregistration first and skips bootout when it
    // succeeds. Any other run goes straight to bootout.
    if (Installation::runningBundle()) {
        try {
            launch.unregisterJob(job);
            printLine("· LaunchAgent des-registrado (SMAppService + BTM)", true);
            return;
        } catch (const LaunchError&) {
            // The bootout below takes the job down instead.
        }
    }
    try {
        // A status other than 0 is reported as a job that was not loaded. It does not fail the
        // uninstall, and neither does a LaunchError.
        printLine(launch.bootout(job) == 0 ? "· LaunchAgent desmontado" : "· LaunchAgent no estaba montado", true);
    } catch (const LaunchError& error) {
        printLine("· no se pudo desmontar el LaunchAgent: " + error.description(), true);
    }
}

Awaitable<void> Uninstall::removeApplication() const
{
    if (viaDaemon) {
        auto ask = [service = *viaDaemon] {
            DaemonXPCClient client(service);
            // The client is closed on both paths before the answer or the exception leaves the
            // callable.
            try {
                DaemonResponse answer = client.request(DaemonRequest(machineUninstallOp, {}));
                client.close();
                return answer;
            } catch (...) {
                client.close();
                throw;
            }
        };
        const DaemonResponse response = co_await runBlocking(ask);
        // A refusal is thrown, so the stages after this one, the purge among them, do not run.
        if (!response.ok)
            throw Mirvaloctl::ValidationError(
                "mirvalod rechazó el desmontaje: " + (response.error ? response.error->message : std::string("?")));
        printLine("· .app borrado por mirvalod (instalación de máquina)", true);
        co_return;
    }
    const auto bundle = resolvedAppURL();
    if (!bundle) {
        printLine("· no corro desde un .app y no se pasó --app — nada que borrar (dev)", true);
        co_return;
    }
    // The capture by reference holds because the coroutine keeps bundle alive while it awaits
    // runBlocking.
    auto remove = [&bundle] {
        std::error_code error;
        // A path that does not exist is no error for remove_all, so a bundle already gone is also
        // reported as deleted.
        fs::remove_all(*bundle, error);
        if (error) throw SystemError(error.value(), "no se pudo borrar", *bundle);
    };
    co_await runBlocking(remove);
    printLine("· .app borrado: " + bundle->string(), true);
}

bool Uninstall::purgeRoot() const
{
    std::error_code error;
    fs::remove_all(root, error);
    std::error_code probe;
    // What is left decides the result, not the error of remove_all. symlink_status looks at a link
    // itself, so a dangling link still counts as something left.
    const bool left = fs::exists(fs::symlink_status(root, probe));
    if (!left) {
        printLine("· datos borrados: " + root, true);
        return true;
    }
    // The second text covers a root that is there although remove_all gave no error, for instance
    // because it was created again meanwhile.
    const std::string cause = error ? systemErrorText(error.value()) : "quedan archivos";
    printLine("· no se pudieron borrar los datos: " + root + " (" + cause + ")", true);
    return false;
}

Awaitable<void> Uninstall::run() const
{
    validate();
    auto launch = LaunchManager::forEnvironment(ProcessEnvironment::current());
    if (prepare) {
        co_await prepareAgent();
        auto takeDown = [&] { takeAgentJobDown(*launch); };
        co_await runBlocking(takeDown);
    }
    if (removeApp) co_await removeApplication();
    // This comes after removeApplication, which with --via-daemon still needs the daemon to
    // answer.
    if (prepare && Installation::runningBundle()) {
        auto unregisterDaemon = [&] {
            try {
                launch->unregisterJob(LaunchJob::daemon(daemonLabel));
            } catch (const LaunchError&) {
                // The daemon's job may never have been registered.
            }
        };
        co_await runBlocking(unregisterDaemon);
    }
    // Starts as true so that a run without --purge does not count as a failed one.
    bool purged = true;
    if (purge) {
        auto purgeNow = [this] { return purgeRoot(); };
        purged = co_await runBlocking(purgeNow);
    }
    if (!removeApp)
        printLine("→ resta mover Mirvalo.app a la Papelera (o el desinstalador del "
                  "pkg lo hace)",
            true);
    // Thrown last so that the hint above is still printed; purgeRoot has already told the cause.
    if (!purged) throw Mirvaloctl::ExitCodeFailure();
}

} // namespace mirvalo::mirvaloctl
