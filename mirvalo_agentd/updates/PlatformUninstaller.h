#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"
#include "mirvalo_agentd/updates/PlatformUpdater.h"

namespace mirvalo {

class CCLink;
class DeviceEnrollment;
class Supervisor;

// The platform uninstall, as far as the agent takes it. The agent removes nothing itself: it decides how the
// installed application can go (the user's own rights, the privileged daemon, or not at all), starts the control
// tool's "uninstall" detached, and answers at once. The control tool then asks "ctl.uninstall.prepare" (below),
// stops the agent's unit and removes the application. The data root always stays: "--purge" is never passed.
//
// The control tool's command line, in this order (9 arguments, 11 through the daemon):
//   uninstall --prepare --remove-app --app <application> --root <data root> --label <agent label>
//   [--via-daemon <daemon service>]
class PlatformUninstaller {
public:
    // How the installed application can be removed.
    struct UninstallRoute {
        enum class Kind { refused, userSpace, daemon };

        Kind kind = Kind::refused;
        std::string message; // why, for a refused route

        static UninstallRoute refused(std::string message) { return {Kind::refused, std::move(message)}; }
        static UninstallRoute userSpace() { return {Kind::userSpace, {}}; }
        static UninstallRoute daemon() { return {Kind::daemon, {}}; }

        bool operator==(const UninstallRoute&) const = default;
    };

    // The failures of the launch. The description is the text the caller sees.
    class PlatformUninstallError : public Error {
    public:
        enum class Kind {
            rejected,       // the uninstall cannot go this way: the message says why
            ctlMissing,     // "no hay mirvaloctl ejecutable en <path>"
            noInstallation, // the platform does not run from an installed application
        };

        static PlatformUninstallError rejected(std::string message);
        static PlatformUninstallError ctlMissing(const std::filesystem::path& path);
        // "la plataforma no corre desde una instalación (.app) — nada que desinstalar (ejecutable: <executable or
        // nil>; argv0: <first argument or ?>)".
        static PlatformUninstallError noInstallation(const std::optional<std::filesystem::path>& executable,
            const std::string& firstArgument);

        Kind kind() const noexcept { return kind_; }

        // How the "platform.uninstall" tool answers it: rejected -32002, the other two -32603, with the description.
        JSONRPCError rpcError() const;

    private:
        PlatformUninstallError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

        Kind kind_;
    };

    // What the launch asks of the system; tests hand other answers.
    struct Host {
        // The bundle's owner, this process's effective uid and whether it may write into the bundle's parent;
        // fails when the bundle's attributes cannot be read. Blocking.
        PlatformUpdater::CapabilityReader capability = PlatformUpdater::readSwapCapability;
        // The application bundle the agent runs from, if any.
        std::function<std::optional<std::filesystem::path>()> runningBundle = PlatformUpdater::installedAppBundleURL;
        // Starts the control tool so that it outlives the agent; returns once it runs, or fails with why not.
        PlatformUpdater::Launcher launch = [](const DetachedLaunchRequest& request) {
            ProcessLauncher::launchDetached(request);
        };
    };

    // The data root and the logger; `daemonMachService` from MIRVALO_DAEMON_MACH_SERVICE, else the daemon's own
    // service; `agentLabel` from MIRVALO_AGENT_LABEL, else "net.kelvandor.mirvalo.agentd" (on Linux the agent's
    // user unit), handed on unchanged; `daemonProbe` tells whether the daemon answers; `environment` is where
    // MIRVALO_INSTALLED_APP and MIRVALO_CTL_PATH are read, and the control tool's environment.
    struct Parts {
        std::filesystem::path rootURL;
        Logger logger;
        std::optional<std::string> daemonMachService;
        std::string agentLabel;
        std::function<bool(const std::string&)> daemonProbe;
        Environment environment;
        Host host{};
    };

    explicit PlatformUninstaller(Parts parts);

