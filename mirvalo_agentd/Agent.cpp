#include "mirvalo_agentd/Agent.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloProduct/ProductIdentity.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/VendorSeed.h"
#include "MirvaloRuntime/OneShot.h"
#include "mirvalo_agentd/CodeSignPeerVerifier.h"
#include "mirvalo_agentd/CompositeVerifier.h"
#include "mirvalo_agentd/DevVerifier.h"
#include "mirvalo_agentd/FeatureFlagStore.h"
#include "mirvalo_agentd/LogBuffer.h"
#include "mirvalo_agentd/RootLayout.h"
#include "mirvalo_agentd/SecretsStore.h"
#include "mirvalo_agentd/Spawner.h"
#include "mirvalo_agentd/VendorGateVerifier.h"
#include "mirvalo_agentd/VendorTrust.h"

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

constexpr const char* pidFilePath = "run/agentd.pid";
constexpr const char* busSocketPath = "run/bus.sock";
// The notification that carries a followed log line to its client.
constexpr const char* logNotification = "ctl.log";
constexpr const char* healthFilePath = "run/platform-health";
constexpr const char* vendorGateMissingText =
    "producción exige el gate vendor provisionado (vendor/allowlist.json en el root o seed en el bundle)";

// The command-line facility's description of the command, bound to `agent`'s fields.
std::unique_ptr<CLI::App> makeCommand(MirvaloAgent& agent, std::string& root)
{
    auto app = std::make_unique<CLI::App>(MirvaloAgent::abstract, MirvaloAgent::commandName);
    app->option_defaults()->group("Opciones");
    app->set_help_flag("-h,--help", "Muestra esta ayuda y termina.");
    app->get_formatter()->label("Usage", "Uso");
    app->get_formatter()->label("OPTIONS", "OPCIONES");
    app->get_formatter()->label("TEXT", "<dir>");
    app->add_flag("--dev", agent.dev, MirvaloAgent::devHelp);
    app->add_option("--root", root, MirvaloAgent::rootHelp);
    app->add_flag("--watch", agent.watch, MirvaloAgent::watchHelp);
    return app;
}

std::string parseErrorText(const CLI::App& app, const CLI::ParseError& error)
{
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::string extras;
        for (const std::string& argument : app.remaining()) extras += (extras.empty() ? "" : " ") + argument;
        return "Error: argumento no reconocido: " + extras;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string text = error.what();
        return "Error: falta el valor de " + text.substr(0, text.find(':'));
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        const std::string text = error.what();
        const auto colon = text.find(": ");
        return "Error: valor no válido: " + (colon == std::string::npos ? text : text.substr(colon + 2));
    }
    return std::string("Error: ") + error.what();
}

template <class Range, class Text>
std::string joined(const Range& items, Text text)
{
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + std::string(text(item));
    return out;
}

// Runs a blocking check on a thread of its own, so that the caller's strand stays free.
template <class T>
Awaitable<T> offTheLoop(std::function<T()> work)
{
    OneShot<T> done;
    std::thread([work = std::move(work), done] {
        try {
            done.setValue(work());
        } catch (...) {
            done.setError(std::current_exception());
        }
    }).detach();
    co_return co_await done.waitIgnoringCancellation();
}

bool claimsLocalProgram(const std::string& clientId)
{
    return clientId.starts_with("mirvaloctl-") || clientId.starts_with("mirvalo-app-");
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

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// program. A handler rather than an ignored signal: the programs the agent starts begin with
// the default action, whatever starts them.
void survivePipeSignals()
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

// ---- The command ---------------------------------------------------------------------------

MirvaloAgent::VendorGateMissing::VendorGateMissing() : Error(vendorGateMissingText) {}

std::variant<MirvaloAgent, int> MirvaloAgent::parse(int argc, const char* const* argv, std::ostream& out,
    std::ostream& err)
{
    MirvaloAgent agent;
    std::string root;
    auto app = makeCommand(agent, root);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app->exit(help, out, err);
    } catch (const CLI::ParseError& error) {
        err << parseErrorText(*app, error) << "\n" << usage() << std::flush;
        return exitUsage;
    }
    if (app->count("--root") > 0) agent.root = root;
    return agent;
}

