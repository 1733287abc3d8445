/*
 * Stands in for the launch service with small text files that a test can write beforehand and read
 * afterwards. Registering and unregistering log the call, look for a scripted error and then write
 * the new state; the verbs log their command line and hand it to a program in the same folder. No
 * job state is held in memory, so another instance over the same folder sees the same jobs.
 */
#include "MirvaloPlatform/FakeLaunchManager.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// Absence and a failed read both become nullopt, which lets callers treat a control file as
// optional.
std::optional<std::string> contentOf(const fs::path& path)
{
    try {
        return readWholeFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The whole trimmed text must be one number: "2\n" gives 2, while "2x", an empty file or a number
// too large for int gives `fallback`.
int statusIn(const fs::path& path, int fallback)
{
    const auto text = contentOf(path);
    if (!text) return fallback;
    const std::string number = trimmed(*text);
    int value = fallback;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc() && end == number.data() + number.size() ? value : fallback;
}

// Turns a failed replacement into LaunchError, the type that scripted failures also use.
void writeOrThrow(const std::string& text, const fs::path& path)
{
    try {
        AtomicFile::replace(text, path);
    } catch (const Error& failure) {
        throw LaunchError(failure.description());
    }
}

} // namespace

FakeLaunchManager::FakeLaunchManager(fs::path folder, std::optional<ApplicationPaths::ApplicationBundle> bundle)
    : folder_(std::move(folder))
    , bundle_(std::move(bundle))
{
}

std::string FakeLaunchManager::serviceTarget(const LaunchJob& job)
{
    return "gui/" + std::to_string(::getuid()) + "/" + job.label;
}

fs::path FakeLaunchManager::file(const LaunchJob& job, std::string_view suffix) const
{
    return folder_ / (job.plistName() + std::string(suffix));
}

void FakeLaunchManager::logCall(const std::string& line) const
{
    const fs::path log = folder_ / "calls.log";
    FileDescriptor fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) throw LaunchError(SystemError(errno, "no se pudo abrir", log).description());
    writeAll(fd.get(), line + "\n", log);
}

void FakeLaunchManager::failWhenScripted(const LaunchJob& job, std::string_view suffix) const
{
    // Presence alone decides: an empty error file still fails the call, with an empty text.
    if (const auto error = contentOf(file(job, suffix))) throw LaunchError(trimmed(*error));
}

void FakeLaunchManager::registerJob(const LaunchJob& job)
{
    // Logged before the scripted failure is checked, so a refused registration still appears in
    // the log.
    logCall("register " + job.plistName());
    failWhenScripted(job, ".register-error");
    // Without a bundle the path is empty, and the program file is still written, with no content.
    const fs::path program = bundle_ ? bundle_->contents / "MacOS" / job.programName() : fs::path();
    writeOrThrow(program.string(), file(job, ".program"));
    // Written last, so a failure to write the program file leaves the previous status in place.
    writeOrThrow(
        std::to_string(statusIn(file(job, ".register-status"), LaunchJobStatus::enabled)), file(job, ".status"));
}

void FakeLaunchManager::unregisterJob(const LaunchJob& job)
{
    logCall("unregister " + job.plistName());
    failWhenScripted(job, ".unregister-error");
    writeOrThrow(std::to_string(LaunchJobStatus::notRegistered), file(job, ".status"));
}

int FakeLaunchManager::status(const LaunchJob& job)
{
    return statusIn(file(job, ".status"), LaunchJobStatus::notRegistered);
}

int FakeLaunchManager::runVerb(std::vector<std::string> arguments) const
{
    std::string line;
    // The space goes in only once the line has text, so the logged command has no leading blank.
    for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    logCall(line);
    return runLaunchProgram(folder_ / "launchctl", arguments);
}

int FakeLaunchManager::bootout(const LaunchJob& job) { return runVerb({"bootout", serviceTarget(job)}); }

int FakeLaunchManager::kickstart(const LaunchJob& job) { return runVerb({"kickstart", "-k", serviceTarget(job)}); }

} // namespace mirvalo
