#include "mirvalo_agentd/supervision/PidRegistry.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessImage.h"
#include "MirvaloProtocol/JSONRecord.h"

#include <csignal>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace mirvalo {

PidRegistry::Entry PidRegistry::Entry::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    Entry entry;
    entry.serviceId = reader.required<std::string>("serviceId");
    const std::int64_t pid = reader.required<std::int64_t>("pid");
    if (pid < std::numeric_limits<pid_t>::min() || pid > std::numeric_limits<pid_t>::max())
        throw DecodingError(reader.pathOf("pid"), "pid fuera de rango");
    entry.pid = static_cast<pid_t>(pid);
    entry.executablePath = reader.required<std::string>("executablePath");
    return entry;
}

boost::json::value PidRegistry::Entry::toJSON() const
{
    boost::json::object object;
    putJSON(object, "serviceId", serviceId);
    putJSON(object, "pid", static_cast<std::int64_t>(pid));
    putJSON(object, "executablePath", executablePath);
    return object;
}

PidRegistry::PidRegistry(std::filesystem::path fileURL, Logger logger)
    : fileURL_(std::move(fileURL)), logger_(std::move(logger))
{
}

std::vector<PidRegistry::Entry> PidRegistry::entries() const
{
    try {
        return readJSON<std::vector<Entry>>(MirvaloJSON::parse(readWholeFile(fileURL_)));
    } catch (const Error&) {
        return {};
    }
}

void PidRegistry::write(const std::vector<Entry>& entries) const
{
    // Renamed into place, so an agent that dies leaves the old list or the new one, but not
    // synced: the processes it names do not outlive the machine, so a list lost with a crash
    // of the machine names nothing left to end. A sync here would cost every spawn and every
    // exit of a service a disk flush, on the supervisor's strand.
    try {
        TemporarySibling temporary(fileURL_, TemporarySibling::Name::fixed);
        temporary.write(MirvaloJSON::encode(toJSONTree(entries)));
        temporary.commit();
    } catch (const Error&) {
        // The registry is a help, never a reason to stop: the old file stays as it was.
    }
}

void PidRegistry::record(const std::string& serviceId, pid_t pid, const std::string& executablePath) const
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(executablePath, error);
    std::vector<Entry> list = entries();
    std::erase_if(list, [&](const Entry& entry) { return entry.serviceId == serviceId; });
    list.push_back({serviceId, pid, error ? executablePath : resolved.string()});
    write(list);
}

void PidRegistry::remove(const std::string& serviceId) const
{
    std::vector<Entry> list = entries();
    std::erase_if(list, [&](const Entry& entry) { return entry.serviceId == serviceId; });
    write(list);
}

void PidRegistry::reapOrphans() const
{
    const std::vector<Entry> list = entries();
    if (list.empty()) return;
    for (const Entry& entry : list) {
        // Gone, ended, or not ours to signal: nothing to say.
        std::optional<ProcessHandle> process = ProcessHandle::open(entry.pid);
        if (!process || process->hasEnded() || !process->sendSignal(0)) continue;
        const std::optional<std::filesystem::path> image = ProcessImage::executablePath(*process);
        if (!image || image->string() != entry.executablePath) {
            logger_.warning(fmt::format("pid {} ({}) ya no es nuestro ejecutable — no se toca", entry.pid, entry.serviceId));
            continue;
        }
        logger_.info(fmt::format("reapeando huérfano {} (pid {})", entry.serviceId, entry.pid));
        process->sendSignal(SIGTERM);
        if (!process->waitForEnd(termGrace)) process->sendSignal(SIGKILL);
    }
    write({});
}

} // namespace mirvalo