std::string MirvaloAgent::usage()
{
    MirvaloAgent agent;
    std::string root;
    auto app = makeCommand(agent, root);
    return app->help();
}

void MirvaloAgent::validate() const
{
    if (dev && !root) throw ValidationError("--dev requiere --root <dir>.");
    if (!dev && watch) throw ValidationError("--watch es solo de --dev.");
}

Awaitable<void> MirvaloAgent::run() const
{
    Agent agent(*this, ProcessEnvironment::current(), Agent::makeLogger());
    co_await agent.run();
}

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
        loadTeamTrust();
        buildCore();
        co_await installLogPusher();
        installBusHooks();
        openSecretsAndFlags();
        openAuditDatabase();
        openControlCentreStore();
        co_await startBus();
        buildBundleVerifier();
        announceVendorGate();
        scanServices();
        co_await bootstrapServices();
        co_await startDevWatcher();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await failStartUp(failure);
}

Awaitable<void> Agent::failStartUp(std::exception_ptr failure)
{
    // Nothing built so far needs more than the end of the process: the pid file stays, and
    // the components go with the process.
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
        logger_.error(vendorGateMissingText);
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
    // The supervisor comes after the bus; its check of service ids reaches the bus through a
    // hook that it is attached to once it exists.
    auto serviceIdentity = Supervisor::IdentityHook::make();
    configuration.identityCheck = identityCheck(serviceIdentity->check(),
        ownTeam(CodeSignVerifier::systemCodeSigning()), enforce, logger_, CodeSignVerifier::systemCodeSigning());
    bus_ = BusServer::make(std::move(configuration));

    const Executor executor = EventLoop::shared().executor();
    logBuffer_ = std::make_shared<LogBuffer>(executor);
    supervisor_ = Supervisor::make(executor, bus_, layout_->url(busSocketPath).string(), layout_->rootURL(),
        PidRegistry(layout_->url("run/pids.json"), logger_), logBuffer_, logger_,
        Supervisor::Timings::fromEnvironment(environment_));
    serviceIdentity->attach(supervisor_);
}

Awaitable<void> Agent::installLogPusher()
{
    co_await logBuffer_->setPusher(logPusher(bus_));
}

void Agent::installBusHooks()
{
    bus_->onDisconnect(disconnectHook(logBuffer_));
}

void Agent::openSecretsAndFlags()
{
    secrets_ = std::make_unique<FileSecretsStore>(layout_->url("secrets"));
    featureFlags_ = std::make_unique<FeatureFlagStore>(layout_->url("config/flags.json"));
}

void Agent::openAuditDatabase()
{
    database_ = std::make_shared<SQLiteDatabase>(layout_->url("run/audit.sqlite").string());
    auditStore_ = std::make_shared<AuditStore>(database_, AuditStore::Clock{}, logger_);
}

void Agent::openControlCentreStore()
{
    controlCentreStore_ = std::make_shared<CCLinkStore>(database_);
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

void Agent::announceVendorGate() const
{
    if (!vendorTrust_) return;
    const VendorAllowlist allowlist = vendorTrust_->allowlist();
    logger_.info("gate vendor activo",
        {{"revision", std::to_string(allowlist.revision)},
            {"keys", joined(allowlist.keys, [](const VendorKey& key) { return key.keyId; })}});
}

void Agent::scanServices()
{
    const ServiceRegistry registry(logger_, bundleVerifier_);
    discovered_ = registry.scan(layout_->url("services"));
}

Awaitable<void> Agent::bootstrapServices()
{
    co_await supervisor_->bootstrap(discovered_);
}

Awaitable<void> Agent::startDevWatcher()
{
    if (options_.watch) co_await supervisor_->startDevWatcher();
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
    removePidFile();
    co_return;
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
            co_await bus->push(std::move(clientId), std::string(logNotification), JSONValue(std::move(line)));
        }
    };
}

