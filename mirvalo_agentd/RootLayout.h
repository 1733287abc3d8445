#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace mirvalo {

// The agent's data root and its standard folders.
class RootLayout {
public:
    // Created by the layout, in this order; other folders belong to the components that use them.
    static constexpr std::array<std::string_view, 5> standardFolders{"run", "services", "config", "logs", "staging"};

    // Takes `root` as the data root (a relative path is taken against the working folder; no
    // "~" expansion, no link resolution) and creates the standard folders in order, each with
    // mode 0700, together with any missing folder above them. Existing folders are left
    // unchanged. Fails with SystemError for the first folder that cannot be created.
    explicit RootLayout(std::string_view root);

    const std::filesystem::path& rootURL() const noexcept { return rootURL_; }

    // A path under the root: url("run/pids.json").
    std::filesystem::path url(std::string_view relative) const { return rootURL_ / relative; }

    // Removes what writes cut short by the end of an earlier run left under the root: the temporary siblings of
    // atomic replacements (".<name>.tmp", ".<name>.tmp-XXXXXX"). The bundles under "services" are left alone,
    // links are not followed. Returns the files removed; one that cannot be removed is skipped.
    std::vector<std::filesystem::path> removeInterruptedWrites() const;

private:
    std::filesystem::path rootURL_;
};

} // namespace mirvalo
