#include "mirvalo_agentd/Agent.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/DescriptorLimit.h"
#include "MirvaloProduct/ProductIdentity.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/VendorSeed.h"
#include "mirvalo_agentd/RootLayout.h"
#include "mirvalo_agentd/configuration/ConfigAPI.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/FeatureFlagStore.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"
#include "mirvalo_agentd/controlcentre/CCLink.h"
#include "mirvalo_agentd/controlcentre/DeviceAuthorization.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "mirvalo_agentd/controlcentre/EnrollAPI.h"
#include "mirvalo_agentd/controlcentre/MachineEnrollment.h"
#include "mirvalo_agentd/diagnostics/DiagCollector.h"
#include "mirvalo_agentd/supervision/CtlAPI.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/Spawner.h"
#include "mirvalo_agentd/tools/BrokerAPI.h"
#include "mirvalo_agentd/tools/FeatureFlagProvider.h"
#include "mirvalo_agentd/tools/PlatformTools.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "mirvalo_agentd/trust/CodeSignPeerVerifier.h"
#include "mirvalo_agentd/trust/CompositeVerifier.h"
#include "mirvalo_agentd/trust/DevVerifier.h"
#include "mirvalo_agentd/trust/HelloIdentity.h"
#include "mirvalo_agentd/trust/LocalCaller.h"
#include "mirvalo_agentd/trust/VendorGateVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "mirvalo_agentd/trust/VendorTrustAPI.h"
#include "mirvalo_agentd/updates/PlatformUninstaller.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

constexpr const char* pidFilePath = "run/agentd.pid";
constexpr const char* busSocketPath = "run/bus.sock";
// The notification that carries a followed log line to its client.
constexpr const char* logNotification = "ctl.log";
constexpr const char* healthFilePath = "run/platform-health";

template <class Range, class Text>
std::string joined(const Range& items, Text text)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += text(item);
    }
    return out;
}

// Asio puts a signal's default action back when the last set that waits for it goes away.
// The stop signals' set therefore stays for the rest of the process: a signal that arrives
// while the agent is already on its way out changes nothing.
std::shared_ptr<boost::asio::signal_set> keptForTheProcess(std::shared_ptr<boost::asio::signal_set> signals)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<boost::asio::signal_set>>();
    std::lock_guard lock(mutex);
    kept->push_back(signals);
    return signals;
}

// The three questions the daemon link and "privileged.call" ask of the supervisor, while it exists.
Awaitable<std::optional<ServiceManifest>> registeredManifest(std::weak_ptr<Supervisor> weak, std::string id)
{
    auto supervisor = weak.lock();
    if (!supervisor) co_return std::nullopt;
    std::optional<RegisteredService> service = co_await supervisor->registeredService(std::move(id));
    if (!service) co_return std::nullopt;
    co_return std::move(service->manifest);
}

Awaitable<BusServer::IdentityDecision> serviceProcessCheck(std::weak_ptr<Supervisor> weak,
    BusServer::CallerContext caller)
{
    auto supervisor = weak.lock();
    if (!supervisor) co_return BusServer::IdentityDecision::refuse("identidad no verificada: " + caller.clientId);
    co_return co_await supervisor->checkHelloIdentity(std::move(caller));
}

Awaitable<std::vector<ServiceManifest>> registeredManifests(std::weak_ptr<Supervisor> weak)
{
    auto supervisor = weak.lock();
    // Without the supervisor there is no table to offer, not an empty one.
    if (!supervisor) throw std::runtime_error("supervisor terminado");
    co_return co_await supervisor->registeredManifests();
}

// A hook's task keeps the object it works on until its operation ends: the hook holds the object weakly, and
// the agent may let it go while the task waits for its turn.
template <class Object>
Awaitable<void> keepingAlive([[maybe_unused]] std::shared_ptr<Object> object, Awaitable<void> operation)
{
    co_await std::move(operation);
}

} // namespace

// ---- The agent -----------------------------------------------------------------------------

Logger Agent::makeLogger()
{
    return Logger("net.kelvandor.mirvalo.agentd", "mirvalo_agentd");
}

