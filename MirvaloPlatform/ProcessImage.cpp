/*
 * Tells which program a process runs, and replaces this process's own program. The replacement
 * builds its argument and environment arrays first, then marks the descriptors, then calls execve,
 * so the marking takes effect only if the exec succeeds.
 */
#include "MirvaloPlatform/ProcessImage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace mirvalo::ProcessImage {

std::optional<std::filesystem::path> executablePath(const ProcessHandle& process)
{
    std::error_code error;
    std::filesystem::path image =
        std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", error);
    if (error) return std::nullopt;
    // This check has to follow the read: a process that still exists now held its pid throughout,
    // so the link read was its own.
    if (!process.sendSignal(0)) return std::nullopt;
    return image;
}

namespace {

// Every descriptor above the standard streams gets close-on-exec; by one call where the kernel can, else one by
// one from the list of open descriptors.
void keepOnlyStandardStreamsAcrossExec()
{
    // Covers 3 up to the highest possible number and only sets the flag, so the descriptors stay
    // usable until the exec. A failure for whatever reason leads to the listing below.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, the standard streams, and the listing's own
        // descriptor, which closedir closes.
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(listing);
}

} // namespace

int replaceWith(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const Environment& environment)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> definitions;
    for (const auto& [name, value] : environment) definitions.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once definitions is complete: growing the vector moves its strings,
    // and a short one such as "LANG=C" may keep its text inside the string object, which would
    // leave earlier pointers dangling.
    for (std::string& definition : definitions) envp.push_back(definition.data());
    envp.push_back(nullptr);

    keepOnlyStandardStreamsAcrossExec();
    ::execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since a success does not return.
    return errno;
}

} // namespace mirvalo::ProcessImage
