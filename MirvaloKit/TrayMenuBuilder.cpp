/*
 * Turns service rows and their live values into plain menu sections. sections() walks the rows,
 * finds the row's value object once and passes it to resolve() for each tray item; resolve() picks
 * the result by the item's variant and leaves the text of status values to render(). The results
 * own their strings, so they do not depend on the inputs once built.
 */
#include "MirvaloKit/TrayMenuBuilder.h"

#include <string_view>

#include "MirvaloKit/Numbers.h"

namespace mirvalo {

namespace {

constexpr std::string_view emDash = "\u2014";
constexpr std::string_view ellipsis = "\u2026";

// The last non-empty piece of `bind` split at every "."; `bind` itself when it has none.
std::string_view statusLabel(std::string_view bind)
{
    // Trailing dots are skipped first: for "a.temp." end falls from 7 to 6, rfind finds the dot at
    // 1 and the piece is "temp". A bind of dots alone brings end to 0 and returns early, which
    // also keeps end - 1 from wrapping around.
    std::size_t end = bind.size();
    while (end > 0 && bind[end - 1] == '.') --end;
    if (end == 0) return bind;
    const std::size_t dot = bind.rfind('.', end - 1);
    const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    return bind.substr(begin, end - begin);
}

ResolvedTrayItem resolve(const TrayItem& item, const ServiceStatus& row, const JSONValue::Object* values)
{
    if (const auto* status = std::get_if<TrayItem::Status>(&item.value)) {
        const JSONValue* value = nullptr;
        if (values) {
            const auto found = values->find(status->bind);
            if (found != values->end()) value = &found->second;
        }
        return {ResolvedTrayItem::Status{std::string(statusLabel(status->bind)), TrayMenuBuilder::render(value)}};
    }
    if (const auto* action = std::get_if<TrayItem::Action>(&item.value)) {
        // An unqualified tool belongs to the row's own service: "reset" in the row
        // "net.example.svc" becomes "net.example.svc/reset", while a name with a slash stays as it
        // is.
        std::string qualified = action->tool.find('/') == std::string::npos ? row.id + "/" + action->tool : action->tool;
        return {ResolvedTrayItem::Action{action->title, std::move(qualified), action->args}};
    }
    const auto& panel = std::get<TrayItem::Panel>(item.value);
    return {ResolvedTrayItem::Panel{panel.title, panel.panel, row.id}};
}

} // namespace

std::string ResolvedTrayItem::id() const
{
    if (const auto* status = std::get_if<Status>(&value)) return "status:" + status->label;
    if (const auto* action = std::get_if<Action>(&value)) return "action:" + action->qualifiedTool + ":" + action->title;
    const auto& panel = std::get<Panel>(value);
    return "panel:" + panel.serviceId + ":" + panel.panel + ":" + panel.title;
}

namespace TrayMenuBuilder {

std::vector<TrayMenuSection> sections(const std::vector<ServiceStatus>& services, const TrayValues& trayValues)
{
    std::vector<TrayMenuSection> result;
    result.reserve(services.size());
    for (const ServiceStatus& row : services) {
        TrayMenuSection section{row.id, row.displayName, row.state, row.restarts, {}};
        if (row.tray) {
            const auto values = trayValues.find(row.id);
            // Null stands for a service without an entry in trayValues; its status items then show
            // the dash. Otherwise this points into trayValues, with no copy made.
            const JSONValue::Object* rowValues = values == trayValues.end() ? nullptr : &values->second;
            section.items.reserve(row.tray->section.size());
            for (const TrayItem& item : row.tray->section) section.items.push_back(resolve(item, row, rowValues));
        }
        result.push_back(std::move(section));
    }
    return result;
}

std::string render(const JSONValue* value)
{
    if (!value) return std::string(emDash);
    switch (value->kind()) {
    case JSONValue::Kind::boolean: return *value->boolValue() ? "sí" : "no";
    case JSONValue::Kind::number: return KitNumbers::numberText(*value->numberValue());
    case JSONValue::Kind::string: return *value->stringValue();
    case JSONValue::Kind::array:
    case JSONValue::Kind::object: return std::string(ellipsis);
    case JSONValue::Kind::null: break;
    }
    return std::string(emDash);
}

} // namespace TrayMenuBuilder

} // namespace mirvalo
