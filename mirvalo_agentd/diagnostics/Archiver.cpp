#include "mirvalo_agentd/diagnostics/Archiver.h"

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloPlatform/SystemError.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirvalo {

namespace fs = std::filesystem;

ArchiveError::ArchiveError(Program program, int status)
    : Error(fmt::format("{} falló ({} {})", program == Program::zip ? "zip" : "unzip", domain, status)),
      program_(program), status_(status)
{
}

namespace Archiver {

namespace {

// The variables through which zip and unzip take extra options.
constexpr const char* optionVariables[] = {"ZIPOPT", "ZIP", "UNZIP", "UNZIPOPT"};

// Runs an archive program to its end and gives its exit status (128 plus the signal when one ended it).
// Its standard output goes to `output` when given, else with its standard error to the null device.
int runToEnd(const std::string& program, std::vector<std::string> arguments,
    std::optional<std::string> workingDirectory = std::nullopt, std::optional<int> output = std::nullopt)
{
    const FileDescriptor nullDevice = openNullDeviceForWriting();
    Environment environment = ProcessEnvironment::current();
    for (const char* name : optionVariables) environment.erase(name);

    const LaunchResult launched = ProcessLauncher::launch({.executable = program,
        .arguments = std::move(arguments),
        .environment = std::move(environment),
        .workingDirectory = std::move(workingDirectory),
        .stdoutFD = output.value_or(nullDevice.get()),
        .stderrFD = nullDevice.get(),
        .stdinFromNullDevice = true,
        .newSession = true});
    if (launched.error != 0) throw SystemError(launched.error, "no se pudo iniciar", program);

    if (const auto handle = ProcessHandle::open(launched.pid)) {
        if (const auto code = handle->reap()) return *code;
    }
    // Without a pidfd: the plain wait for our own child.
    int status = 0;
    while (::waitpid(launched.pid, &status, 0) < 0) {
        if (errno != EINTR) throw SystemError(errno, "no se pudo esperar a", program);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A new folder, mode 0700, beside `target`; removed with its content when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& target)
    {
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw SystemError(errno, "no se pudo crear", pattern);
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

} // namespace

void zip(const fs::path& directory, const fs::path& archive, const Programs& programs)
{
    // The program runs inside the folder: every path it is given must stand on its own.
    const fs::path target = fs::absolute(archive);
    const ScratchFolder scratch(target);
    // Nothing else can be at this path: zip makes a new archive instead of adding to one.
    const fs::path fresh = scratch.path() / "archive.zip";
    const int status
        = runToEnd(programs.zip, {"-r", "-q", "-y", fresh.string(), "."}, fs::absolute(directory).string());
    if (status != 0) throw ArchiveError(ArchiveError::Program::zip, status);
    if (::chmod(fresh.c_str(), 0600) != 0) throw SystemError(errno, "no se pudo proteger", fresh);
    if (::rename(fresh.c_str(), target.c_str()) != 0) throw SystemError(errno, "no se pudo reemplazar", target);
    syncFolder(target.parent_path());
}

void extract(const fs::path& archive, const fs::path& destination, const Programs& programs)
{
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) throw SystemError(error.value(), "no se pudo crear", destination);
    const int status = runToEnd(
        programs.unzip, {"-q", "-n", fs::absolute(archive).string(), "-d", fs::absolute(destination).string()});
    if (status != 0) throw ArchiveError(ArchiveError::Program::unzip, status);
}

std::vector<std::string> entryNames(const fs::path& archive, const Programs& programs)
{
    const fs::path target = fs::absolute(archive);
    const TemporarySibling listing(target, TemporarySibling::Name::unique);
    const int status = runToEnd(programs.unzip, {"-Z1", target.string()}, std::nullopt, listing.fd());
    if (status != 0) throw ArchiveError(ArchiveError::Program::unzip, status);
    const std::string text = readWholeFile(listing.path());
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

} // namespace Archiver
} // namespace mirvalo
