#pragma once

#include <optional>
#include <string_view>

namespace mirvalo {

// Who asks for a configuration change: a local user interface (the control tool, the tray
// application), the control centre, or a service.
enum class ConfigOrigin { ui, cc, agent };

// "ui", "cc", "agent".
std::string_view rawValue(ConfigOrigin origin) noexcept;
// Exactly those three texts; anything else gives nothing.
std::optional<ConfigOrigin> configOriginFromRawValue(std::string_view text) noexcept;

} // namespace mirvalo