Agent::Agent(MirvaloAgent options, Environment environment, Logger logger)
    : options_(std::move(options)), environment_(std::move(environment)), logger_(std::move(logger))
{
}

Agent::~Agent() = default;

Awaitable<void> Agent::run()
{
    validateOptions();
    layOutRoot();
    announceStart();
    removeInterruptedWrites();
    seedVendorAllowlist();
    loadVendorTrust();
    writePidFile();
    co_await assemble();

    co_await awaitStopSignal();
    co_await stopInOrder();
}

// Every failure of start-up after the pid file comes through here, once.
Awaitable<void> Agent::assemble()
{
    std::exception_ptr failure;
    try {
        raiseDescriptorLimit();
        loadTeamTrust();
        buildCore();
        co_await installLogPusher();
        buildUIHub();
        installUIObservers();
        registerControlMethods();
        co_await buildConfigManager();
        registerConfigMethods();
        openSecretsAndFlags();
        buildDeviceEnrollment();
        startMachineEnrollment();
        buildDeviceAuthorization();
        openAuditDatabase();
        co_await buildToolBroker();
        buildPlatformUninstaller();
        co_await registerToolMethods();
        openControlCentreStore();
        buildControlCentreLink();
        installEventSink();
        registerLinkStatusMethod();
        registerDiagnosticsMethod();
        registerUninstallPrepareMethod();
        co_await startBus();
        buildBundleVerifier();
        announceVendorGate();
        scanServices();
        expectDiscoveredServices();
        co_await registerServiceSubjects();
        co_await registerServiceTools();
        buildDaemonLink();
        installGrantSync();
        co_await bootstrapServices();
        co_await removeQuarantinedTools();
        co_await startDevWatcher();
        co_await startControlCentreLink();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await failStartUp(failure);
}

Awaitable<void> Agent::failStartUp(std::exception_ptr failure)
{
    // Nothing built so far needs more than the end of the process: the pid file stays, and
    // the components go with the process.
    cancelMachineEnrollment();
    std::rethrow_exception(failure);
    co_return;
}

void Agent::validateOptions() const
{
    options_.validate();
}

void Agent::layOutRoot()
{
    const std::string root = options_.root
        ? *options_.root
        : ProductIdentity::resolve(environment_).applicationSupportRoot().string();
    layout_ = std::make_unique<RootLayout>(root);
}

// A write cut short by a crash leaves its temporary sibling behind; the file it was replacing kept its content.
void Agent::removeInterruptedWrites() const
{
    for (const std::filesystem::path& removed : layout_->removeInterruptedWrites())
        logger_.info("escritura interrumpida descartada", {{"path", removed.string()}});
}

void Agent::announceStart() const
{
    logger_.info(std::string("mirvalo-agentd (") + (options_.dev ? "dev" : "prod") + ") arrancando",
        {{"root", layout_->rootURL().string()},
            {"protocol", std::string(MirvaloProtocolInfo::protocolVersion)},
            {"tccDisclaim", Spawner::disclaimAvailable() ? "true" : "false"}});
}

void Agent::seedVendorAllowlist() const
{
    const auto seed = VendorSeed::resolveSeedURL(environment_, ApplicationPaths::runningExecutable());
    if (!seed) return;
    try {
        if (VendorSeed::seedIfAbsent(layout_->rootURL(), *seed)) {
            logger_.info("allowlist vendor sembrada desde la distribución");
        }
    } catch (const std::exception&) {
        // A seed that cannot be copied counts as none; production stops at the next step.
    }
}

void Agent::loadVendorTrust()
{
    vendorTrust_ = VendorTrust::loadIfProvisioned(layout_->rootURL(), logger_);
    if (!vendorTrust_ && !options_.dev) {
        logger_.error(MirvaloAgent::VendorGateMissing::text);
        throw MirvaloAgent::VendorGateMissing();
    }
}

void Agent::writePidFile() const
{
    try {
        AtomicFile::replace(std::to_string(::getpid()), layout_->url(pidFilePath));
    } catch (const std::exception&) {
        // The agent runs on without a pid file.
    }
}

// Every bus client holds a descriptor of the agent: a default soft limit of 1,024 would refuse clients long
// before the agent is busy. The programs it starts get the limit it was given back (ProcessLauncher).
void Agent::raiseDescriptorLimit() const
{
    try {
        const DescriptorLimit::Raise raise = DescriptorLimit::raiseToHardLimit();
        if (raise.after.rlim_cur != raise.before.rlim_cur) {
            logger_.info("límite de descriptores elevado", {{"antes", std::to_string(raise.before.rlim_cur)},
                                                               {"ahora", std::to_string(raise.after.rlim_cur)}});
        }
    } catch (const std::exception& error) {
        // The agent serves on with the limit it has.
        logger_.warning(std::string("no se pudo elevar el límite de descriptores: ") + error.what());
    }
}

void Agent::loadTeamTrust()
{
    teamTrust_ = TeamTrust::loadIfProvisioned(layout_->rootURL(), logger_);
}

void Agent::buildCore()
{
    const bool enforce = teamTrust_ && !options_.dev;
    BusServer::Configuration configuration;
    configuration.socketPath = layout_->url(busSocketPath).string();
    configuration.protocolVersion = std::string(MirvaloProtocolInfo::protocolVersion);
    configuration.capabilities = {"traces"};
    configuration.maxFrameLength = 16 * 1024 * 1024;
    if (teamTrust_) configuration.peerVerifier = std::make_shared<CodeSignPeerVerifier>(teamTrust_->teamIds, enforce);
    // The supervisor comes after the bus; its check of service ids reaches the bus through a hook that it is
    // attached to once it exists. Outside development a local program's claim always needs the agent's own
    // signature, whether or not the teams are provisioned; service ids rest on pids in every mode.
    serviceIdentity_ = Supervisor::IdentityHook::make();
    configuration.identityCheck = HelloIdentity::identityCheck(serviceIdentity_->check(),
        HelloIdentity::ownTeam(CodeSignVerifier::systemCodeSigning()), !options_.dev, logger_,
        CodeSignVerifier::systemCodeSigning());
    bus_ = BusServer::make(std::move(configuration));

    const Executor executor = EventLoop::shared().executor();
    logBuffer_ = std::make_shared<LogBuffer>(executor);
    supervisor_ = Supervisor::make(executor, bus_, layout_->url(busSocketPath).string(), layout_->rootURL(),
        PidRegistry(layout_->url("run/pids.json"), logger_), logBuffer_, logger_,
        Supervisor::Timings::fromEnvironment(environment_));
    serviceIdentity_->attach(supervisor_);
}

Awaitable<void> Agent::installLogPusher()
{
    co_await logBuffer_->setPusher(logPusher(bus_));
}

void Agent::buildUIHub()
{
    uiHub_ = std::make_shared<UIHub>(EventLoop::shared().executor(), bus_, supervisor_, logger_);
}

// The hub's state observer is the supervisor's first; on the bus the tray updates, then the hellos, then the
// disconnections.
void Agent::installUIObservers()
{
    supervisor_->onStateChange(uiStateObserver(uiHub_));
    bus_->onNotification(trayUpdateHook(uiHub_));
    bus_->onHello(uiHelloHook(bus_, uiHub_));
    bus_->onDisconnect(uiDisconnectHook(uiHub_));
    bus_->onDisconnect(disconnectHook(logBuffer_));
}

void Agent::registerControlMethods()
{
    CtlAPI::registerMethods(*bus_, supervisor_, logBuffer_, uiHub_);
}

void Agent::registerConfigMethods()
{
    ConfigAPI::registerMethods(bus_, configManager_, restartService(supervisor_), logger_);
}

// The configuration manager on "config", with "platform" as its first subject. The platform's
// schema is fixed when the program is built: a property without description or x-risk is a
// defect of the build, and the agent ends at once.
Awaitable<void> Agent::buildConfigManager()
{
    const SchemaNode& platform = PlatformConfigSchema::schema();
    if (!platform.configDocumentationViolations("$").empty()) std::abort();
    configManager_ = std::make_shared<ConfigManager>(EventLoop::shared().executor(), layout_->url("config"), logger_);
    co_await configManager_->registerSubject("platform", platform);
}

void Agent::openSecretsAndFlags()
{
    secrets_ = std::make_unique<FileSecretsStore>(layout_->url("secrets"));
    featureFlags_ = std::make_unique<FeatureFlagStore>(layout_->url("config/flags.json"));
}

// The device's enrolment with the control centre, on "secrets" and "config/cc.json".
void Agent::buildDeviceEnrollment()
{
    deviceEnrollment_ = std::make_shared<DeviceEnrollment>(EventLoop::shared().executor(), *secrets_,
        layout_->url("config"), logger_,
        DeviceEnrollment::Options{.environment = environment_, .developmentMode = options_.dev});
}

// The enrolment from the machine-wide file runs beside the rest of the agent; then "ctl.enroll".
void Agent::startMachineEnrollment()
{
    const auto file =
        MachineEnrollment::fileURL(environment_, ProductIdentity::resolve(environment_).dataDirName);
    machineEnrollment_ = MachineEnrollment::start(file, deviceEnrollment_, logger_,
        MachineEnrollment::retryPause(environment_));
    EnrollAPI::registerMethod(*bus_, deviceEnrollment_);
}

// The device-code flow over the same device enrolment; then its three "ctl.cc.connect" methods.
void Agent::buildDeviceAuthorization()
{
    deviceAuthorization_ = std::make_shared<DeviceAuthorization>(EventLoop::shared().executor(), deviceEnrollment_,
        logger_, DeviceAuthorization::Options{.environment = environment_, .developmentMode = options_.dev});
    DeviceAuthorization::registerMethods(*bus_, deviceAuthorization_);
}

// A flow under way ends before the loops do.
Awaitable<void> Agent::stopDeviceAuthorization()
{
    if (deviceAuthorization_) co_await deviceAuthorization_->stop();
}

void Agent::cancelMachineEnrollment()
{
    if (machineEnrollment_) machineEnrollment_.cancel();
}

void Agent::openAuditDatabase()
{
    database_ = std::make_shared<SQLiteDatabase>(layout_->url("run/audit.sqlite").string());
    auditStore_ = std::make_shared<AuditStore>(database_, AuditStore::Clock{}, logger_);
}

// The tool broker over the audit store; results beyond 64 KiB go to files under "run/payloads". Which tools
// are switched off is read from "config/flags.json" again at every listing.
Awaitable<void> Agent::buildToolBroker()
{
    toolBroker_ = ToolBroker::make(EventLoop::shared().executor(), auditStore_, logger_, layout_->url("run/payloads"),
        ToolBroker::defaultLargePayloadThreshold);
    co_await toolBroker_->setFlags(featureFlagProvider(*featureFlags_));
}

// The platform's tools and the eight tool methods, before the bus opens, so every connection has them.
Awaitable<void> Agent::registerToolMethods()
{
    co_await BrokerAPI::registerMethods(bus_, toolBroker_, auditStore_,
        PlatformTools::all(supervisor_, configManager_, PlatformUninstaller::toolOperation(platformUninstaller_)),
        logger_);
}

// The uninstaller behind "platform.uninstall": it hands the agent's own root and unit to the control tool.
void Agent::buildPlatformUninstaller()
{
    platformUninstaller_ = std::make_shared<const PlatformUninstaller>(
        PlatformUninstaller::make(layout_->rootURL(), logger_, environment_, PlatformUpdater::defaultDaemonProbe()));
}

void Agent::openControlCentreStore()
{
    controlCentreStore_ = std::make_shared<CCLinkStore>(database_);
}

// "ctl.diag.collect", before the bus listens; the bundle carries the link's status report.
// The link is built idle: it starts only once the services run.
void Agent::buildControlCentreLink()
{
    controlCentreLink_ = std::make_shared<CCLink>(EventLoop::shared().executor(),
        CCLink::Parts{.enrollment = deviceEnrollment_,
            .store = controlCentreStore_,
            .services = CCLink::supervisorRows(supervisor_),
            .configEpochs = CCLink::currentEpochs(configManager_),
            .logger = logger_,
            .timings = CCLink::Timings::fromEnvironment(environment_),
            .connector = CCLink::webSocketConnector(),
            .developmentMode = options_.dev});
}

// The supervisor's events for the control centre: each is published by a task of its own.
void Agent::installEventSink()
{
    supervisor_->onEvent(CCLink::eventSink(controlCentreLink_));
}

void Agent::registerLinkStatusMethod()
{
    CCLink::registerStatusMethod(*bus_, controlCentreLink_);
}

void Agent::registerDiagnosticsMethod()
{
    diagCollector_ = std::make_shared<DiagCollector>(EventLoop::shared().executor(),
        DiagCollector::Sources{.root = layout_->rootURL(),
            .supervisor = supervisor_,
            .configManager = configManager_,
            .logBuffer = logBuffer_,
            .store = controlCentreStore_,
            .linkReport = [link = controlCentreLink_] { return link->statusReport(); }});
    DiagCollector::registerMethod(*bus_, diagCollector_);
}

// "ctl.uninstall.prepare", the last method before the bus listens: it quiets the link, the services and the
// enrolment for the control tool that removes the platform.
void Agent::registerUninstallPrepareMethod()
{
    PlatformUninstaller::registerPrepareMethod(*bus_, EventLoop::shared().executor(),
        PlatformUninstaller::preparation(controlCentreLink_, supervisor_, deviceEnrollment_,
            {layout_->url("config/cc.json"), secrets_->fileURL(DeviceEnrollment::deviceTokenSecret)}, logger_));
}

Awaitable<void> Agent::startBus()
{
    co_await bus_->start();
}

void Agent::buildBundleVerifier()
{
    std::vector<std::shared_ptr<const BundleVerifier>> gates;
    if (vendorTrust_) gates.push_back(std::make_shared<VendorGateVerifier>(vendorTrust_));
    if (teamTrust_) gates.push_back(std::make_shared<CodeSignVerifier>(teamTrust_->teamIds));
    if (gates.empty()) {
        bundleVerifier_ = std::make_shared<DevVerifier>();
    } else {
        bundleVerifier_ = std::make_shared<CompositeVerifier>(std::move(gates));
    }

    if (teamTrust_) {
        logger_.info("gate del SO activo",
            {{"revision", std::to_string(teamTrust_->revision)},
                {"teams", joined(teamTrust_->teamIds, [](const std::string& team) { return team; })}});
    } else if (!options_.dev) {
        logger_.warning("gate del SO permisivo: vendor/teams.json no provisionado");
    }
}

// Only with a vendor trust, and only once the bus listens: a connection whose hello came earlier has neither
// vendor method.
void Agent::announceVendorGate()
{
    if (!vendorTrust_) return;
    const VendorAllowlist allowlist = vendorTrust_->allowlist();
    logger_.info("gate vendor activo",
        {{"revision", std::to_string(allowlist.revision)},
            {"keys", joined(allowlist.keys, [](const VendorKey& key) { return key.keyId; })}});
    VendorTrustAPI::registerMethods(*bus_, vendorTrust_);
}

void Agent::scanServices()
{
    const ServiceRegistry registry(logger_, bundleVerifier_);
    discovered_ = registry.scan(layout_->url("services"));
}

// From the scan on, nobody but a discovered service's own process takes its id, even before the supervisor
// registers it.
void Agent::expectDiscoveredServices()
{
    std::vector<std::string> ids;
    for (const RegisteredService& service : discovered_)
        ids.push_back(service.manifest.id);
    serviceIdentity_->expect(ids);
}

// Every discovered service is a configuration subject, with its manifest's schema or none, in
// the order of the scan, before any of them starts.
Awaitable<void> Agent::registerServiceSubjects()
{
    for (const RegisteredService& service : discovered_) {
        co_await configManager_->registerSubject(service.manifest.id, service.manifest.configSchema);
    }
}

// The bus runs already: a connection whose hello came earlier does not have "privileged.call".
void Agent::buildDaemonLink()
{
    daemonLink_ = DaemonLink::make(EventLoop::shared().executor(), DaemonLink::machService(environment_), logger_);
    PrivilegedAPI::registerMethod(*bus_, privilegedSupervision(supervisor_), daemonLink_);
}

// The supervisor's second state observer, after the UI hub's.
void Agent::installGrantSync()
{
    supervisor_->onStateChange(grantSyncObserver(supervisor_, daemonLink_));
}

// Every discovered service's tools and grants, in the order of the scan.
Awaitable<void> Agent::registerServiceTools()
{
    for (const RegisteredService& service : discovered_) {
        co_await toolBroker_->registerFromManifest(service.manifest);
    }
}

Awaitable<void> Agent::bootstrapServices()
{
    co_await supervisor_->bootstrap(discovered_);
}

// A quarantined service's tools cannot be called: they go, ids ascending.
Awaitable<void> Agent::removeQuarantinedTools()
{
    std::vector<std::string> quarantined = co_await supervisor_->quarantinedServices();
    std::sort(quarantined.begin(), quarantined.end());
    for (std::string& id : quarantined) {
        co_await toolBroker_->removeOwner(std::move(id));
    }
}

Awaitable<void> Agent::startDevWatcher()
{
    if (options_.watch) co_await supervisor_->startDevWatcher();
}

// The last step of start-up.
Awaitable<void> Agent::startControlCentreLink()
{
    co_await controlCentreLink_->start();
}

// ---- Main loop and orderly stop ------------------------------------------------------------

Awaitable<void> Agent::awaitStopSignal()
{
    // From here on SIGTERM and SIGINT wake this wait instead of ending the process. Before
    // this point they keep the action the process inherited.
    auto executor = co_await boost::asio::this_coro::executor;
    auto signals = keptForTheProcess(std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT));

    logger_.info("plataforma arriba", {{"services", std::to_string(discovered_.size())}});
    writeHealthFile();

    co_await signals->async_wait(boost::asio::use_awaitable);
}