BusServer::DisconnectObserver Agent::disconnectHook(std::shared_ptr<LogBuffer> logBuffer)
{
    return [weak = std::weak_ptr<LogBuffer>(logBuffer)](const std::optional<std::string>& clientId) {
        auto logBuffer = weak.lock();
        if (clientId && logBuffer) spawn(logBuffer->strand(), logBuffer->unfollow(*clientId));
    };
}

BusServer::IdentityCheck Agent::identityCheck(BusServer::IdentityCheck serviceCheck,
    std::optional<std::string> ownTeam, bool enforce, Logger logger, CodeSigning codeSigning)
{
    struct Settings {
        BusServer::IdentityCheck serviceCheck;
        std::optional<std::string> ownTeam;
        bool enforce;
        Logger logger;
        CodeSigning codeSigning;
    };
    auto settings = std::make_shared<const Settings>(
        Settings{std::move(serviceCheck), std::move(ownTeam), enforce, std::move(logger), std::move(codeSigning)});

    return [settings](const BusServer::CallerContext& caller) -> Awaitable<BusServer::IdentityDecision> {
        const std::string clientId = caller.clientId;
        const std::optional<std::int32_t> pid = caller.credentials ? caller.credentials->pid : std::nullopt;
        std::optional<std::string> refusal;
        std::string cause;
        if (claimsLocalProgram(clientId)) {
            if (!settings->ownTeam) {
                cause = "el agente no lleva Team ID";
            } else if (!pid) {
                cause = "sin pid";
            } else {
                std::function<std::string()> check = [settings, pid = *pid] {
                    try {
                        CodeSignVerifier::verifyPid(pid, {*settings->ownTeam}, settings->codeSigning);
                        return std::string();
                    } catch (const std::exception& error) {
                        return std::string(error.what());
                    }
                };
                cause = co_await offTheLoop(check);
            }
            if (!cause.empty()) refusal = "identidad no verificada: " + clientId;
        } else if (settings->serviceCheck) {
            const BusServer::IdentityDecision decision = co_await settings->serviceCheck(caller);
            refusal = decision.refusal();
        }
        if (!refusal) co_return BusServer::IdentityDecision::accept();
        if (settings->enforce) co_return BusServer::IdentityDecision::refuse(*refusal);
        LogMetadata metadata;
        if (!cause.empty()) metadata.emplace("razon", cause);
        settings->logger.warning(*refusal + " — solo log", metadata);
        co_return BusServer::IdentityDecision::accept();
    };
}

std::optional<std::string> Agent::ownTeam(const CodeSigning& codeSigning)
{
    const auto executable = ApplicationPaths::runningExecutable();
    if (!executable) return std::nullopt;
    const auto code = codeSigning.staticCode(*executable);
    if (!code.ok()) return std::nullopt;
    const CodeValidity validity = code.value().checkValidity();
    if (!validity.valid()) return std::nullopt;
    return validity.teamIdentifier;
}

// ---- The program entry ---------------------------------------------------------------------

int agentMain(int argc, const char* const* argv)
{
    survivePipeSignals();
    auto parsed = MirvaloAgent::parse(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const MirvaloAgent& agent = std::get<MirvaloAgent>(parsed);
    try {
        EventLoop::shared().runToCompletion(agent.run());
        return 0;
    } catch (const MirvaloAgent::ValidationError& error) {
        std::cerr << "Error: " << error.description() << "\n" << MirvaloAgent::usage() << std::flush;
        return MirvaloAgent::exitUsage;
    } catch (const MirvaloAgent::VendorGateMissing&) {
        return MirvaloAgent::exitFailure;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return MirvaloAgent::exitFailure;
    }
}

} // namespace mirvalo
