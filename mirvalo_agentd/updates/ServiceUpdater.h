#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloCodeSign/BundleVerifier.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/AsyncLock.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"
#include "mirvalo_agentd/supervision/Supervisor.h"

namespace mirvalo {

class ConfigManager;
class ToolBroker;
class VendorTrust;

// Replaces an installed service by the version in a zip artifact and keeps the old version ready to come back:
// stage and verify, snapshot the configuration and state, run the new version's migration hook while the old one
// runs, stop the old one, park its bundle in "previous", put the new bundle under the old folder name, start it
// and watch it through a grace window; commit a healthy one, roll back an unhealthy one.
//
// Bundle folders under "services" and "previous" change only by one rename inside the data root, never by a
// copy, and a folder is removed by renaming it into the update's staging folder first, then deleting it there.
// So after a crash at any point "services/<folder>" is a whole bundle, or absent while "previous/<folder>" holds
// the whole old one, which start-up recovery moves back.
//
// Holds no state between calls. Every update holds the agent's operation lock from start to end, so an update
// never interleaves with another update, an install or a platform handover.
class ServiceUpdater {
public:
    class UpdateError : public Error {
    public:
        enum class Kind { notInstalled, sameArtifactRequired, rejected, dependencyProblem, migrationFailed,
                          rolledBack, rollbackAlsoFailed };
        // "<id> no está instalado — usa service.install"
        static UpdateError notInstalled(const std::string& id);
        // "el artefacto es de '<got>' pero el update apunta a '<expected>'"
        static UpdateError sameArtifactRequired(const std::string& expected, const std::string& got);
        // the text itself
        static UpdateError rejected(std::string text);
        // "dependencias: <finding>"
        static UpdateError dependencyProblem(const std::string& finding);
        // "migración de config falló: <reason>"
        static UpdateError migrationFailed(const std::string& reason);
        // "update de <id> <from>→<to> falló la ventana de gracia (<reason>) — rollback a <from> aplicado"
        static UpdateError rolledBack(const std::string& id, const std::string& from, const std::string& to,
                                      const std::string& reason);
        // "rollback de <id> falló: <reason>"
        static UpdateError rollbackAlsoFailed(const std::string& id, const std::string& reason);

        Kind kind() const noexcept { return kind_; }

    private:
        UpdateError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
        Kind kind_;
    };

    // Queues an event for the control centre (dropped when the device is not enrolled).
    using Publish = std::function<Awaitable<void>(std::string type, std::optional<JSONValue> payload)>;
    // Downloads and unpacks an artifact into `staging` and returns the one entry of "extracted" whose name ends
    // with `suffix` (the installer's staging).
    using Stage = std::function<Awaitable<std::filesystem::path>(std::string url, std::string sha256,
                                                                 std::filesystem::path staging, std::string suffix)>;
    // The supervisor's status, one report per service.
    using StatusReader = std::function<Awaitable<std::vector<Supervisor::StatusReport>>()>;
    // Told the name of each step of the road right before the step is taken (for tests that stop the agent at
    // each one); called on the update's task, must return at once.
    using StepObserver = std::function<void(std::string_view step)>;

    struct Parts {
        std::filesystem::path rootURL;
        // The agent's bundle verifier; used only without vendor trust.
        std::shared_ptr<const BundleVerifier> verifier;
        // Present when the vendor gate is provisioned; its seal alone then decides.
        std::shared_ptr<VendorTrust> vendorTrust;
        std::shared_ptr<Supervisor> supervisor;
        std::shared_ptr<ConfigManager> configManager;
        std::shared_ptr<ToolBroker> broker;
        Logger logger{"net.kelvandor.mirvalo.agentd", "ServiceUpdater"};
        Publish publish;
        Stage stage;
        // Shared with the installer and the platform handover.
        std::shared_ptr<AsyncLock> operationLock;
        std::chrono::milliseconds hookTimeLimit = std::chrono::seconds(30);
        StepObserver stepObserver;
    };

    explicit ServiceUpdater(Parts parts);

    const Parts& parts() const noexcept { return parts_; }

