/*
 * Finds the folders that the program works with on Linux: the user's home and data folders, the
 * machine-wide ones, and the application bundle around an executable. The user's folders come from
 * the environment passed in, with fallbacks when a variable is not usable, while the running
 * program is found through /proc. Lookups that can fail return an empty optional instead of
 * throwing.
 */
#include "MirvaloPlatform/ApplicationPaths.h"

#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mirvalo::ApplicationPaths {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value counts as absent, so callers move on to their fallback. The
// empty test must come before front().
std::optional<std::string> absoluteValue(const Environment& environment, std::string_view name)
{
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.empty() || found->second.front() != '/') return std::nullopt;
    return found->second;
}

// "." and ".." resolved, no trailing "/".
fs::path tidy(const fs::path& path)
{
    // Works on the text alone: symbolic links are not followed, and the folder need not exist.
    fs::path result = path.lexically_normal();
    // "/a/b/" has no file name after its last slash, so its parent is "/a/b". The root has no
    // relative part and is left as "/".
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

} // namespace

fs::path homeFolder(const Environment& environment)
{
    if (auto home = absoluteValue(environment, "HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry also returns 0, with found left null, so both are tested. pw_dir
    // points into buffer and is copied into the returned path before buffer is destroyed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// Only the caller's own home is expanded; "~name/x" comes back unchanged.
fs::path expandingTilde(const std::string& path, const Environment& environment)
{
    if (path == "~") return homeFolder(environment);
    // The slash is dropped with the tilde because joining an absolute path would replace the home
    // folder.
    if (path.starts_with("~/")) return homeFolder(environment) / path.substr(2);
    return path;
}

fs::path userApplicationSupport(const Environment& environment)
{
    if (auto dataHome = absoluteValue(environment, "XDG_DATA_HOME")) return tidy(*dataHome);
    return tidy(homeFolder(environment) / ".local" / "share");
}

fs::path userApplicationSupport()
{
    return userApplicationSupport(ProcessEnvironment::current());
}

// Fixed, as is applicationsFolder(): no environment variable moves them.
fs::path machineApplicationSupport()
{
    return "/var/lib";
}

fs::path applicationsFolder()
{
    return "/opt";
}

fs::path appendingComponent(const fs::path& folder, std::string_view name)
{
    // Joined as text, since the path operator would let a name with a leading slash replace the
    // folder. "/opt//" and "/a" give "/opt/a", and an empty name gives the folder without its
    // trailing slashes.
    std::string base = folder.native();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string_view rest = name;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return base;
    // The root still ends in its slash here and must not get a second one.
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(rest);
    return base;
}

std::optional<ApplicationBundle> bundleContaining(const fs::path& executable)
{
    std::error_code error;
    // Links are resolved first, so a program started through a link elsewhere is still placed in
    // its real bundle.
    fs::path resolved = fs::weakly_canonical(fs::absolute(executable, error), error);
    if (error) return std::nullopt;
    // Only the depth and the ".app" ending count: "/opt/X.app/c/d/prog" gives contents
    // "/opt/X.app/c" and bundle "/opt/X.app".
    const fs::path contents = resolved.parent_path().parent_path();
    const fs::path bundle = contents.parent_path();
    // A program too close to "/" has no folder three levels up.
    if (bundle == contents || bundle.extension() != ".app") return std::nullopt;
    return ApplicationBundle{bundle, contents};
}

std::optional<fs::path> runningExecutable()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable;
}

// Empty both when the executable cannot be found and when it lies outside a bundle.
std::optional<ApplicationBundle> mainBundle()
{
    if (auto executable = runningExecutable()) return bundleContaining(*executable);
    return std::nullopt;
}

} // namespace mirvalo::ApplicationPaths
