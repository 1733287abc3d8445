/*
 * Answers whether a service may have an operation run, from sets in memory that mirror one JSON
 * file. `load` turns the file into a `Table`, and `setsOf` turns that into the sorted sets behind
 * `isGranted` and `snapshot`. `replace` prepares its data first, then writes the file and swaps
 * the sets, taking `replaceLock_` before `tableLock_`.
 */
#include "mirvalod/GrantsStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>

#include <boost/json/object.hpp>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

namespace {

GrantsStore::Table load(const std::filesystem::path& fileURL)
{
    try {
        // Without waiting for a writer, should a pipe stand there; only a regular file is read.
        const FileDescriptor file(::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        // The check is made on the open descriptor, not on the path, so the file examined is the
        // very one read.
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
        const boost::json::value tree = MirvaloJSON::parse(readWholeFile(file.get(), fileURL));
        return RecordReader(tree).required<GrantsStore::Table>("grants");
    } catch (const std::exception&) {
        // A damaged or missing file withdraws every grant; the next sync writes a good one.
        return {};
    }
}

} // namespace

// `load` reads the member, not the moved-from parameter; this works because `fileURL_` is declared
// before `grants_`.
GrantsStore::GrantsStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)), grants_(setsOf(load(fileURL_)))
{
}

GrantsStore::Sets GrantsStore::setsOf(const Table& table)
{
    Sets sets;
    for (const auto& [serviceId, ops] : table) sets.emplace(serviceId, std::set<std::string, std::less<>>(ops.begin(), ops.end()));
    return sets;
}

bool GrantsStore::isGranted(std::string_view op, std::string_view serviceId) const
{
    std::lock_guard guard(tableLock_);
    const auto entry = grants_.find(serviceId);
    return entry != grants_.end() && entry->second.contains(op);
}

GrantsStore::Table GrantsStore::snapshot() const
{
    std::lock_guard guard(tableLock_);
    Table table;
    for (const auto& [serviceId, ops] : grants_) table.emplace(serviceId, std::vector<std::string>(ops.begin(), ops.end()));
    return table;
}

void GrantsStore::replace(const Table& grants)
{
    boost::json::object document;
    putJSON(document, "grants", grants);
    const std::string bytes = MirvaloJSON::encode(document);
    // Built before either lock is taken and declared before the guards: after the swap it holds
    // the old table, which is thus freed once both locks are released.
    Sets sets = setsOf(grants);

    std::lock_guard replacing(replaceLock_);
    AtomicFile::replace(bytes, fileURL_);
    std::lock_guard guard(tableLock_);
    grants_.swap(sets);
}

} // namespace mirvalo