void Agent::writeHealthFile() const
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    try {
        AtomicFile::replace(std::to_string(::getpid()) + " " + MirvaloJSON::formatDate(now),
            layout_->url(healthFilePath));
    } catch (const std::exception&) {
        // The applier then finds no health file; the agent runs on.
    }
}

Awaitable<void> Agent::stopInOrder()
{
    logger_.info("señal recibida — parada ordenada");
    // A step that fails is logged and the stop goes on: it always ends with status 0.
    std::exception_ptr failure;
    co_await stopControlCentreLink();
    try {
        co_await supervisor_->shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) logger_.error("parada de los servicios: " + failureText(std::exchange(failure, nullptr)));
    try {
        co_await bus_->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) logger_.error("parada del bus: " + failureText(failure));
    co_await closeDaemonLink();
    removePidFile();
    cancelMachineEnrollment();
    co_await stopDeviceAuthorization();
    co_return;
}

// The link receives nothing more from here on; its task is not awaited.
Awaitable<void> Agent::stopControlCentreLink()
{
    co_await controlCentreLink_->stopLink();
}

// The grant syncs that the services' stops started end before the loops do.
Awaitable<void> Agent::closeDaemonLink()
{
    if (daemonLink_) co_await daemonLink_->close();
}

void Agent::removePidFile() const
{
    std::error_code ignored;
    fs::remove(layout_->url(pidFilePath), ignored);
}

