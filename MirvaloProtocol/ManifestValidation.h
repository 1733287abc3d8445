#pragma once

#include <string>

namespace mirvalo {

// One finding of `ServiceManifest::validate()`.
struct ManifestValidationError {
    std::string code{};    // the rule: an area and a problem joined by a dot ("version.invalid")
    std::string path{};    // where: "version", "executables.linux-x86_64", "tools[2].name"
    std::string message{}; // Spanish; an offending text is quoted with single quotes at its start

    // path + ": [" + code + "] " + message.
    std::string description() const;

    friend bool operator==(const ManifestValidationError&, const ManifestValidationError&) = default;
};

} // namespace mirvalo
