#include "mirvalod/Mirvalod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloCodeSign/TeamTrust.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/CommandLine.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/VendorSeed.h"
#include "MirvaloXPC/DaemonWire.h"
#include "mirvalod/DaemonCore.h"
#include "mirvalod/DaemonPeerGate.h"
#include "mirvalod/DaemonXPCServer.h"
#include "mirvalod/GrantsStore.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// The command-line facility's description of the command, bound to `daemon`'s fields.
std::unique_ptr<CLI::App> makeCommand(Mirvalod& daemon)
{
    auto app = std::make_unique<CLI::App>(Mirvalod::abstract, Mirvalod::commandName);
    CommandLine::setUp(*app);
    app->set_version_flag("--version", std::string(Mirvalod::version), "Muestra la versión y termina.");
    app->add_option("--mach-service", daemon.machService, Mirvalod::machServiceHelp);
    app->add_option("--root", daemon.root, Mirvalod::rootHelp);
    return app;
}

// `folder` and its missing parents, each one created given mode 0755 whatever the umask; a
// folder already there keeps its mode. Throws SystemError.
void createFolders(const fs::path& folder)
{
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) throw SystemError(ENOTDIR, "no se pudo crear la carpeta", folder);
        return;
    }
    if (errno != ENOENT) throw SystemError(errno, "no se pudo crear la carpeta", folder);
    if (folder.has_parent_path() && folder.parent_path() != folder) createFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) return createFolders(folder);
        throw SystemError(errno, "no se pudo crear la carpeta", folder);
    }
    if (::chmod(folder.c_str(), 0755) != 0) throw SystemError(errno, "no se pudo dar el modo 0755 a", folder);
}

// Step 3: the daemon's own folder.
fs::path layOutRoot(const fs::path& root)
{
    const fs::path daemonFolder = ApplicationPaths::appendingComponent(root, "daemon");
    createFolders(daemonFolder);
    return daemonFolder;
}

// Step 4: the daemon's audit chain.
std::shared_ptr<AuditStore> openAudit(const fs::path& daemonFolder)
{
    auto database = std::make_shared<SQLiteDatabase>((daemonFolder / "audit.db").string());
    return std::make_shared<AuditStore>(std::move(database));
}

// Step 5: the machine's vendor allowlist from the distribution's seed, when absent. A copy
// that fails is not the daemon's concern: the swap reads the allowlist and says so then.
void seedVendorAllowlist(const fs::path& root, const Environment& environment, const Logger& logger)
{
    const auto seed = VendorSeed::resolveSeedURL(environment, ApplicationPaths::runningExecutable());
    if (!seed) return;
    try {
        if (VendorSeed::seedIfAbsent(root, *seed)) logger.info("allowlist vendor de máquina sembrada desde la distribución");
    } catch (const std::exception&) {
    }
}

// Step 6: the caller gate, over the Team ID allowlist when one is provisioned.
std::shared_ptr<const DaemonPeerGate> buildGate(const fs::path& root, const Logger& logger)
{
    auto trust = TeamTrust::loadIfProvisioned(root, logger);
    if (!trust) {
        logger.warning("gate XPC sin provisionar — clientes pasan como unverified");
        return std::make_shared<DaemonPeerGate>(std::nullopt, CodeSignVerifier::systemCodeSigning());
    }
    logger.info("gate XPC activo: " + std::to_string(trust->teamIds.size()) + " team(s) confiados");
    return std::make_shared<DaemonPeerGate>(std::move(trust->teamIds), CodeSignVerifier::systemCodeSigning());
}

// Steps 9 and 10: the listener, started last, once everything it serves exists.
std::unique_ptr<DaemonXPCServer> startListener(const std::string& machService, std::shared_ptr<const DaemonCore> core,
                                               std::shared_ptr<const DaemonPeerGate> gate, const Logger& logger)
{
    auto server = std::make_unique<DaemonXPCServer>(machService, std::move(core), std::move(gate));
    server->start();
    logger.info(std::string("mirvalod v") + Mirvalod::version + " sirviendo " + machService);
    return server;
}

// Step 11: the daemon has no stop of its own; a signal's default action ends it.
[[noreturn]] void park()
{
    for (;;) ::pause();
}

} // namespace

std::string Mirvalod::defaultRoot()
{
    return (ApplicationPaths::machineApplicationSupport() / "Mirvalo").string();
}

std::variant<Mirvalod, int> Mirvalod::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    Mirvalod daemon{DaemonWire::machServiceName, defaultRoot()};
    auto app = makeCommand(daemon);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app->exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return app->exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        Mirvalod fresh;
        err << CommandLine::parseErrorText(*app, error) << "\n" << makeCommand(fresh)->help() << std::flush;
        return exitUsage;
    }
    return daemon;
}

void Mirvalod::run(const Environment& environment) const
{
    const Logger logger("mirvalod", "run()");
    const fs::path rootFolder = ApplicationPaths::expandingTilde(root, environment);
    const fs::path daemonFolder = layOutRoot(rootFolder);
    auto audit = openAudit(daemonFolder);
    seedVendorAllowlist(rootFolder, environment, logger);
    auto gate = buildGate(rootFolder, logger);
    auto grants = std::make_shared<GrantsStore>(daemonFolder / "grants.json");
    auto core = std::make_shared<const DaemonCore>(std::nullopt, std::move(audit), std::move(grants), rootFolder);
    // Lives for the life of the process, as everything it serves.
    static std::unique_ptr<DaemonXPCServer> server;
    server = startListener(machService, std::move(core), std::move(gate), logger);
    park();
}

int mirvalodMain(int argc, const char* const* argv)
{
    CommandLine::survivePipeSignals();
    auto parsed = Mirvalod::parse(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    try {
        std::get<Mirvalod>(parsed).run(ProcessEnvironment::current());
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return Mirvalod::exitFailure;
    }
}

} // namespace mirvalo
