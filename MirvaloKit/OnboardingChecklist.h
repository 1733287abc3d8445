#pragma once

// The model behind the onboarding window: what the user still has to do before the platform
// works, as an ordered checklist built from the current facts, and whether onboarding is
// complete. Free of any user interface; every function is pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloKit/CCStatusReport.h"
#include "MirvaloKit/Connection.h"
#include "MirvaloKit/PlatformSnapshot.h"

namespace mirvalo {

// The registration of the agent as a login item, as the application sees it.
enum class LoginItemStatus {
    notApplicable,    // development mode with a fixed data root: no registration takes part
    notRegistered,    // not registered (yet)
    requiresApproval, // registered, waiting for the user's approval
    enabled,          // registered and approved
};

// The registration of the privileged daemon, with the same meanings.
enum class DaemonStatus { notApplicable, notRegistered, requiresApproval, enabled };

// A settings place a step can open.
struct SystemSettingsPane {
    enum class Place { privacy, loginItems };

    Place place = Place::privacy;
    std::optional<std::string> anchor{}; // a section of the privacy settings; only for `privacy`

    static SystemSettingsPane privacy(std::optional<std::string> anchor = std::nullopt)
    {
        return {Place::privacy, std::move(anchor)};
    }
    static SystemSettingsPane loginItems() { return {Place::loginItems, std::nullopt}; }

    // The place's deep link on the system the platform was first designed for
    // ("x-apple.systempreferences:…"); no settings application on Linux opens it.
    std::string url() const;

    friend bool operator==(const SystemSettingsPane&, const SystemSettingsPane&) = default;
};

// A system permission a service declares for the platform "darwin" as "tcc:<name>".
struct TCCPermission {
    std::string raw{};         // the whole declaration, "tcc:" included
    std::string displayName{}; // the known name's, else the name itself
    SystemSettingsPane pane{}; // the privacy settings at the known name's anchor, else without one

    // Nothing for a declaration that does not start with exactly "tcc:".
    static std::optional<TCCPermission> fromDeclaration(std::string_view declaration);

    friend bool operator==(const TCCPermission&, const TCCPermission&) = default;
};

// One row of the checklist.
struct OnboardingStep {
    enum class State {
        done,      // nothing left to do
        pending,   // waiting, or the application is doing it
        attention, // the user has to act
        info,      // for information only
    };

    // What the row's button does.
    struct Action {
        enum class Kind { settings, none, enroll, connectAccount };

        Kind kind = Kind::none;
        std::optional<SystemSettingsPane> pane{}; // only for `settings`

        static Action settings(SystemSettingsPane pane) { return {Kind::settings, std::move(pane)}; }
        static Action none() { return {Kind::none, std::nullopt}; }
        static Action enroll() { return {Kind::enroll, std::nullopt}; }
        static Action connectAccount() { return {Kind::connectAccount, std::nullopt}; }

        friend bool operator==(const Action&, const Action&) = default;
    };

    std::string id{}; // stable identity of the row
    std::string title{};
    std::string detail{};
    State state = State::info;
    Action action{};

    friend bool operator==(const OnboardingStep&, const OnboardingStep&) = default;
};

namespace OnboardingChecklist {

// "login-item", "platform", then "daemon" when a service needs it, one row per declared
// system permission of each service, and "enrollment".
std::vector<OnboardingStep> steps(LoginItemStatus loginItem, Connection connection,
                                  const std::optional<CCStatusReport>& cc, const std::vector<ServiceStatus>& services,
                                  DaemonStatus daemon);

// The agent is registered (or needs no registration), connected and enrolled, and the daemon
// registered when a service needs it. Permissions and the link's own state do not count.
bool isComplete(LoginItemStatus loginItem, Connection connection, const std::optional<CCStatusReport>& cc,
                DaemonStatus daemon, const std::vector<ServiceStatus>& services);

// Some service declares privileged operations.
bool daemonNeeded(const std::vector<ServiceStatus>& services);

} // namespace OnboardingChecklist

} // namespace mirvalo
