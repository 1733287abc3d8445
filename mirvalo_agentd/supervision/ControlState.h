#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace mirvalo {

// The kill switches as "config/control.json" keeps them: the quarantined service ids and
// whether the whole platform is switched off. The file is an object with both members,
// {"platformDisabled": <bool>, "quarantined": [<id>...]}; other members are ignored.
struct ControlState {
    std::set<std::string> quarantined;
    bool platformDisabled = false;

    // The state `file` holds; nothing when it is missing, unreadable or not a control state
    // (the caller then keeps what it has). Never fails.
    static std::optional<ControlState> read(const std::filesystem::path& file);

    // The file's text (canonical JSON).
    std::string encode() const;

    friend bool operator==(const ControlState&, const ControlState&) = default;
};

} // namespace mirvalo
