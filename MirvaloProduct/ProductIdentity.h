#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo {

// The product a build presents: its identifier, display name, data folder name, the root of
// its bundle identifiers and, optionally, the control centre it talks to. Read from a file
// "product.json"; no value is interpreted beyond its JSON type.
struct ProductIdentity {
    struct CC {
        std::string url;
        std::optional<std::string> publicKey;
        std::optional<std::string> keyId;

        static CC decode(const boost::json::value& tree, const std::string& path = {});
        boost::json::value toJSON() const;
        friend bool operator==(const CC&, const CC&) = default;
    };

    std::string id;
    std::string name;
    std::string dataDirName;
    std::string bundleIdRoot;
    std::optional<CC> cc;

    static ProductIdentity decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ProductIdentity&, const ProductIdentity&) = default;

    // The built-in identity: "mirvalo", "Mirvalo", "Mirvalo", "net.kelvandor.mirvalo", no CC.
    static const ProductIdentity& fallback();

    // Where "product.json" is looked for, in order: $MIRVALO_PRODUCT_JSON when not empty
    // (relative to the current folder); the resources folder of the running program's
    // application bundle; "Resources/product.json" two levels above the program named by the
    // first command-line argument (made absolute, links resolved).
    static std::vector<std::filesystem::path> candidateURLs(const Environment& environment);

    // The first candidate that reads and decodes, else `fallback()`. Never fails; a broken
    // file counts as a missing one.
    static ProductIdentity resolve(const Environment& environment);

    // Reads and decodes one file. Fails with SystemError or DecodingError.
    static ProductIdentity load(const std::filesystem::path& file);

    // The user's Application Support folder plus `dataDirName`. Creates nothing.
    std::filesystem::path applicationSupportRoot() const;
};

} // namespace mirvalo
