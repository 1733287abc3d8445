/*
 * Settles at start-up where the running program lies and acts on it: a program outside the
 * rollback copy records its app bundle, one inside the copy replaces itself with the recorded
 * app's agent or logs why it can't. The decision is kept apart from its effects: decide() only
 * reads the file system, and relocateIfNeeded() carries out the answer. The record file joins
 * separate starts, since an ordinary start writes what a later start from the copy reads. The
 * marker in the environment limits the jump to one attempt.
 */
#include "mirvalo_agentd/updates/InstallRelocation.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/Folders.h"
#include "MirvaloPlatform/ProcessImage.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/TextTrim.h"

namespace mirvalo::InstallRelocation {

namespace fs = std::filesystem;

namespace {

constexpr const char* recordPath = "platform/installed-app.path";
constexpr const char* breadcrumbPath = "run/respawned-from-cache.log";
constexpr const char* rollbackCopyPath = "platform/previous-app";
constexpr const char* installedAgent = "Contents/MacOS/mirvalo-agentd";

// `path` with its links resolved as far as it exists.
fs::path resolved(const fs::path& path)
{
    // The error_code form does not throw on a file system error; the path then stays as given.
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    return error ? path : result;
}

// Standardized without resolving any link: "." and ".." taken out, no trailing separator.
std::string standardized(const fs::path& path)
{
    // "/data/x/../y/" becomes "/data/y". The size test below keeps "/" itself from becoming empty.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A comparison of text only: both sides must already have their links resolved, and `prefix` must
// end in "/".
bool isInside(const fs::path& path, const std::string& prefix)
{
    return standardized(path).starts_with(prefix);
}

bool isExecutableFile(const fs::path& path)
{
    std::error_code error;
    // status() follows links, so a link to a program counts. One execute bit of the three is
    // enough, whoever it belongs to.
    const fs::file_status status = fs::status(path, error);
    constexpr fs::perms anyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return !error && fs::is_regular_file(status) && (status.permissions() & anyExecute) != fs::perms::none;
}

// Blanks and line ends at both ends go, so a record written by hand with a final line end still names the app.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view lineEnds[] = {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
    // Taking off a line end can bare a blank, and the reverse, so passes repeat until one leaves
    // the length unchanged.
    for (;;) {
        const std::size_t before = text.size();
        text = TextTrim::trim(text);
        for (std::string_view end : lineEnds) {
            while (text.starts_with(end)) text.remove_prefix(end.size());
            while (text.ends_with(end)) text.remove_suffix(end.size());
        }
        if (text.size() == before) return text;
    }
}

// The program the process runs, links resolved: the system's word, else the first argument.
fs::path runningExecutable()
{
    if (auto executable = ApplicationPaths::runningExecutable()) return resolved(*executable);
    // A relative first argument is taken from the current working directory.
    return resolved(fs::absolute(ProcessEnvironment::firstArgument()));
}

Action degraded(std::string reason)
{
    return {Action::Kind::degraded, {}, std::move(reason)};
}

} // namespace

Action decide(const fs::path& root, const fs::path& executable, bool marked)
{
    // The final "/" keeps a sibling such as "platform/previous-app2" from passing for the copy.
    const std::string cachePrefix = standardized(root / rollbackCopyPath) + "/";
    if (!isInside(executable, cachePrefix)) return {};
    // Tested before the record is read: a relaunch that landed in the copy again stops here
    // instead of looping.
    if (marked) return degraded("re-exec en bucle detectado — el marcador ya estaba presente");
    const std::optional<fs::path> app = recordedApp(root);
    if (!app) return degraded("sin registro de la instalación (platform/installed-app.path)");
    const fs::path target = *app / installedAgent;
    // Such a record would only start the copy once more.
    if (isInside(target, cachePrefix)) return degraded("el registro de la instalación apunta al propio caché");
    if (!isExecutableFile(target)) return degraded("el binario instalado no existe: " + target.string());
    return {Action::Kind::reexec, target, {}};
}

void relocateIfNeeded(const fs::path& root, const Environment& environment, const Logger& logger)
{
    // Where /var is a link to /private/var, an unresolved root would never match the resolved
    // executable.
    const fs::path resolvedRoot = resolved(root);
    const fs::path executable = runningExecutable();
    const Action action = decide(resolvedRoot, executable, environment.contains(relaunchMarker));
    switch (action.kind) {
    case Action::Kind::none:
        recordInstalledApp(resolvedRoot, executable, logger);
        return;
    case Action::Kind::degraded:
        logger.error("cerebro relanzado desde el caché de rollback SIN salida — corre el binario viejo: " +
                         action.reason,
            {{"executable", executable.string()}});
        return;
    case Action::Kind::reexec:
        break;
    }

    logger.notice("cerebro relanzado desde el caché de rollback — re-exec del instalado",
        {{"from", executable.string()}, {"to", action.target.string()}});
    // Written before the replacement, because a successful one never comes back to this function.
    leaveBreadcrumb(resolvedRoot, executable);
    // The loop's threads already run: the marker goes into the new program's environment, never into ours.
    Environment relaunched = environment;
    relaunched[relaunchMarker] = executable.string();
    std::vector<std::string> arguments = ProcessEnvironment::commandLineArguments();
    // front() needs an element, even when the process was started with no arguments at all.
    if (arguments.empty()) arguments.emplace_back();
    arguments.front() = action.target.string();
    // Reached past this call only on failure; the agent then carries on from the copy.
    const int failure = ProcessImage::replaceWith(action.target, arguments, relaunched);
    logger.error("execv falló (errno " + std::to_string(failure) + ") — sigo desde el caché",
        {{"target", action.target.string()}});
}

std::optional<fs::path> recordedApp(const fs::path& root)
{
    std::string text;
    try {
        text = readWholeFile(root / recordPath);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string_view path = trimmed(text);
    if (path.empty()) return std::nullopt;
    // The path copies the characters, which the view borrows from the local `text`.
    return fs::path(path);
}

void recordInstalledApp(const fs::path& root, const fs::path& executable, const Logger& logger)
{
    const std::optional<fs::path> app = appBundle(executable);
    if (!app) return;
    const std::optional<fs::path> recorded = recordedApp(root);
    // Spares a write and a log line on every start from the same place.
    if (recorded && recorded->string() == app->string()) return;
    try {
        Folders::create(root / "platform", 0700);
    } catch (const std::exception&) {
        // The write below then fails, and is ignored too.
    }
    try {
        AtomicFile::replace(app->string(), root / recordPath);
    } catch (const std::exception&) {
        // An earlier record, if there is one, still serves; the log line below stands for a write
        // that succeeded.
        return;
    }
    logger.info("instalación registrada para el relevo post-update", {{"app", app->string()}});
}

std::optional<fs::path> appBundle(const fs::path& executable)
{
    // "/Applications/X.app/Contents/MacOS/mirvalo-agentd" gives "/Applications/X.app";
    // "/usr/bin/tool" gives "/", which has no ".app" extension, so nothing is recorded for it.
    const fs::path bundle = executable.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

void leaveBreadcrumb(const fs::path& root, const fs::path& from)
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // A trace that can't be written must not hold up the relaunch.
    try {
        appendToFile(root / breadcrumbPath, MirvaloJSON::formatDate(now) + " " + from.string() + "\n");
    } catch (const std::exception&) {
    }
}

} // namespace mirvalo::InstallRelocation
