#pragma once

#include "MirvaloPlatform/LaunchManager.h"

namespace mirvalo {

// The jobs as files in one folder, for tests. Per job, named by its property
// list P:
//   "P.status"            the status, a decimal number (absent or unreadable:
//   0); "P.register-error"    when present, a registration fails with its text
//   and changes nothing; "P.unregister-error"  the same for an unregistration;
//   "P.register-status"   the status a registration leaves (absent: 1); an
//   unregistration leaves 0; "P.program"           written by a registration:
//   the program of the bundle the job would run.
// "calls.log" gets one line per call but status, in order: "register P",
// "unregister P", and each verb as the launchctl command line it stands for
// ("bootout gui/<uid>/<label>", "kickstart -k gui/<uid>/<label>"). A verb runs
// the folder's "launchctl" program, when there is one, with those arguments.
class FakeLaunchManager final : public LaunchManager {
public:
    FakeLaunchManager(std::filesystem::path folder, std::optional<ApplicationPaths::ApplicationBundle> bundle);

    void registerJob(const LaunchJob& job) override;
    void unregisterJob(const LaunchJob& job) override;
    int status(const LaunchJob& job) override;
    int bootout(const LaunchJob& job) override;
    int kickstart(const LaunchJob& job) override;

    // The launchctl target of `job`: "gui/", the real user id, "/" and the label.
    static std::string serviceTarget(const LaunchJob& job);

private:
    std::filesystem::path file(const LaunchJob& job, std::string_view suffix) const;
    void logCall(const std::string& line) const;
    void failWhenScripted(const LaunchJob& job, std::string_view suffix) const;
    int runVerb(std::vector<std::string> arguments) const;

    std::filesystem::path folder_;
    std::optional<ApplicationPaths::ApplicationBundle> bundle_;
};

} // namespace mirvalo
