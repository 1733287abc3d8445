#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// The platform update handover: the agent stages the platform artifact, decides how the installed platform
// can be swapped, starts the applier the artifact carries and leaves the swap to it (see ApplierContract.h).
class PlatformUpdater {
public:
    // Whether the privileged daemon answers on a mach service; blocks its calling thread, callable from any.
    using DaemonProbe = std::function<bool(const std::string& machService)>;

    // How long the default probe waits for the daemon's reply.
    static constexpr std::chrono::milliseconds daemonProbeLimit{std::chrono::seconds(5)};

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
};

} // namespace mirvalo
