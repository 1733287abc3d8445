/*
 * Registers the agent's and the daemon's launch jobs, and writes a text report of one daemon
 * registration. Both registerIfNeeded() functions go through registerJobIfNeeded(), which decides
 * by the status read from the LaunchManager it is given; only the job and the set of messages
 * differ. The report path, probe(), skips that decision and registers directly. A registration
 * failure derived from std::exception ends up as text, in the log or in the report.
 */
#include "Mirvalo/LaunchRegistration.h"

#include <exception>

#include "MirvaloPlatform/ApplicationPaths.h"

namespace mirvalo {

namespace {

struct JobMessages {
    const char* requiresApproval;
    const char* registered;
    const char* failed; // followed by the error's text
};

const JobMessages agentMessages{"login item pendiente de aprobación del usuario", "agentd registrado en launchd",
    "registro del agentd falló: "};
const JobMessages daemonMessages{"daemon pendiente de aprobación admin", "mirvalod registrado en launchd",
    "registro del mirvalod falló: "};

std::string errorText(const std::exception& failure)
{
    // An Error gives its own description(); any other exception falls back to what().
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->description();
    return failure.what();
}

int registerJobIfNeeded(LaunchManager& launch, const LaunchJob& job, const JobMessages& messages, const Logger& logger)
{
    const int status = launch.status(job);
    if (status == LaunchJobStatus::requiresApproval) {
        logger.error(messages.requiresApproval);
        return status;
    }
    if (status == LaunchJobStatus::enabled) return status;
    try {
        launch.registerJob(job);
        logger.info(messages.registered);
    } catch (const std::exception& failure) {
        logger.error(messages.failed + errorText(failure));
    }
    // The answer is read back, not assumed: after a failed registration the caller gets whatever
    // status now holds, and a job that now waits for approval gives requiresApproval, not enabled.
    return launch.status(job);
}

} // namespace

Logger launchdLogger()
{
    return Logger("net.kelvandor.mirvalo.app", "launchd");
}

LaunchJob AgentServiceManager::job()
{
    return LaunchJob::agent("net.kelvandor.mirvalo.agentd");
}

int AgentServiceManager::registerIfNeeded(LaunchManager& launch, const Logger& logger)
{
    return registerJobIfNeeded(launch, job(), agentMessages, logger);
}

LaunchJob DaemonServiceManager::job()
{
    return LaunchJob::daemon("net.kelvandor.mirvalo.daemon");
}

int DaemonServiceManager::registerIfNeeded(LaunchManager& launch, const Logger& logger)
{
    return registerJobIfNeeded(launch, job(), daemonMessages, logger);
}

std::string DaemonServiceManager::describe(int status)
{
    switch (status) {
    case LaunchJobStatus::notRegistered: return "notRegistered";
    case LaunchJobStatus::enabled: return "enabled";
    case LaunchJobStatus::requiresApproval: return "requiresApproval";
    case LaunchJobStatus::notFound: return "notFound";
    default: return "otro(" + std::to_string(status) + ")";
    }
}

std::string DaemonServiceManager::probe(LaunchManager& launch, const std::filesystem::path& bundle)
{
    const LaunchJob daemon = job();
    // The first status is read while this text is built, so before the registration below can
    // change it.
    std::string report = "daemon plist: " + daemon.plistName() + "\nbundle: " + bundle.string()
        + "\nstatus inicial: " + describe(launch.status(daemon)) + "\n";
    try {
        launch.registerJob(daemon);
        report += "register(): OK";
    } catch (const std::exception& failure) {
        report += "register(): ERROR " + errorText(failure);
    }
    return report + "\nstatus final: " + describe(launch.status(daemon));
}

std::filesystem::path DaemonServiceManager::reportedBundle()
{
    // Without a main bundle, a program at /opt/m/mirvalo gives /opt/m; if neither is known the
    // path is empty and the report's bundle line has no value.
    if (const auto bundle = ApplicationPaths::mainBundle()) return bundle->bundle;
    if (const auto program = ApplicationPaths::runningExecutable()) return program->parent_path();
    return {};
}

} // namespace mirvalo