    // The uninstaller the agent builds: its parts from `environment`, the default probe.
    static PlatformUninstaller make(std::filesystem::path rootURL, Logger logger, const Environment& environment,
        std::function<bool(const std::string&)> daemonProbe);

    // Starts the control tool and gives the reply {"uninstalling": true, "route": "user-space" or "daemon",
    // "dataPreserved": true}. In order: the installed application (MIRVALO_INSTALLED_APP, else the bundle the agent
    // runs from; none: noInstallation); the application must be a real folder, not a link, named "*.app", that
    // does not hold the data root, or the launch is rejected; the route (refused: rejected); the control tool
    // (ctlMissing); the start; the notice "desinstalación lanzada — mirvaloctl desmonta la plataforma". Any other
    // failure (the bundle's attributes, the start) passes on. On every failure nothing was started. Blocks: the
    // daemon probe may wait for the daemon.
    JSONValue launchDetachedUninstall() const;

    // The "platform.uninstall" tool's work: launchDetachedUninstall() on the pool for blocking calls; a
    // PlatformUninstallError leaves as its rpcError(), any other failure unchanged.
    static std::function<Awaitable<JSONValue>()> toolOperation(std::shared_ptr<const PlatformUninstaller> uninstaller);

    // The route for the bundle at `installedApp`: userSpace when the user's rights suffice; otherwise daemon when
    // the daemon answers (probed only then, and only with a daemon service), else refused. Fails when the
    // bundle's attributes cannot be read.
    UninstallRoute resolveRoute(const std::filesystem::path& installedApp) const;

    // The control tool's arguments for `route` (userSpace or daemon).
    std::vector<std::string> arguments(const std::filesystem::path& installedApp, const UninstallRoute& route) const;

    // MIRVALO_CTL_PATH, else "mirvaloctl" beside the running executable (links resolved), or beside the first
    // argument when the executable cannot be told.
    static std::filesystem::path ctlURL(const Environment& environment);

    // Why user space cannot remove a bundle owned by `bundleOwner`, or nothing: euid 0 always can; the owner
    // needs the parent folder writable; anyone else cannot.
    static std::optional<std::string> uninstallCapabilityError(std::uint32_t bundleOwner, std::uint32_t euid,
        bool parentWritable);
    static UninstallRoute uninstallRoute(const std::optional<std::string>& capabilityError, bool daemonAvailable);

    // "ctl.uninstall.prepare", for local programs only (params ignored): quiets the agent for the control tool
    // that removes it, and answers {"prepared": true}. In order, each step after the one before: the event
    // "device.uninstalling" with {} to the control centre (dropped when not enrolled), a 0.3 s pause, the link
    // stopped, the supervisor shut down (every service stopped, none restarted), the enrolment forgotten. The
    // steps run as a task of their own, to their end even when the caller goes. A step that fails, or a file of
    // the enrolment that is still there afterwards, does not stop the later steps: it is logged at error and the
    // answer is -32603 with its text. Nothing restarts afterwards; the bus stays open.
    struct Preparation {
        std::function<Awaitable<void>()> announce;
        std::function<Awaitable<void>()> stopLink;
        std::function<Awaitable<void>()> stopServices;
        std::function<Awaitable<void>()> forgetEnrollment;
        // Files that must be gone once the enrolment is forgotten.
        std::vector<std::filesystem::path> enrollmentFiles;
        Logger logger;
        std::chrono::steady_clock::duration pause = std::chrono::milliseconds(300);
    };
    static Preparation preparation(std::shared_ptr<CCLink> link, std::shared_ptr<Supervisor> supervisor,
        std::shared_ptr<DeviceEnrollment> enrollment, std::vector<std::filesystem::path> enrollmentFiles,
        Logger logger);
    static void registerPrepareMethod(BusServer& bus, const Executor& executor, Preparation preparation);

private:
    Parts parts_;
};

} // namespace mirvalo