// ---- The functions handed out ---------------------------------------------------------------

LogBuffer::Pusher Agent::logPusher(std::shared_ptr<BusServer> bus)
{
    // The bus and the log buffer refer to each other through their hooks; weakly, so that
    // both go when the agent lets them go.
    return [weak = std::weak_ptr<BusServer>(bus)](std::string clientId, std::string line) -> Awaitable<void> {
        if (auto bus = weak.lock()) {
            // Only local programs follow logs.
            co_await bus->push(std::move(clientId), std::string(logNotification), JSONValue(std::move(line)),
                BusServer::Binding::localProgram);
        }
    };
}

BusServer::DisconnectObserver Agent::disconnectHook(std::shared_ptr<LogBuffer> logBuffer)
{
    return [weak = std::weak_ptr<LogBuffer>(logBuffer)](const std::optional<std::string>& clientId) {
        auto logBuffer = weak.lock();
        if (clientId && logBuffer) spawn(logBuffer->strand(), keepingAlive(logBuffer, logBuffer->unfollow(*clientId)));
    };
}

Supervisor::StateObserver Agent::uiStateObserver(std::shared_ptr<UIHub> hub)
{
    return [weak = std::weak_ptr<UIHub>(hub)] {
        if (auto hub = weak.lock()) spawn(hub->strand(), keepingAlive(hub, hub->stateChanged()));
    };
}

