#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "MirvaloPlatform/ProcessEnvironment.h"

// Where things live on this host: the stand-ins for the user's and the machine's Application
// Support folders, the Applications folder, the running program and its application bundle.
namespace mirvalo::ApplicationPaths {

// The user's Application Support folder: $XDG_DATA_HOME when it is an absolute path, else
// ".local/share" in the user's home ($HOME when absolute, else the password database).
std::filesystem::path userApplicationSupport(const Environment& environment);
std::filesystem::path userApplicationSupport();

// The user's home: $HOME when it is an absolute path, else the password database's entry of
// the real user, else "/".
std::filesystem::path homeFolder(const Environment& environment);

// `path` with a leading "~" (alone or before "/") replaced by the home folder; any other
// path, "~user" included, is given back unchanged.
std::filesystem::path expandingTilde(const std::string& path, const Environment& environment);

// The machine-wide Application Support folder: /var/lib.
std::filesystem::path machineApplicationSupport();

// The folder that holds installed applications: /opt.
std::filesystem::path applicationsFolder();

// `folder` with `name` appended as one more component. Unlike `operator/`, an absolute
// `name` never replaces the folder: "/x" appended to "/a" gives "/a/x".
std::filesystem::path appendingComponent(const std::filesystem::path& folder, std::string_view name);

// An application bundle X.app: `bundle` is X.app, `contents` the folder two levels above the
// program (normally X.app/Contents), `resources` is contents plus "Resources".
struct ApplicationBundle {
    std::filesystem::path bundle;
    std::filesystem::path contents;

    std::filesystem::path resources() const { return contents / "Resources"; }
};

// The bundle that holds the program at `executable`: links in the path are resolved first,
// then the folder three levels above the program is the bundle when its extension is exactly
// "app". The names of the two folders in between are not checked.
std::optional<ApplicationBundle> bundleContaining(const std::filesystem::path& executable);

// The running program's own file (/proc/self/exe), or nothing when it cannot be told.
std::optional<std::filesystem::path> runningExecutable();

// The bundle that holds the running program, or nothing.
std::optional<ApplicationBundle> mainBundle();

} // namespace mirvalo::ApplicationPaths
