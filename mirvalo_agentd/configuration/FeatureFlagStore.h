#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace mirvalo {

// The features switched off on this device.
struct FeatureFlags {
    std::set<std::string, std::less<>> disabled;

    static const FeatureFlags empty;

    bool isDisabled(std::string_view feature) const { return disabled.contains(feature); }

    friend bool operator==(const FeatureFlags&, const FeatureFlags&) = default;
};

// Reads the flag file "config/flags.json": a JSON object whose keys are feature names; a
// feature is off exactly when its value is the boolean false. Nothing is cached; the file is
// only ever replaced whole, so every read sees one complete version of it. Safe to call from
// any thread.
class FeatureFlagStore {
public:
    explicit FeatureFlagStore(std::filesystem::path flagsFileURL) : url_(std::move(flagsFileURL)) {}

    const std::filesystem::path& url() const noexcept { return url_; }

    // Never fails: a missing, unreadable or malformed file switches nothing off.
    FeatureFlags current() const;

private:
    std::filesystem::path url_;
};

} // namespace mirvalo