BusServer::NotificationObserver Agent::trayUpdateHook(std::shared_ptr<UIHub> hub)
{
    return [weak = std::weak_ptr<UIHub>(hub)](const BusServer::CallerContext& caller, const std::string& method,
               const std::optional<JSONValue>& params) {
        // Tray values are a service's own: an unbound or local sender publishes nothing.
        if (method != BusMethod::trayUpdate || caller.binding != BusServer::Binding::service) return;
        if (auto hub = weak.lock())
            spawn(hub->strand(), keepingAlive(hub, hub->serviceSentTrayUpdate(caller.clientId, params)));
    };
}

BusServer::HelloObserver Agent::uiHelloHook(std::shared_ptr<BusServer> bus, std::shared_ptr<UIHub> hub)
{
    return [weakBus = std::weak_ptr<BusServer>(bus), weakHub = std::weak_ptr<UIHub>(hub)](
               const std::string& clientId, const std::optional<PeerCredentials>&) {
        auto hub = weakHub.lock();
        if (!hub) return;
        auto join = [](std::weak_ptr<BusServer> weakBus, std::shared_ptr<UIHub> hub,
                        std::string clientId) -> Awaitable<void> {
            auto bus = weakBus.lock();
            if (!bus) co_return;
            // Only a connection bound as a local program counts as a user interface.
            auto capabilities = bus->capabilities(clientId, BusServer::Binding::localProgram);
            if (capabilities) co_await hub->clientConnected(std::move(clientId), std::move(*capabilities));
        };
        spawn(hub->strand(), join(weakBus, hub, clientId));
    };
}

