#include "mirvalo_agentd/updates/PlatformUpdater.h"

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloXPC/DaemonXPCClient.h"

namespace mirvalo {

namespace fs = std::filesystem;

bool PlatformUpdater::probeDaemon(const std::string& machService, std::chrono::milliseconds limit)
{
    DaemonXPCClient client(machService, limit);
    bool answered = false;
    try {
        answered = client.request(DaemonRequest("daemon.info", {})).ok;
    } catch (const std::exception&) {
        answered = false;
    }
    client.close();
    return answered;
}

PlatformUpdater::DaemonProbe PlatformUpdater::defaultDaemonProbe()
{
    return [](const std::string& machService) { return probeDaemon(machService); };
}

Awaitable<bool> PlatformUpdater::probeOffLoop(DaemonProbe probe, std::string machService)
{
    // A named job: g++ 12 destroys a lambda's captures twice when the lambda is a temporary of the co_await.
    auto job = [probe = std::move(probe), machService = std::move(machService)] { return probe(machService); };
    co_return co_await runBlocking(std::move(job));
}

std::optional<fs::path> PlatformUpdater::installedAppBundleURL()
{
    const auto bundle = ApplicationPaths::mainBundle();
    if (!bundle) return std::nullopt;
    return bundle->bundle;
}

} // namespace mirvalo
