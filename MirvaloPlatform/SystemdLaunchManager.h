#pragma once

#include "MirvaloPlatform/LaunchManager.h"

namespace mirvalo {

// The jobs as systemd units: the agent's a user unit in the user's unit folder,
// the daemon's a system unit. A unit runs the job's program from the bundle
// given at construction; the status is read from the unit folders alone, so
// that it can be polled without starting a program.
class SystemdLaunchManager final : public LaunchManager {
public:
    struct Configuration {
        // The caller's own bundle, whose "Contents/MacOS" holds the programs the
        // units run.
        std::optional<ApplicationPaths::ApplicationBundle> bundle;
        // Where the user's units live: $XDG_CONFIG_HOME/systemd/user, else
        // ~/.config/systemd/user.
        std::filesystem::path userUnitFolder;
        std::filesystem::path systemUnitFolder = "/etc/systemd/system";
        std::filesystem::path systemctl = "/usr/bin/systemctl";

        // The running program's bundle and the folders of the user named by
        // `environment`.
        static Configuration forEnvironment(const Environment& environment);
    };

    explicit SystemdLaunchManager(Configuration configuration);

    void registerJob(const LaunchJob& job) override;
    void unregisterJob(const LaunchJob& job) override;
    int status(const LaunchJob& job) override;
    int bootout(const LaunchJob& job) override;
    int kickstart(const LaunchJob& job) override;

    // The unit file of `job` and the text a registration writes there for
    // `program`.
    std::filesystem::path unitPath(const LaunchJob& job) const;
    static std::string unitText(const LaunchJob& job, const std::filesystem::path& program);

private:
    std::optional<std::filesystem::path> program(const LaunchJob& job) const;
    std::filesystem::path enablementLink(const LaunchJob& job) const;
    // systemctl, with "--user" for the agent's job; throws LaunchError on a
    // non-zero exit.
    int systemctl(const LaunchJob& job, std::vector<std::string> arguments) const;
    void systemctlOrThrow(const LaunchJob& job, std::vector<std::string> arguments) const;

    Configuration configuration_;
};

} // namespace mirvalo