BusServer::DisconnectObserver Agent::uiDisconnectHook(std::shared_ptr<UIHub> hub)
{
    return [weak = std::weak_ptr<UIHub>(hub)](const std::optional<std::string>& clientId) {
        auto hub = weak.lock();
        if (clientId && hub) spawn(hub->strand(), keepingAlive(hub, hub->clientDisconnected(clientId)));
    };
}

ConfigAPI::Restart Agent::restartService(std::shared_ptr<Supervisor> supervisor)
{
    return [weak = std::weak_ptr<Supervisor>(supervisor)](std::string id) -> Awaitable<void> {
        auto supervisor = weak.lock();
        if (!supervisor) co_return;
        co_await supervisor->stopService(id);
        co_await supervisor->startService(id);
    };
}

PrivilegedAPI::Supervision Agent::privilegedSupervision(std::shared_ptr<Supervisor> supervisor)
{
    const std::weak_ptr<Supervisor> weak = supervisor;
    return {[weak](std::string id) { return registeredManifest(weak, std::move(id)); },
        [weak](const BusServer::CallerContext& caller) { return serviceProcessCheck(weak, caller); }};
}

Supervisor::StateObserver Agent::grantSyncObserver(std::shared_ptr<Supervisor> supervisor,
    std::shared_ptr<DaemonLink> link)
{
    return [weakSupervisor = std::weak_ptr<Supervisor>(supervisor), weakLink = std::weak_ptr<DaemonLink>(link)] {
        auto link = weakLink.lock();
        if (!link) return;
        DaemonLink::ManifestSource source = [weakSupervisor] { return registeredManifests(weakSupervisor); };
        spawn(link->strand(), keepingAlive(link, link->syncGrants(std::move(source))));
    };
}

} // namespace mirvalo
