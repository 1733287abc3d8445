/*
 * Turns the current registration, connection, enrollment and service facts into the ordered rows
 * of the onboarding list, and decides separately whether onboarding is finished. `steps` asks one
 * helper per subject for its row and fixes the order; permission rows come from parsing each
 * service's declarations through `TCCPermission::fromDeclaration`. `isComplete` reads the same
 * facts directly instead of the rows, so a change to what counts as done has to be made in both
 * places. `daemonNeeded` is shared by the two, which keeps the daemon's row and its weight in
 * completion in agreement. Nothing is kept between calls except constant tables built on first
 * use.
 */
#include "MirvaloKit/OnboardingChecklist.h"

#include <algorithm>
#include <array>
#include <map>

namespace mirvalo {

namespace {

using State = OnboardingStep::State;
using Action = OnboardingStep::Action;

// Where the user approves what starts with the session: on macOS a settings page, here the
// systemd user unit. The texts that send the user there name it through this one constant.
constexpr std::string_view startupPlace = "la unidad de usuario de systemd";

constexpr std::string_view settingsPrefix = "x-apple.systempreferences:";
constexpr std::string_view tccPrefix = "tcc:";

// Both views point at string literals, which live as long as the program; an entry built from a
// temporary string would dangle.
struct KnownPermission {
    std::string_view displayName;
    std::string_view anchor;
};

// The system permissions the checklist knows by name, made on first use.
const std::map<std::string, KnownPermission, std::less<>>& knownPermissions()
{
    // `std::less<>` lets `find` take a `string_view` directly, without building a `std::string`
    // for each lookup.
    static const std::map<std::string, KnownPermission, std::less<>> known = {
        {"full-disk-access", {"Acceso total al disco", "Privacy_AllFiles"}},
        {"accessibility", {"Accesibilidad", "Privacy_Accessibility"}},
        {"screen-recording", {"Grabación de pantalla", "Privacy_ScreenCapture"}},
        {"microphone", {"Micrófono", "Privacy_Microphone"}},
        {"camera", {"Cámara", "Privacy_Camera"}},
        {"input-monitoring", {"Monitoreo de entrada", "Privacy_ListenEvent"}},
        {"contacts", {"Contactos", "Privacy_Contacts"}},
        {"calendar", {"Calendario", "Privacy_Calendars"}},
        {"photos", {"Fotos", "Privacy_Photos"}},
        {"location", {"Ubicación", "Privacy_LocationServices"}},
    };
    return known;
}

// The agent's and the daemon's registrations read alike, in the cases' order: not applicable
// (for information), not registered (pending) and waiting for approval (attention) with the
// login-items place to open, enabled (done). Only the texts differ.
template <typename Registration>
OnboardingStep registrationStep(std::string id, std::string title, Registration status,
                                const std::array<std::string, 4>& details)
{
    // Indexed by the enum's numeric value, as `details` is: `requiresApproval` is 2, giving
    // `attention` and the third text. Both registration enums must keep the same four cases in
    // this order, and a fifth would need an entry here and in every `details` array, since the
    // index is not checked.
    constexpr std::array<State, 4> states = {State::info, State::pending, State::attention, State::done};
    const auto index = static_cast<std::size_t>(status);
    // `notRegistered` gets the settings button too, although its row is only pending.
    const bool opensSettings = status == Registration::notRegistered || status == Registration::requiresApproval;
    return {std::move(id), std::move(title), details[index], states[index],
            opensSettings ? Action::settings(SystemSettingsPane::loginItems()) : Action::none()};
}

OnboardingStep loginItemStep(LoginItemStatus loginItem)
{
    // One text per `LoginItemStatus`, in the order of its values.
    static const std::array<std::string, 4> details = {
        "Modo dev: systemd no participa; el agente corre foreground.",
        "Aún no registrado — la app lo registra al arrancar.",
        "Pendiente de tu aprobación en " + std::string(startupPlace) + ".",
        "Aprobado: el agente arranca y se mantiene con tu sesión.",
    };
    return registrationStep("login-item", "Arranque con tu sesión", loginItem, details);
}

OnboardingStep daemonStep(DaemonStatus daemon)
{
    static const std::array<std::string, 4> details = {
        "Modo dev: systemd no participa; el helper no se registra.",
        "Un servicio lo necesita — la app lo registra ahora.",
        "Un servicio requiere operaciones privilegiadas. Apruébalo en " + std::string(startupPlace) +
            " (Permitir en segundo plano).",
        "Aprobado: las operaciones privilegiadas quedan disponibles.",
    };
    return registrationStep("daemon", "Helper privilegiado", daemon, details);
}

OnboardingStep platformStep(Connection connection)
{
    // Id and title stay fixed while state and detail change, so the row remains the same one
    // across connection changes.
    const auto step = [](State state, std::string detail) {
        return OnboardingStep{"platform", "Plataforma corriendo", std::move(detail), state, Action::none()};
    };
    switch (connection) {
    case Connection::connecting: return step(State::pending, "Conectando con el agente…");
    case Connection::connected: return step(State::done, "El agente responde en el bus local.");
    case Connection::disconnected:
        return step(State::attention,
                    "Sin conexión con el agente. Si acabas de aprobar el arranque, dale unos segundos.");
    }
    // Reached only by a value outside the enumerators; without a `default`, a compiler can still
    // warn about a case left out of the switch.
    return step(State::pending, {});
}

// One step per accepted "tcc:" declaration under "darwin", service by service in list order.
void appendPermissionSteps(std::vector<OnboardingStep>& steps, const std::vector<ServiceStatus>& services)
{
    for (const ServiceStatus& service : services) {
        // A service with no "darwin" entry simply adds no rows.
        const auto declarations = service.permissions.find("darwin");
        if (declarations == service.permissions.end()) continue;
        for (const std::string& declaration : declarations->second) {
            std::optional<TCCPermission> permission = TCCPermission::fromDeclaration(declaration);
            if (!permission) continue;
            // The service id is part of the row id, so two services asking for the same permission
            // get separate rows: "tcc:camera" from a service "notes" becomes
            // "tcc/notes/tcc:camera". The pane is moved out last, after the other members have
            // been read.
            steps.push_back(OnboardingStep{
                .id = "tcc/" + service.id + "/" + permission->raw,
                .title = permission->displayName + " — " + service.displayName,
                .detail = "Se pedirá cuando " + service.displayName + " lo necesite, no antes. " +
                          "Apruébalo en Privacidad y seguridad cuando aparezca.",
                .state = State::info,
                .action = Action::settings(std::move(permission->pane)),
            });
        }
    }
}

OnboardingStep enrollmentStep(Connection connection, const std::optional<CCStatusReport>& cc)
{
    constexpr const char* enrollmentTitle = "Enrolamiento al Centro de Control";
    const auto step = [](std::string title, State state, std::string detail, Action action = Action::none()) {
        return OnboardingStep{"enrollment", std::move(title), std::move(detail), state, std::move(action)};
    };
    // Tested before the report, so a `cc` still held from an earlier connection is not shown while
    // the agent is away.
    if (connection != Connection::connected)
        return step(enrollmentTitle, State::pending, "Requiere la plataforma corriendo.");
    if (!cc) return step(enrollmentTitle, State::pending, "Consultando estado…");
    // Any state other than `idle` means the machine is enrolled, so the row is done even while the
    // link is down. `isComplete` draws the same line.
    switch (cc->state) {
    case CCStatusReport::LinkState::idle:
        return step("Conecta tu cuenta", State::pending,
                    "Este equipo aún no está conectado. Inicia sesión en tu cuenta para conectarlo — sin tokens ni "
                    "terminal.",
                    Action::connectAccount());
    case CCStatusReport::LinkState::connecting:
        return step(enrollmentTitle, State::done, "Enrolado · conectando con el CC…");
    case CCStatusReport::LinkState::connected: return step(enrollmentTitle, State::done, "Enrolado · conectado al CC.");
    case CCStatusReport::LinkState::disconnected:
        return step(enrollmentTitle, State::done, "Enrolado · sin conexión con el CC (los eventos se encolan).");
    }
    return step(enrollmentTitle, State::pending, "Consultando estado…");
}

} // namespace

std::string SystemSettingsPane::url() const
{
    std::string url(settingsPrefix);
    // Returns before `anchor` is looked at, since it has meaning only for the privacy place.
    if (place == Place::loginItems) return url + "com.apple.LoginItems-Settings.extension";
    url += "com.apple.preference.security";
    // With the anchor "Privacy_Camera" the link ends in
    // "com.apple.preference.security?Privacy_Camera"; without one it stops at the general page.
    if (anchor) url += "?" + *anchor;
    return url;
}

// The prefix match is case-sensitive, so "TCC:camera" is refused. An unknown name is still
// accepted: "tcc:bluetooth" gives the display name "bluetooth" and a pane without an anchor.
std::optional<TCCPermission> TCCPermission::fromDeclaration(std::string_view declaration)
{
    if (!declaration.starts_with(tccPrefix)) return std::nullopt;
    const std::string_view name = declaration.substr(tccPrefix.size());
    const auto& known = knownPermissions();
    if (const auto found = known.find(name); found != known.end())
        return TCCPermission{std::string(declaration), std::string(found->second.displayName),
                             SystemSettingsPane::privacy(std::string(found->second.anchor))};
    return TCCPermission{std::string(declaration), std::string(name), SystemSettingsPane::privacy()};
}

namespace OnboardingChecklist {

// `services` and `daemon` come in the opposite order in `isComplete`.
std::vector<OnboardingStep> steps(LoginItemStatus loginItem, Connection connection,
                                  const std::optional<CCStatusReport>& cc, const std::vector<ServiceStatus>& services,
                                  DaemonStatus daemon)
{
    std::vector<OnboardingStep> result{loginItemStep(loginItem), platformStep(connection)};
    if (daemonNeeded(services)) result.push_back(daemonStep(daemon));
    appendPermissionSteps(result, services);
    result.push_back(enrollmentStep(connection, cc));
    return result;
}

bool isComplete(LoginItemStatus loginItem, Connection connection, const std::optional<CCStatusReport>& cc,
                DaemonStatus daemon, const std::vector<ServiceStatus>& services)
{
    const bool loginItemReady = loginItem == LoginItemStatus::enabled || loginItem == LoginItemStatus::notApplicable;
    // A missing report counts as not enrolled; the test of `cc` must come first, because it guards
    // the dereference.
    const bool enrolled = cc && cc->state != CCStatusReport::LinkState::idle;
    const bool daemonReady = daemon == DaemonStatus::enabled || daemon == DaemonStatus::notApplicable;
    // The daemon's status matters only when a service has privileged operations: with
    // `requiresApproval` and no such service, onboarding can still be complete.
    return loginItemReady && connection == Connection::connected && enrolled && (daemonReady || !daemonNeeded(services));
}

bool daemonNeeded(const std::vector<ServiceStatus>& services)
{
    // An empty service list gives false, so no daemon row appears until a service with privileged
    // operations is known.
    return std::any_of(services.begin(), services.end(),
                       [](const ServiceStatus& service) { return !service.privilegedOps.empty(); });
}

} // namespace OnboardingChecklist

} // namespace mirvalo
