/*
 * Decodes the state of the account connection from a JSON payload and derives from it the text and
 * the browser page to show. The phase decides whether there is a state at all; the other members
 * are taken as they come. The page is tested only when verificationURL is called, which passes the
 * address it picks or builds through url and so gives nothing for a malformed one.
 */
#include "MirvaloKit/DeviceAuthzState.h"

#include <array>

#include "MirvaloKit/LenientReading.h"

namespace mirvalo {

namespace {

// In the order of the cases.
constexpr std::array<std::string_view, 8> phaseNames = {
    "idle", "requesting", "awaitingApproval", "enrolling", "enrolled", "denied", "expired", "failed",
};

// Compares the ranges directly, so that the answer does not depend on the locale, as that of
// isalpha does.
bool isSchemeStart(unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(unsigned char c) noexcept
{
    return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A scheme (a letter, then letters, digits, "+", "-" or "."), then ":", and nowhere a blank, an
// ASCII control character or a C1 control character (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool isAbsoluteURI(std::string_view text) noexcept
{
    const std::size_t colon = text.find(':');
    // A colon at 0 means an empty scheme. An empty text has no colon, so the test for npos ends
    // the condition before text[0] is read.
    if (colon == 0 || colon == std::string_view::npos || !isSchemeStart(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i)
        if (!isSchemeCharacter(static_cast<unsigned char>(text[i]))) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

std::optional<std::string> url(std::string text)
{
    if (!isAbsoluteURI(text)) return std::nullopt;
    return text;
}

} // namespace

std::string_view rawValue(DeviceAuthzState::Phase phase) noexcept
{
    return phaseNames[static_cast<std::size_t>(phase)];
}

std::optional<DeviceAuthzState> DeviceAuthzState::fromPayload(const JSONValue& payload)
{
    const std::optional<Phase> phase = LenientReading::named<Phase>(payload, "phase", phaseNames);
    if (!phase) return std::nullopt;
    return DeviceAuthzState{
        .phase = *phase,
        .userCode = LenientReading::optionalString(payload, "userCode"),
        .verificationUri = LenientReading::optionalString(payload, "verificationUri"),
        .verificationUriComplete = LenientReading::optionalString(payload, "verificationUriComplete"),
        .error = LenientReading::optionalString(payload, "error"),
    };
}

std::optional<DeviceAuthzState> DeviceAuthzState::fromPayload(const std::optional<JSONValue>& payload)
{
    if (!payload) return std::nullopt;
    return fromPayload(*payload);
}

std::string DeviceAuthzState::message() const
{
    switch (phase) {
    case Phase::idle: return "Sin conectar.";
    case Phase::requesting: return "Contactando al Centro de Control…";
    case Phase::awaitingApproval: return "Esperando tu aprobación en el navegador…";
    case Phase::enrolling: return "Aprobado — enrolando este equipo…";
    case Phase::enrolled: return "Conectado. La plataforma quedó operativa.";
    case Phase::denied: return "La aprobación fue denegada.";
    case Phase::expired: return "El código expiró. Vuelve a intentar.";
    case Phase::failed: return error.value_or("No se pudo conectar la cuenta.");
    }
    // Each phase returns above; this serves only a value outside the enumeration.
    return {};
}

std::optional<std::string> DeviceAuthzState::verificationURL() const
{
    if (verificationUriComplete) return url(*verificationUriComplete);
    if (!verificationUri) return std::nullopt;
    if (userCode && verificationUri->find("user_code=") == std::string::npos) {
        // With the code AB-12, a page without a query gains "?user_code=AB-12" and one that ends
        // in "?lang=es" gains "&user_code=AB-12".
        const char separator = verificationUri->find('?') == std::string::npos ? '?' : '&';
        // The finished text is tested, not just the page, so a code with a blank in it gives
        // nothing.
        return url(*verificationUri + separator + "user_code=" + *userCode);
    }
    return url(*verificationUri);
}

} // namespace mirvalo
