#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/AsyncLock.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

class VendorTrust;

// The platform update handover: the agent stages the platform artifact, checks its vendor seal, decides how the
// installed platform can be swapped, starts the applier the artifact carries and leaves the swap to it; the
// caller then stops the agent. What the applier is handed and what it owns is written in APPLIER.md.
//
// Two swap backends: the app-bundle backend when the running agent lies in an app bundle (X.app/Contents/MacOS),
// whose swap happens in user space or through the privileged daemon; the directory backend otherwise, over
// "platform/current" and "platform/previous" of the data root.
//
// One applier per agent run: once one started, every later call is refused before any download (two appliers
// could lose the rollback copy of each other).
class PlatformUpdater {
public:
    class PlatformUpdateError : public Error {
    public:
        enum class Kind { rejected, applierMissing, trustNotProvisioned };

        static PlatformUpdateError rejected(std::string text);                    // the text itself
        static PlatformUpdateError applierMissing(const std::filesystem::path& path);
        static PlatformUpdateError trustNotProvisioned();

        Kind kind() const noexcept { return kind_; }
        // How the command handler answers it: -32602 with the description.
        JSONRPCError rpcError() const;

    private:
        PlatformUpdateError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

        Kind kind_;
    };

    // The route of an app-bundle swap.
    struct SwapRoute {
        enum class Kind { userSpace, viaDaemon, refused };

        Kind kind = Kind::userSpace;
        std::string message; // refused only: why

        friend bool operator==(const SwapRoute&, const SwapRoute&) = default;
    };

    // Whether the privileged daemon answers on a mach service; blocks its calling thread, callable from any.
    using DaemonProbe = std::function<bool(const std::string& machService)>;
    // Downloads the artifact, compares its SHA-256, unpacks it into `staging` and returns its one top-level
    // entry ending in `suffix` (the installer's staging).
    using Stager = std::function<Awaitable<std::filesystem::path>(
        std::string url, std::string sha256, std::filesystem::path staging, std::string suffix)>;
    // Removes a staging folder, ignoring errors.
    using StagingRemover = std::function<Awaitable<void>(std::filesystem::path staging)>;

    // What decides an app-bundle swap's route about the installed app: its owner, this process's effective uid,
    // and whether this process may write into the app's parent folder.
    struct SwapCapability {
        std::uint32_t owner = 0;
        std::uint32_t euid = 0;
        bool parentWritable = false;
    };
    // Reads them for an installed app; throws the file system's error. Blocking.
    using CapabilityReader = std::function<SwapCapability(const std::filesystem::path& installedApp)>;
    // Starts the applier; returns once it really started. Blocking.
    using Launcher = std::function<void(const DetachedLaunchRequest& request)>;

    struct Parts {
        std::filesystem::path rootURL;
        std::shared_ptr<const VendorTrust> vendorTrust; // none: the vendor gate is not provisioned
        Logger logger;
        std::optional<std::string> daemonMachService{};
        DaemonProbe daemonProbe{};
        Stager stage{};
        StagingRemover removeStaging{};
        // Held from the route's choice to the applier's start, so that no installation or service update runs
        // meanwhile; none: a lock of the updater's own.
        std::shared_ptr<AsyncLock> operationLock{};
        // The rest have defaults: the running program's bundle, the file system's attributes, the detached
        // launch with this process's environment and folder.
        std::function<std::optional<std::filesystem::path>()> installedApp = installedAppBundleURL;
        CapabilityReader capability = readSwapCapability;
        Launcher launch = [](const DetachedLaunchRequest& request) { ProcessLauncher::launchDetached(request); };
    };

    static constexpr const char* platformSuffix = ".mirvaloplatform";
    // The applier inside the staged bundle.
    static std::string applierRelativePath();
    // How long the default probe waits for the daemon's reply.
    static constexpr std::chrono::milliseconds daemonProbeLimit{std::chrono::seconds(5)};
    static constexpr std::int64_t defaultGraceMs = 30000;

    explicit PlatformUpdater(Parts parts);

    // Stages the platform artifact at `url` in "platform/staged-<UUID>", checks it and starts its applier.
    // Returns {"staged": true, "to": sealed version, "monotonic": sealed monotonic version}. Throws
    // PlatformUpdateError, the staging's errors, the file system's error about the installed app, or the
    // launch's error (the staging folder then stays, for the applier's absence to be repaired at start-up).
    // Every other failure leaves no staging folder.
    Awaitable<JSONValue> stageAndLaunchApplier(std::string url, std::string sha256);

    // MIRVALO_PLATFORM_GRACE_MS when it is a decimal integer ([+-]?[0-9]+) within 64 bits, else 30000.
    static std::int64_t graceMs(const Environment& environment);
    static std::int64_t graceMs();

    // Nothing when user space can swap; otherwise why not (table of the swap rules).
    static std::optional<std::string> swapCapabilityError(std::uint32_t bundleOwner, std::uint32_t euid,
        bool parentWritable);
    static SwapRoute swapRoute(const std::optional<std::string>& capabilityError, bool daemonAvailable);

    // The default capability reader: stat(2) for the owner, faccessat(2) with the effective ids for the parent.
    static SwapCapability readSwapCapability(const std::filesystem::path& installedApp);

    // The default probe: "daemon.info" with empty arguments, no correlation or service id; true when the
    // daemon's reply says ok. No daemon, a dropped connection, no reply within `limit`, a reply that does not
    // decode: false. The client is closed in every case.
    static bool probeDaemon(const std::string& machService, std::chrono::milliseconds limit = daemonProbeLimit);
    static DaemonProbe defaultDaemonProbe();

    // Runs `probe` on the pool for blocking calls, so that the event loop goes on meanwhile.
    static Awaitable<bool> probeOffLoop(DaemonProbe probe, std::string machService);

    // The app bundle that holds the running executable (links resolved, three levels up, extension "app"),
    // or nothing.
    static std::optional<std::filesystem::path> installedAppBundleURL();

private:
    // True when the swap must go through the daemon, false for user space; throws PlatformUpdateError::rejected
    // or the attribute-reading error.
    Awaitable<bool> resolvePrivilegedSwap(std::filesystem::path installedApp) const;
    // The backend's arguments for a staged bundle; removes the staging folder and throws when the bundle does
    // not carry exactly one app.
    Awaitable<std::vector<std::string>> backendArguments(const std::filesystem::path& bundle,
        const std::filesystem::path& staging, const std::optional<std::filesystem::path>& installedApp,
        bool viaDaemon) const;
    // Fails with the refusal of a second applier.
    void refuseWhenLaunched() const;
    // Starts the applier unless one was started already in this run (false then). Blocking.
    bool launchOnce(const DetachedLaunchRequest& request);
    std::filesystem::path inRoot(const char* relative) const;

    Parts parts_;
    mutable std::mutex launchLock_;
    bool launched_ = false; // guarded by launchLock_
};

} // namespace mirvalo
