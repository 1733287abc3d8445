/*
 * Checks the list of onboarding steps built from five facts: login item status, agent connection,
 * link report, declared services and daemon status. Most tests vary one fact, hold the others
 * fixed and compare whole steps, texts and actions included. The list keeps a fixed order: login
 * item, platform, the daemon step when a service needs it, permission steps, enrolment last;
 * several tests index by that order. The last test walks the product of the shared fact tables
 * below and ties the separate completion check to the steps.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloKit/OnboardingChecklist.h"

using namespace mirvalo;

namespace {

using State = OnboardingStep::State;
using Action = OnboardingStep::Action;
using LinkState = CCStatusReport::LinkState;

// The tables of facts feed the exhaustive completion test. A new enumerator must be added to its
// table to be covered, and the product checked at the end of that test must grow with it.
constexpr LoginItemStatus allLoginItems[] = {LoginItemStatus::notApplicable, LoginItemStatus::notRegistered,
                                             LoginItemStatus::requiresApproval, LoginItemStatus::enabled};
constexpr DaemonStatus allDaemons[] = {DaemonStatus::notApplicable, DaemonStatus::notRegistered,
                                       DaemonStatus::requiresApproval, DaemonStatus::enabled};
constexpr Connection allConnections[] = {Connection::connecting, Connection::connected, Connection::disconnected};

// Order matters: the enrolment test picks entries by index. The empty entry is the case where no
// report has come in yet, which is distinct from an idle link.
const std::optional<CCStatusReport> allLinks[] = {
    std::nullopt,
    CCStatusReport{LinkState::idle, 0, std::nullopt},
    CCStatusReport{LinkState::connecting, 0, std::nullopt},
    CCStatusReport{LinkState::connected, 4, "2024-05-01T10:00:00Z"},
    CCStatusReport{LinkState::disconnected, 0, std::nullopt},
};

// Builds a running service with only the facts the checklist tests care about.
ServiceStatus service(std::string id, std::string displayName, std::vector<std::string> darwinPermissions = {},
                      std::vector<std::string> privilegedOps = {})
{
    ServiceStatus status;
    status.id = std::move(id);
    status.displayName = std::move(displayName);
    status.state = ServiceState::running;
    // Without permissions the "darwin" key is left out altogether, so such a service has no entry
    // for the platform rather than an empty one.
    if (!darwinPermissions.empty()) status.permissions["darwin"] = std::move(darwinPermissions);
    status.privilegedOps = std::move(privilegedOps);
    return status;
}

// Declares one privileged operation and no permissions, so it brings in the daemon step and
// nothing else.
const std::vector<ServiceStatus> privileged = {service("p", "Privilegiado", {}, {"fs.readProtectedPath"})};

// Reduces steps to their ids, so a test can check presence and order without repeating the texts.
std::vector<std::string> ids(const std::vector<OnboardingStep>& steps)
{
    std::vector<std::string> result;
    for (const OnboardingStep& step : steps) result.push_back(step.id);
    return result;
}

// The pointer refers into the given vector and is valid only while that vector lives; null means
// that no step has the id.
const OnboardingStep* stepWithId(const std::vector<OnboardingStep>& steps, const std::string& id)
{
    for (const OnboardingStep& step : steps)
        if (step.id == id) return &step;
    return nullptr;
}

} // namespace

// The login item step comes first and depends on the registration status alone here, as the other
// facts stay fixed.
TEST(OnboardingChecklist, TheLoginItemStepFollowsTheAgentsRegistration)
{
    struct Case {
        LoginItemStatus status;
        OnboardingStep step;
    };
    // The settings action is offered only in the two states where registration or approval is
    // still outstanding. Not applicable is shown as information rather than as something pending.
    const Case cases[] = {
        {LoginItemStatus::notApplicable,
         {"login-item", "Arranque con tu sesión", "Modo dev: systemd no participa; el agente corre foreground.",
          State::info, Action::none()}},
        {LoginItemStatus::notRegistered,
         {"login-item", "Arranque con tu sesión", "Aún no registrado — la app lo registra al arrancar.",
          State::pending, Action::settings(SystemSettingsPane::loginItems())}},
        {LoginItemStatus::requiresApproval,
         {"login-item", "Arranque con tu sesión", "Pendiente de tu aprobación en la unidad de usuario de systemd.",
          State::attention, Action::settings(SystemSettingsPane::loginItems())}},
        {LoginItemStatus::enabled,
         {"login-item", "Arranque con tu sesión", "Aprobado: el agente arranca y se mantiene con tu sesión.",
          State::done, Action::none()}},
    };
    for (const Case& c : cases) {
        const auto steps = OnboardingChecklist::steps(c.status, Connection::connected, std::nullopt, {},
                                                      DaemonStatus::enabled);
        EXPECT_EQ(steps.front(), c.step) << c.step.detail;
    }
}

// The platform step sits second. Connecting counts as pending, while a lost connection asks for
// attention, though neither offers an action.
TEST(OnboardingChecklist, ThePlatformStepFollowsTheConnection)
{
    struct Case {
        Connection connection;
        State state;
        const char* detail;
    };
    const Case cases[] = {
        {Connection::connecting, State::pending, "Conectando con el agente…"},
        {Connection::connected, State::done, "El agente responde en el bus local."},
        {Connection::disconnected, State::attention,
         "Sin conexión con el agente. Si acabas de aprobar el arranque, dale unos segundos."},
    };
    for (const Case& c : cases) {
        // With no services there are no daemon or permission steps, so the list is as short as it
        // gets.
        const auto steps = OnboardingChecklist::steps(LoginItemStatus::enabled, c.connection, std::nullopt, {},
                                                      DaemonStatus::enabled);
        EXPECT_EQ(steps[1], (OnboardingStep{"platform", "Plataforma corriendo", c.detail, c.state, Action::none()}));
    }
}

// Whether the step exists depends on the services; what it says depends on the daemon status. Each
// status is therefore tried with a service that needs the helper and with one that doesn't.
TEST(OnboardingChecklist, TheDaemonStepAppearsOnlyWhenAServiceDeclaresPrivilegedOperations)
{
    struct Case {
        DaemonStatus status;
        State state;
        const char* detail;
        Action action;
    };
    const Case cases[] = {
        {DaemonStatus::notApplicable, State::info, "Modo dev: systemd no participa; el helper no se registra.",
         Action::none()},
        {DaemonStatus::notRegistered, State::pending, "Un servicio lo necesita — la app lo registra ahora.",
         Action::settings(SystemSettingsPane::loginItems())},
        {DaemonStatus::requiresApproval, State::attention,
         "Un servicio requiere operaciones privilegiadas. Apruébalo en la unidad de usuario de systemd (Permitir en "
         "segundo plano).",
         Action::settings(SystemSettingsPane::loginItems())},
        {DaemonStatus::enabled, State::done, "Aprobado: las operaciones privilegiadas quedan disponibles.",
         Action::none()},
    };
    // A permission alone isn't a privileged operation, so this service must not bring in the
    // daemon step under any status.
    const std::vector<ServiceStatus> unprivileged = {service("a", "A", {"tcc:camera"})};
    for (const Case& c : cases) {
        const auto steps = OnboardingChecklist::steps(LoginItemStatus::enabled, Connection::connected, std::nullopt,
                                                      privileged, c.status);
        // Fatal, so that a shorter list stops the test before the third element is read. It also
        // pins the daemon step between the platform and the enrolment.
        ASSERT_EQ(ids(steps), (std::vector<std::string>{"login-item", "platform", "daemon", "enrollment"}));
        EXPECT_EQ(steps[2], (OnboardingStep{"daemon", "Helper privilegiado", c.detail, c.state, c.action}));
        // The temporary list lives until the end of the full expression, long enough for the
        // returned pointer to be compared with null.
        EXPECT_EQ(stepWithId(OnboardingChecklist::steps(LoginItemStatus::enabled, Connection::connected, std::nullopt,
                                                        unprivileged, c.status),
                             "daemon"),
                  nullptr);
    }
    // The same condition asked directly: one service with a privileged operation is enough, and an
    // empty list needs nothing.
    EXPECT_TRUE(OnboardingChecklist::daemonNeeded(privileged));
    EXPECT_FALSE(OnboardingChecklist::daemonNeeded({}));
    EXPECT_FALSE(OnboardingChecklist::daemonNeeded(unprivileged));
}

// The connection is considered first: until the agent is connected, the link report has no effect
// on the step. Only then does the link choose the title, state and action.
TEST(OnboardingChecklist, TheEnrollmentStepFollowsTheConnectionThenTheLink)
{
    struct Case {
        Connection connection;
        std::optional<CCStatusReport> cc;
        const char* title;
        State state;
        const char* detail;
        Action action;
    };
    const char* enrollment = "Enrolamiento al Centro de Control";
    // Holds 15 cases: two unconnected states times five links give 10, and the connected state
    // adds one for each link.
    std::vector<Case> cases;
    // Whatever the link says while the agent is not connected.
    for (Connection connection : {Connection::connecting, Connection::disconnected})
        for (const auto& cc : allLinks)
            cases.push_back({connection, cc, enrollment, State::pending, "Requiere la plataforma corriendo.",
                             Action::none()});
    // Connected but with no report yet: the step waits and offers no action, because it isn't
    // known whether the machine is enrolled.
    cases.push_back({Connection::connected, allLinks[0], enrollment, State::pending, "Consultando estado…", Action::none()});
    // Idle is the one link state read as not enrolled. It changes the title as well and is the
    // only case that offers to connect the account.
    cases.push_back({Connection::connected, allLinks[1], "Conecta tu cuenta", State::pending,
                     "Este equipo aún no está conectado. Inicia sesión en tu cuenta para conectarlo — sin tokens ni "
                     "terminal.",
                     Action::connectAccount()});
    cases.push_back({Connection::connected, allLinks[2], enrollment, State::done, "Enrolado · conectando con el CC…",
                     Action::none()});
    cases.push_back({Connection::connected, allLinks[3], enrollment, State::done, "Enrolado · conectado al CC.",
                     Action::none()});
    // Enrolment stays done while the link is down: being enrolled and being online are separate
    // facts.
    cases.push_back({Connection::connected, allLinks[4], enrollment, State::done,
                     "Enrolado · sin conexión con el CC (los eventos se encolan).", Action::none()});
    for (const Case& c : cases) {
        const auto steps = OnboardingChecklist::steps(LoginItemStatus::enabled, c.connection, c.cc, {},
                                                      DaemonStatus::enabled);
        // The enrolment step is taken from the end because the steps before it vary in number.
        EXPECT_EQ(steps.back(), (OnboardingStep{"enrollment", c.title, c.detail, c.state, c.action})) << c.detail;
    }
}

// Permission steps follow the order of the services and, within each, the order of their
// declarations. Refused declarations leave no trace, and the same permission in two services gives
// two steps.
TEST(OnboardingChecklist, EachAcceptedDarwinPermissionOfEachServiceGivesAStep)
{
    // The first service declares five permissions and three count: "camera" lacks the prefix and
    // "TCC:camera" has it in the wrong case. The second also declares an operation, which puts the
    // daemon step in the list.
    const std::vector<ServiceStatus> services = {
        service("svc.a", "Servicio A", {"tcc:camera", "camera", "tcc:lector-nfc", "TCC:camera", "tcc:"}),
        service("svc.b", "Servicio B", {"tcc:camera", "tcc:full-disk-access"}, {"op"}),
        [] {
            // Permissions under any key but the exact "darwin" are ignored, so neither "linux" nor
            // the capitalised "Darwin" gives this service a step.
            ServiceStatus other = service("svc.c", "Servicio C");
            other.permissions["linux"] = {"tcc:camera"};
            other.permissions["Darwin"] = {"tcc:camera"};
            return other;
        }(),
    };
    // Builds the expected step. The id carries the service id, which keeps tcc/svc.a/tcc:camera
    // and tcc/svc.b/tcc:camera apart. The state is information, as the permission is asked for
    // only when the service needs it.
    const auto step = [](std::string serviceId, const std::string& displayName, std::string raw, std::string name,
                         std::optional<std::string> anchor) {
        return OnboardingStep{"tcc/" + serviceId + "/" + raw, name + " — " + displayName,
                              "Se pedirá cuando " + displayName +
                                  " lo necesite, no antes. Apruébalo en Privacidad y seguridad cuando aparezca.",
                              State::info, Action::settings(SystemSettingsPane::privacy(std::move(anchor)))};
    };
    // An unknown name such as lector-nfc is shown as written and opens the general privacy pane,
    // with no anchor. A bare "tcc:" is accepted too, with an empty name.
    const std::vector<OnboardingStep> permissionSteps = {
        step("svc.a", "Servicio A", "tcc:camera", "Cámara", "Privacy_Camera"),
        step("svc.a", "Servicio A", "tcc:lector-nfc", "lector-nfc", std::nullopt),
        step("svc.a", "Servicio A", "tcc:", "", std::nullopt),
        step("svc.b", "Servicio B", "tcc:camera", "Cámara", "Privacy_Camera"),
        step("svc.b", "Servicio B", "tcc:full-disk-access", "Acceso total al disco", "Privacy_AllFiles"),
    };
    const auto steps = OnboardingChecklist::steps(LoginItemStatus::enabled, Connection::connected, std::nullopt,
                                                  services, DaemonStatus::enabled);
    // Login item, platform and daemon, then five permissions, then enrolment: nine steps. The
    // check is fatal because the iterator range below relies on this size.
    ASSERT_EQ(steps.size(), 3 + permissionSteps.size() + 1);
    EXPECT_EQ(steps[2].id, "daemon");
    // Cuts off the three leading steps and the final one, leaving just the permission steps to
    // compare in order.
    EXPECT_EQ(std::vector<OnboardingStep>(steps.begin() + 3, steps.end() - 1), permissionSteps);
    EXPECT_EQ(steps.back().id, "enrollment");

    // Without services both the daemon and the permission steps vanish, even though the daemon
    // status says enabled.
    const auto noServices = OnboardingChecklist::steps(LoginItemStatus::enabled, Connection::connected, std::nullopt,
                                                       {}, DaemonStatus::enabled);
    EXPECT_EQ(ids(noServices), (std::vector<std::string>{"login-item", "platform", "enrollment"}));
}

// A declaration is accepted if it starts with exactly "tcc:". The rest is looked up as it stands,
// and a miss still gives a permission instead of a refusal.
TEST(OnboardingChecklist, PermissionsAreReadFromTheExactPrefixWithTheTableOfKnownNames)
{
    struct Case {
        const char* declaration;
        std::optional<TCCPermission> permission;
    };
    // A permission found in the table keeps its raw declaration next to the display name and the
    // anchor of its own privacy pane.
    const auto known = [](const char* raw, const char* name, const char* anchor) {
        return TCCPermission{raw, name, SystemSettingsPane::privacy(anchor)};
    };
    // Nothing is trimmed or folded in case: "tcc:Camera" and "tcc:camera " miss the table and keep
    // their text as the name. The prefix is removed once, so "tcc:tcc:camera" is named
    // "tcc:camera". "tcc" without the colon and a prefix after a blank are refused.
    const Case cases[] = {
        {"tcc:full-disk-access", known("tcc:full-disk-access", "Acceso total al disco", "Privacy_AllFiles")},
        {"tcc:accessibility", known("tcc:accessibility", "Accesibilidad", "Privacy_Accessibility")},
        {"tcc:screen-recording", known("tcc:screen-recording", "Grabación de pantalla", "Privacy_ScreenCapture")},
        {"tcc:microphone", known("tcc:microphone", "Micrófono", "Privacy_Microphone")},
        {"tcc:camera", known("tcc:camera", "Cámara", "Privacy_Camera")},
        {"tcc:input-monitoring", known("tcc:input-monitoring", "Monitoreo de entrada", "Privacy_ListenEvent")},
        {"tcc:contacts", known("tcc:contacts", "Contactos", "Privacy_Contacts")},
        {"tcc:calendar", known("tcc:calendar", "Calendario", "Privacy_Calendars")},
        {"tcc:photos", known("tcc:photos", "Fotos", "Privacy_Photos")},
        {"tcc:location", known("tcc:location", "Ubicación", "Privacy_LocationServices")},
        {"tcc:", TCCPermission{"tcc:", "", SystemSettingsPane::privacy()}},
        {"tcc:Camera", TCCPermission{"tcc:Camera", "Camera", SystemSettingsPane::privacy()}},
        {"tcc:camera ", TCCPermission{"tcc:camera ", "camera ", SystemSettingsPane::privacy()}},
        {"tcc:tcc:camera", TCCPermission{"tcc:tcc:camera", "tcc:camera", SystemSettingsPane::privacy()}},
        {"TCC:camera", std::nullopt},
        {"tcc", std::nullopt},
        {" tcc:camera", std::nullopt},
        {"camera", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(TCCPermission::fromDeclaration(c.declaration), c.permission) << c.declaration;
}

// The anchor, when there is one, follows a question mark in the link; without it the link stops at
// the general privacy pane.
TEST(OnboardingChecklist, SettingsPanesHaveTheirDeepLinks)
{
    EXPECT_EQ(SystemSettingsPane::loginItems().url(),
              "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
    EXPECT_EQ(SystemSettingsPane::privacy().url(), "x-apple.systempreferences:com.apple.preference.security");
    EXPECT_EQ(SystemSettingsPane::privacy("Privacy_Camera").url(),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera");
    // A missing anchor and an empty one are different panes when compared, so code that builds a
    // pane without an anchor must leave it out, not pass an empty string.
    EXPECT_NE(SystemSettingsPane::privacy(), SystemSettingsPane::privacy(""));
    EXPECT_NE(SystemSettingsPane::privacy(), SystemSettingsPane::loginItems());
}

// Picks out the completion rules worth naming; the test after it covers the full product.
TEST(OnboardingChecklist, CompletionNamedCases)
{
    const CCStatusReport idle{LinkState::idle, 0, std::nullopt};
    const CCStatusReport disconnected{LinkState::disconnected, 0, std::nullopt};
    const std::vector<ServiceStatus> permissionsOnly = {service("a", "A", {"tcc:camera"})};
    struct Case {
        LoginItemStatus loginItem;
        Connection connection;
        std::optional<CCStatusReport> cc;
        DaemonStatus daemon;
        // Points at lists that outlive the table, so the rows share them without copying.
        const std::vector<ServiceStatus>* services;
        bool complete;
    };
    // The rows differ in few facts. An unregistered or unapproved daemon blocks completion only if
    // a service needs it, so requiresApproval gives false with the privileged list and true with
    // the permissions-only one. A link that is down still counts as enrolled, while an idle or
    // unknown link does not. A login item awaiting approval or a lost agent blocks completion on
    // its own.
    const Case cases[] = {
        {LoginItemStatus::enabled, Connection::connected, disconnected, DaemonStatus::notRegistered, &permissionsOnly, true},
        {LoginItemStatus::notApplicable, Connection::connected, disconnected, DaemonStatus::notApplicable, &privileged, true},
        {LoginItemStatus::enabled, Connection::connected, idle, DaemonStatus::enabled, &privileged, false},
        {LoginItemStatus::enabled, Connection::connected, std::nullopt, DaemonStatus::enabled, &privileged, false},
        {LoginItemStatus::enabled, Connection::connected, disconnected, DaemonStatus::requiresApproval, &privileged, false},
        {LoginItemStatus::enabled, Connection::connected, disconnected, DaemonStatus::requiresApproval, &permissionsOnly, true},
        {LoginItemStatus::requiresApproval, Connection::connected, disconnected, DaemonStatus::enabled, &privileged, false},
        {LoginItemStatus::enabled, Connection::disconnected, disconnected, DaemonStatus::enabled, &privileged, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The rows carry no name, so a failure reports the index, counted from zero.
        EXPECT_EQ(OnboardingChecklist::isComplete(c.loginItem, c.connection, c.cc, c.daemon, *c.services), c.complete)
            << "caso " << i;
    }
}

// Over every combination of facts: onboarding is complete exactly when the checklist asks
// nothing more of the user: the registrations done or not applicable, the platform and the
// enrolment done. Permission steps are for information and never hold it back.
TEST(OnboardingChecklist, CompletionAgreesWithTheChecklistForEveryCombinationOfFacts)
{
    // No services, permissions only, privileged operations only, and both together, so the daemon
    // step appears in two of the four lists.
    const std::vector<ServiceStatus> serviceLists[] = {
        {}, {service("a", "A", {"tcc:camera"})}, privileged, {service("a", "A", {"tcc:camera"}), privileged.front()}};
    // Information counts as settled because it marks a status that doesn't apply. A missing step
    // is not settled, so a list without a login item step would be expected to be incomplete.
    const auto settled = [](const OnboardingStep* step) {
        return step && (step->state == State::done || step->state == State::info);
    };
    int combinations = 0;
    for (LoginItemStatus loginItem : allLoginItems)
        for (Connection connection : allConnections)
            for (const auto& cc : allLinks)
                for (DaemonStatus daemon : allDaemons)
                    for (const auto& services : serviceLists) {
                        const auto steps = OnboardingChecklist::steps(loginItem, connection, cc, services, daemon);
                        // Null is a normal result here: it means that no service needs the helper,
                        // and the expectation below then skips the daemon.
                        const OnboardingStep* daemonStep = stepWithId(steps, "daemon");
                        // The expectation is derived from the steps alone, while isComplete works
                        // from the facts, so a rule changed in one and not in the other shows up
                        // here. Platform and enrolment must be done outright, and both steps are
                        // read without a null check because the list has them for every
                        // combination.
                        const bool expected = settled(stepWithId(steps, "login-item")) &&
                                              stepWithId(steps, "platform")->state == State::done &&
                                              stepWithId(steps, "enrollment")->state == State::done &&
                                              (!daemonStep || settled(daemonStep));
                        EXPECT_EQ(OnboardingChecklist::isComplete(loginItem, connection, cc, daemon, services), expected)
                            << testing::PrintToString(ids(steps)) << " combinación " << combinations;
                        ++combinations;
                    }
    // Login items, connections, links, daemons and service lists multiply to 960. The count fails
    // if a table gains or loses an entry, so coverage can't shrink unnoticed.
    EXPECT_EQ(combinations, 4 * 3 * 5 * 4 * 4);
}
