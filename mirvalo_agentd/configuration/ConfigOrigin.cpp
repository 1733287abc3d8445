#include "mirvalo_agentd/configuration/ConfigOrigin.h"

namespace mirvalo {

std::string_view rawValue(ConfigOrigin origin) noexcept
{
    switch (origin) {
    case ConfigOrigin::ui: return "ui";
    case ConfigOrigin::cc: return "cc";
    case ConfigOrigin::agent: return "agent";
    }
    return "agent";
}

std::optional<ConfigOrigin> configOriginFromRawValue(std::string_view text) noexcept
{
    for (ConfigOrigin origin : {ConfigOrigin::ui, ConfigOrigin::cc, ConfigOrigin::agent}) {
        if (rawValue(origin) == text) return origin;
    }
    return std::nullopt;
}

} // namespace mirvalo
