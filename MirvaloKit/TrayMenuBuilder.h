#pragma once

// The tray menu as the application shows it: one section per service row, each item of the
// service's tray contribution resolved against the service's live values. A pure computation.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MirvaloKit/PlatformSnapshot.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/ServiceState.h"

namespace mirvalo {

// One item of a section, ready to show.
struct ResolvedTrayItem {
    // A status line: the last piece of the bind and its value as text.
    struct Status {
        std::string label{};
        std::string value{};
        friend bool operator==(const Status&, const Status&) = default;
    };
    // A button calling a tool by its qualified name "<owner>/<tool>".
    struct Action {
        std::string title{};
        std::string qualifiedTool{};
        std::optional<JSONValue> args{};
        friend bool operator==(const Action&, const Action&) = default;
    };
    // A button opening a configuration panel of the service.
    struct Panel {
        std::string title{};
        std::string panel{};
        std::string serviceId{};
        friend bool operator==(const Panel&, const Panel&) = default;
    };

    std::variant<Status, Action, Panel> value;

    // "status:<label>", "action:<qualified tool>:<title>" or "panel:<service id>:<panel>:<title>".
    // Two status lines whose binds end in the same piece share one id.
    std::string id() const;

    friend bool operator==(const ResolvedTrayItem&, const ResolvedTrayItem&) = default;
};

// A service's section of the tray menu.
struct TrayMenuSection {
    std::string serviceId{};
    std::string displayName{};
    ServiceState state = ServiceState::discovered;
    std::int64_t restarts = 0;
    std::vector<ResolvedTrayItem> items{}; // in the contribution's order

    const std::string& id() const noexcept { return serviceId; }

    friend bool operator==(const TrayMenuSection&, const TrayMenuSection&) = default;
};

namespace TrayMenuBuilder {

// One section per row, in row order; a row without a contribution gives a section without
// items. A status item looks its value up under its whole bind in the row's values.
std::vector<TrayMenuSection> sections(const std::vector<ServiceStatus>& services, const TrayValues& trayValues);

// A live value as a short text: "sí" / "no"; a number as `KitNumbers::numberText` writes it; a
// string unchanged; an array or object "…" (U+2026); null or no value "—" (U+2014).
std::string render(const JSONValue* value);
inline std::string render(const JSONValue& value)
{
    return render(&value);
}

} // namespace TrayMenuBuilder

} // namespace mirvalo
