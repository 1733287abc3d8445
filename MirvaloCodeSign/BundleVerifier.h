#pragma once

#include <filesystem>

namespace mirvalo {

struct ServiceManifest;

// A gate that every service bundle passes before it is loaded: it accepts the bundle by
// returning and rejects it by throwing an error whose text becomes the reason. Callers look
// only at that text, never at the error's kind. Implementations are shared by several
// callers and must be safe to call from any thread.
class BundleVerifier {
public:
    virtual ~BundleVerifier() = default;

    virtual void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const = 0;
};

} // namespace mirvalo