    // Updates the installed service that the artifact carries. Returns {"updated", "from", "to"}. Throws
    // UpdateError, the staging's errors, or a file-system error unchanged.
    Awaitable<JSONValue> update(std::string url, std::string sha256, std::optional<std::string> expectedId,
                                bool allowDowngrade) const;

    // --- Safeguards: snapshot, migration hook, grace window ---------------------------------------------------

    // The service's configuration files directly inside "config" ("<id>.local.json", "<id>.remote.json",
    // "<id>.meta.json" and their ".bak" copies), in the order of the listing; none when it cannot be listed.
    static std::vector<std::filesystem::path> configFiles(const std::filesystem::path& root, const std::string& id);
    // Copies the configuration files into snapshot/"config" and the folder "state/<id>" (when it exists) into
    // snapshot/"state". Throws the first file-system error.
    static void snapshotConfigAndState(const std::filesystem::path& root, const std::string& id,
                                       const std::filesystem::path& snapshot);
    // Puts the snapshot back: afterwards the configuration files and the state folder are exactly those of the
    // snapshot. Every step is done as far as the file system allows; nothing is reported.
    static void restoreConfigAndState(const std::filesystem::path& root, const std::string& id,
                                      const std::filesystem::path& snapshot) noexcept;

    // Runs `executable` with "--migrate-config <fromVersion>" in a process group of its own, its standard
    // streams on the null device, with MIRVALO_CONFIG_LOCAL_FILE and MIRVALO_STATE_DIR set. At `limit` the group
    // gets SIGTERM, then up to 2 s later SIGKILL, and the hook is reaped before this fails with
    // migrationFailed("hook excedió <limit>s"). A hook that ends leaves no member of its group behind either: the
    // group gets SIGKILL before the hook is reaped, while its id cannot name another group. A non-zero status
    // (128 + n for signal n) fails with migrationFailed("hook salió con código <status>"); a launch failure with
    // its own error. While it runs, `pidRecord` (when given) holds {"serviceId", "pid", "executable"}, so that the
    // next start can end a hook a dead agent left behind; it is removed once the hook has been reaped.
    static Awaitable<void> runMigrationHook(std::filesystem::path root, std::filesystem::path executable,
                                            std::string serviceId, std::string fromVersion,
                                            std::chrono::milliseconds limit,
                                            std::optional<std::filesystem::path> pidRecord);

    // The grace window read from MIRVALO_UPDATE_GRACE_MS (milliseconds; 5000 when unset or unusable; zero and
    // negative values as they are).
    static std::chrono::nanoseconds graceWindow(const Environment& environment);
    // Watches the service through the grace window (read afresh from the environment): nothing when healthy,
    // else the reason. `startLimit` is how long the service may take to reach running.
    static Awaitable<std::optional<std::string>> graceOutcome(StatusReader status, std::string id,
                                                              std::chrono::nanoseconds startLimit = std::chrono::seconds(20));

    // The name of the hook's pid record in the update's staging folder.
    static constexpr const char* hookRecordName = "migration-hook.json";

private:
    struct Road;
    Awaitable<JSONValue> doUpdate(std::string url, std::string sha256, std::optional<std::string> expectedId,
                                  bool allowDowngrade) const;
    Awaitable<JSONValue> runRoad(Road& road, std::string url, std::string sha256,
                                 std::optional<std::string> expectedId, bool allowDowngrade) const;
    // Back to the parked bundle and the snapshot; the old version is registered and started again.
    Awaitable<void> rollback(Road& road, std::string reason) const;
    Awaitable<void> registerAndStart(const RegisteredService& service) const;
    void step(std::string_view name) const;
    // Removes a bundle folder: renamed into the staging folder, then deleted there. Nothing when absent.
    void discard(Road& road, const std::filesystem::path& folder, std::string_view stepName) const;
    // With vendor trust, when the staged bundle's sealed monotonic version is below the recorded one (a downgrade
    // the gate let through because it was approved): lowers the record to it, remembering the old value.
    void lowerRecordForDowngrade(Road& road) const;

    Parts parts_;
};

} // namespace mirvalo
