#pragma once

// `lint`: checks a service bundle offline before it is packed or installed — its manifest, the executables the manifest
// declares and its vendor seal. Reads files only, writes none, needs no agent.

#include <optional>
#include <string>
#include <filesystem>

#include "MirvaloProtocol/VendorRecords.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

struct Lint {
    std::string bundle;
    std::optional<std::string> allowlist;
    bool requireSeal = false;

    void declare(CLI::App& command);

    // Prints the warnings, then the errors; with errors ends with the exit-code failure, else prints the verdict line.
    void run() const;

    // Checks a sealed bundle's file list, its signature's form and its expiry without trusting any key; returns the
    // seal's manifest. Reading and decoding failures pass unchanged, as do the seal's own.
    static HashManifest verifyIntegrityWithoutSignature(const std::filesystem::path& bundleURL);
};

} // namespace mirvalo::mirvaloctl
