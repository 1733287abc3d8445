#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloCodeSign/TeamTrust.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/MirvaloAgent.h"
#include "mirvalo_agentd/configuration/ConfigAPI.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/supervision/UIHub.h"
#include "mirvalo_agentd/trust/DaemonLink.h"
#include "mirvalo_agentd/trust/PrivilegedAPI.h"

namespace mirvalo {

class AuditStore;
class BundleVerifier;
class CCLink;
class CCLinkStore;
class ConfigManager;
class DeviceAuthorization;
class DeviceEnrollment;
class DiagCollector;
class FeatureFlagStore;
class FileSecretsStore;
class PlatformUninstaller;
class RootLayout;
class SQLiteDatabase;
class ToolBroker;
class VendorTrust;

// The running agent: it holds every component it builds for the whole of its life. Its
// start-up is one step after another, each a function of its own below; then it waits for
// a stop signal and stops in order.
class Agent {
public:
    // "net.kelvandor.mirvalo.agentd".
    static Logger makeLogger();

    Agent(MirvaloAgent options, Environment environment, Logger logger);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Start-up, main loop and orderly stop. Run it once.
    Awaitable<void> run();

    // The functions start-up hands to the components it joins.
    //
    // The log pusher: sends a followed service's line to its client as the notification
    // "ctl.log", the line as a JSON string; a client that is gone misses it.
    static LogBuffer::Pusher logPusher(std::shared_ptr<BusServer> bus);
    // The disconnect hook: a client that goes follows no log any more.
    static BusServer::DisconnectObserver disconnectHook(std::shared_ptr<LogBuffer> logBuffer);
    // The UI hub's observer and hooks. Each only starts a task on the hub and holds what it reaches weakly.
    // The state observer asks the hub to push the status; the tray-update hook hands it the "tray.update"
    // notifications of connections bound as services; the hello hook lets a connection bound as a local
    // program join with its capabilities; the disconnect hook lets a client leave.
    static Supervisor::StateObserver uiStateObserver(std::shared_ptr<UIHub> hub);
    static BusServer::NotificationObserver trayUpdateHook(std::shared_ptr<UIHub> hub);
    static BusServer::HelloObserver uiHelloHook(std::shared_ptr<BusServer> bus, std::shared_ptr<UIHub> hub);
    static BusServer::DisconnectObserver uiDisconnectHook(std::shared_ptr<UIHub> hub);
    // The restart a service asks for after a configuration change: stop, then start.
    static ConfigAPI::Restart restartService(std::shared_ptr<Supervisor> supervisor);
    // What "privileged.call" asks of the supervisor: the registered service of an id, and its check that a caller
    // is that service's current process.
    static PrivilegedAPI::Supervision privilegedSupervision(std::shared_ptr<Supervisor> supervisor);
    // The grant-sync observer: starts a task that, once its turn on the link has come, reads the manifest of
    // every service the supervisor holds and offers their grants to the daemon.
    static Supervisor::StateObserver grantSyncObserver(std::shared_ptr<Supervisor> supervisor,
        std::shared_ptr<DaemonLink> link);

private:
    // Start-up, in its order.
    void validateOptions() const;
    void layOutRoot();
    void removeInterruptedWrites() const;
    void announceStart() const;
    void seedVendorAllowlist() const;
    void loadVendorTrust();
    void writePidFile() const;
    Awaitable<void> assemble();
    Awaitable<void> failStartUp(std::exception_ptr failure);
    void raiseDescriptorLimit() const;
    void loadTeamTrust();
    void buildCore();
    Awaitable<void> installLogPusher();
    void buildUIHub();
    void installUIObservers();
    void registerControlMethods();
    Awaitable<void> buildConfigManager();
    void registerConfigMethods();
    void openSecretsAndFlags();
    void buildDeviceEnrollment();
    void startMachineEnrollment();
    void buildDeviceAuthorization();
    Awaitable<void> stopDeviceAuthorization();
    void cancelMachineEnrollment();
    void openAuditDatabase();
    Awaitable<void> buildToolBroker();
    void buildPlatformUninstaller();
    Awaitable<void> registerToolMethods();
    void openControlCentreStore();
    void buildControlCentreLink();
    void installEventSink();
    void registerLinkStatusMethod();
    void registerDiagnosticsMethod();
    void registerUninstallPrepareMethod();
    Awaitable<void> startBus();
    void buildBundleVerifier();
    void announceVendorGate();
    void scanServices();
    void expectDiscoveredServices();
    Awaitable<void> registerServiceSubjects();
    Awaitable<void> registerServiceTools();
    void buildDaemonLink();
    void installGrantSync();
    Awaitable<void> bootstrapServices();
    Awaitable<void> removeQuarantinedTools();
    Awaitable<void> startDevWatcher();
    Awaitable<void> startControlCentreLink();

    // Main loop and orderly stop.
    Awaitable<void> awaitStopSignal();
    void writeHealthFile() const;
    Awaitable<void> stopInOrder();
    Awaitable<void> stopControlCentreLink();
    Awaitable<void> closeDaemonLink();
    void removePidFile() const;

    const MirvaloAgent options_;
    const Environment environment_;
    const Logger logger_;

    std::unique_ptr<RootLayout> layout_;
    std::shared_ptr<VendorTrust> vendorTrust_;      // none: the vendor gate is not provisioned
    std::optional<TeamTrust> teamTrust_;            // none: the code-signature gate is not provisioned
    std::shared_ptr<BusServer> bus_;
    std::shared_ptr<LogBuffer> logBuffer_;
    std::shared_ptr<Supervisor> supervisor_;
    std::shared_ptr<Supervisor::IdentityHook> serviceIdentity_;
    std::shared_ptr<UIHub> uiHub_;
    std::shared_ptr<ConfigManager> configManager_;
    std::unique_ptr<FileSecretsStore> secrets_;
    std::unique_ptr<FeatureFlagStore> featureFlags_;
    std::shared_ptr<DeviceEnrollment> deviceEnrollment_;
    Task<void> machineEnrollment_; // cancelled by a failed start-up and by the orderly stop
    std::shared_ptr<DeviceAuthorization> deviceAuthorization_;
    std::shared_ptr<SQLiteDatabase> database_;
    std::shared_ptr<AuditStore> auditStore_;
    std::shared_ptr<ToolBroker> toolBroker_;
    std::shared_ptr<const PlatformUninstaller> platformUninstaller_;
    std::shared_ptr<CCLinkStore> controlCentreStore_;
    std::shared_ptr<CCLink> controlCentreLink_;
    std::shared_ptr<DiagCollector> diagCollector_;
    std::shared_ptr<const BundleVerifier> bundleVerifier_; // shared with whatever admits bundles
    std::vector<RegisteredService> discovered_;
    std::shared_ptr<DaemonLink> daemonLink_;
};

} // namespace mirvalo
