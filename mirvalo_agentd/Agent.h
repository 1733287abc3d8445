#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloCodeSign/TeamTrust.h"
#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"
#include "mirvalo_agentd/LogBuffer.h"
#include "mirvalo_agentd/ServiceRegistry.h"
#include "mirvalo_agentd/Supervisor.h"

namespace mirvalo {

class AuditStore;
class BundleVerifier;
class CCLinkStore;
class FeatureFlagStore;
class FileSecretsStore;
class RootLayout;
class SQLiteDatabase;
class VendorTrust;

// The command `mirvalo-agentd`: its three options and its whole life, `run()`.
struct MirvaloAgent {
    static constexpr const char* commandName = "mirvalo-agentd";
    static constexpr const char* abstract = "Mirvalo — supervisor de servicios (el cerebro de la plataforma)";
    static constexpr const char* devHelp = "Modo dev: proceso foreground, verificadores permisivos, sin launchd.";
    static constexpr const char* rootHelp =
        "Raíz de datos (config, services, sockets, colas). Obligatoria en --dev; en producción default "
        "~/.local/share/Mirvalo.";
    static constexpr const char* watchHelp = "Hot-reload: reiniciar servicios al recompilar su binario (solo --dev).";

    // Exit statuses of the program.
    static constexpr int exitUsage = 64;
    static constexpr int exitFailure = 1;

    // A combination of options the command refuses; printed with the usage, status 64.
    class ValidationError : public Error {
    public:
        using Error::Error;
    };

    // Start-up outside development mode found no vendor allowlist. The reason has already
    // been logged, so nothing more is printed; status 1.
    class VendorGateMissing : public Error {
    public:
        VendorGateMissing();
    };

    bool dev = false;
    std::optional<std::string> root;
    bool watch = false;

    // Parses the arguments after the program name. Gives the command, or the exit status
    // when the program ends here: 0 after printing the help on `out`, 64 after printing a
    // parse error and the usage on `err`.
    static std::variant<MirvaloAgent, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    // The usage text printed after an error.
    static std::string usage();

    // The option checks, in order: "--dev requiere --root <dir>." and "--watch es solo de
    // --dev."; throws ValidationError. Nothing is created before they pass.
    void validate() const;

    // The agent's life: start-up, the main loop until SIGTERM or SIGINT, the orderly stop.
    // Returns only after the orderly stop; throws for a failed start-up.
    Awaitable<void> run() const;
};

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

    // The bus's one identity check of a hello. An id that starts with "mirvaloctl-" or
    // "mirvalo-app-" claims to be one of the platform's own programs: it is accepted only when
    // the peer process is signed by `ownTeam`, the team of the agent's own program (none:
    // nobody is). Any other id is left to `serviceCheck` (none: accepted), which binds service
    // ids to the processes the supervisor started. A refusal reads "identidad no verificada:
    // <client id>". When `enforce` is false a refusal is only logged, as a warning on
    // `logger`, and the hello goes on.
    static BusServer::IdentityCheck identityCheck(BusServer::IdentityCheck serviceCheck,
        std::optional<std::string> ownTeam, bool enforce, Logger logger, CodeSigning codeSigning);

    // The Team ID of the running program's own signature, when it carries a valid one.
    static std::optional<std::string> ownTeam(const CodeSigning& codeSigning);

private:
    // Start-up, in its order.
    void validateOptions() const;
    void layOutRoot();
    void announceStart() const;
    void seedVendorAllowlist() const;
    void loadVendorTrust();
    void writePidFile() const;
    Awaitable<void> assemble();
    Awaitable<void> failStartUp(std::exception_ptr failure);
    void loadTeamTrust();
    void buildCore();
    Awaitable<void> installLogPusher();
    void installBusHooks();
    void openSecretsAndFlags();
    void openAuditDatabase();
    void openControlCentreStore();
    Awaitable<void> startBus();
    void buildBundleVerifier();
    void announceVendorGate() const;
    void scanServices();
    Awaitable<void> bootstrapServices();
    Awaitable<void> startDevWatcher();

    // Main loop and orderly stop.
    Awaitable<void> awaitStopSignal();
    void writeHealthFile() const;
    Awaitable<void> stopInOrder();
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
    std::unique_ptr<FileSecretsStore> secrets_;
    std::unique_ptr<FeatureFlagStore> featureFlags_;
    std::shared_ptr<SQLiteDatabase> database_;
    std::shared_ptr<AuditStore> auditStore_;
    std::shared_ptr<CCLinkStore> controlCentreStore_;
    std::shared_ptr<const BundleVerifier> bundleVerifier_; // shared with whatever admits bundles
    std::vector<RegisteredService> discovered_;
};

// The program entry: parses the arguments, runs the command as a task on the process-wide
// event loop and turns its outcome into the exit status (0 after a normal return, 64 for the
// option errors, 1 for the missing vendor gate without a word, else 1 with "Error: " and the
// failure's text on standard error). A write to a closed pipe or socket never ends the
// program.
int agentMain(int argc, const char* const* argv);

} // namespace mirvalo
