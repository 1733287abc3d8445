#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvalo {

// The daemon's table of grants: for each service id, the privileged operations it may have
// run on its behalf. It lives in one small file, {"grants": {"<service id>": ["<op>", ...]}},
// which only `replace` writes, whole.
//
// Thread-safe. `isGranted` and `snapshot` never wait for the disk: they see the table in
// force, which a replacement swaps only once its file is complete. Replacements run one at a
// time, so the file and the table always end with the same, latest, one.
class GrantsStore {
public:
    // Service id to operation names, as a sync delivers and the file keeps them: in their
    // order, duplicates included.
    using Table = std::map<std::string, std::vector<std::string>>;

    // Loads the table from `fileURL`. A file that is missing, unreadable or not a regular file,
    // that is not an object with a "grants" object, or whose grants are not all arrays of strings, gives an
    // empty table: every grant is then refused until the next replacement. Other members of
    // the file are ignored.
    explicit GrantsStore(std::filesystem::path fileURL);

    GrantsStore(const GrantsStore&) = delete;
    GrantsStore& operator=(const GrantsStore&) = delete;

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }

    // Whether the service's entry holds the operation; exact, case-sensitive texts.
    bool isGranted(std::string_view op, std::string_view serviceId) const;

    // A copy of the table, each service's operations sorted and without duplicates.
    Table snapshot() const;

    // Writes `grants` to the file, compact and as given, through an atomic replacement (a
    // reader sees the old or the new file, never a part), and only then puts it in force.
    // Blocks on the disk: asynchronous callers run it with runBlocking. Throws the platform's
    // SystemError when the file cannot be written; the file and the table in force are then
    // the previous ones.
    void replace(const Table& grants);

private:
    using Sets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

    static Sets setsOf(const Table& table);

    const std::filesystem::path fileURL_;
    std::mutex replaceLock_;       // one replacement at a time, file and table together
    mutable std::mutex tableLock_; // held only to read or swap `grants_`
    Sets grants_;
};

} // namespace mirvalo
