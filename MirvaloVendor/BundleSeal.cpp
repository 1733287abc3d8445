#include "MirvaloVendor/BundleSeal.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/OpenBeneath.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/ICUText.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloVendor/VendorHashing.h"

namespace mirvalo::BundleSeal {

namespace fs = std::filesystem;

// ---- SealError ----------------------------------------------------------------------------

SealError::SealError(Kind kind, std::string payload, std::vector<VendorVerificationError> findings,
                     std::string description)
    : Error(std::move(description)), kind_(kind), payload_(std::move(payload)), findings_(std::move(findings))
{
}

SealError SealError::unreadableManifest(std::string errorText)
{
    std::string description = "hash-manifest ilegible: " + errorText;
    return SealError(Kind::unreadableManifest, std::move(errorText), {}, std::move(description));
}

SealError SealError::fileMissing(std::string path)
{
    std::string description = "archivo del manifest ausente en el bundle: " + path;
    return SealError(Kind::fileMissing, std::move(path), {}, std::move(description));
}

SealError SealError::hashMismatch(std::string path)
{
    std::string description = "sha256 no coincide: " + path;
    return SealError(Kind::hashMismatch, std::move(path), {}, std::move(description));
}

SealError SealError::unexpectedFile(std::string path)
{
    std::string description = "archivo presente pero no listado en el manifest: " + path;
    return SealError(Kind::unexpectedFile, std::move(path), {}, std::move(description));
}

SealError SealError::notRegularFile(std::string path)
{
    std::string description = "no es un archivo regular (symlinks no permitidos): " + path;
    return SealError(Kind::notRegularFile, std::move(path), {}, std::move(description));
}

SealError SealError::verification(std::vector<VendorVerificationError> findings)
{
    std::string description = "verificación vendor: ";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i > 0) description += "; ";
        description += findings[i].description();
    }
    return SealError(Kind::verification, {}, std::move(findings), std::move(description));
}

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// ---- The content walk ---------------------------------------------------------------------

bool isUTF8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// A regular file of the bundle and its size when the walk saw it.
struct ContentFile {
    std::string path;
    std::uint64_t size = 0;
};

class ContentWalk {
public:
    ContentWalk(const fs::path& bundle) : bundle_(bundle) {}

    // `folder` is an open folder of the bundle, `prefix` its relative path ("" for the bundle).
    void walk(FileDescriptor folder, const std::string& prefix)
    {
        std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(folder.get()));
        if (!listing) return; // cannot be listed: left out
        const int fd = folder.release();

        // A failure part-way through the listing only shortens it.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        // Listed in byte order, so that the first failure reported is the same on every run.
        std::sort(names.begin(), names.end());

        for (const std::string& name : names) {
            std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // The seal's own folder is never looked at, whatever it holds.
            if (relative == vendorDir) continue;
            if (!isUTF8(name)) throw SystemError(EILSEQ, "nombre de archivo no válido en", bundle_ / relative);
            struct stat info {};
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                throw SystemError(errno, "no se pudieron leer los atributos de", bundle_ / relative);
            if (S_ISLNK(info.st_mode)) throw SealError::notRegularFile(std::move(relative));
            if (S_ISDIR(info.st_mode)) {
                walk(FileDescriptor(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), relative);
                continue;
            }
            if (!S_ISREG(info.st_mode)) throw SealError::notRegularFile(std::move(relative));
            entries_.push_back({std::move(relative), static_cast<std::uint64_t>(info.st_size)});
        }
    }

    std::vector<ContentFile> sortedEntries() &&
    {
        std::vector<std::pair<std::string, ContentFile>> keyed;
        keyed.reserve(entries_.size());
        for (ContentFile& entry : entries_) keyed.emplace_back(ICUText::nfc(entry.path), std::move(entry)); // code points after NFC
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ContentFile> sorted;
        sorted.reserve(keyed.size());
        for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
        return sorted;
    }

private:
    fs::path bundle_;
    std::vector<ContentFile> entries_;
};

FileDescriptor openBundle(const fs::path& bundle)
{
    return FileDescriptor(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<ContentFile> walkBundle(const FileDescriptor& root, const fs::path& bundle)
{
    if (root.get() < 0) return {};
    ContentWalk walk(bundle);
    walk.walk(FileDescriptor(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)), "");
    return std::move(walk).sortedEntries();
}

// ---- Reading and hashing --------------------------------------------------------------------

// A file is read and hashed a piece of this size at a time, so no file has to fit in memory;
// most small files still take a single read.
constexpr std::size_t pieceSize = 256 * 1024;

// A call of the pool takes part in the hashing only when there is about this much to hash for
// each taker: below that, handing the call over costs more than it saves.
constexpr std::uint64_t bytesPerTaker = 1024 * 1024;

// The digest of a listed file, read into `buffer` a piece at a time. The file is opened
// beneath the bundle with no link followed; one that is no longer a regular file fails with
// `notRegularFile`.
std::string hashListedFile(int root, const std::string& relative, const fs::path& bundle, std::span<std::uint8_t> buffer)
{
    const FileDescriptor file(openBeneath(root, relative, O_RDONLY | O_NONBLOCK, BeneathLinks::refuse));
    if (!file.valid()) throw SystemError(errno, "no se pudo abrir", bundle / relative);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw SystemError(errno, "no se pudo leer", bundle / relative);
    if (!S_ISREG(info.st_mode)) throw SealError::notRegularFile(relative);
    // Doubles the kernel's read-ahead for a file that is not already in memory.
    if (static_cast<std::uint64_t>(info.st_size) > buffer.size()) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    VendorHashing::Sha256 digest;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, "no se pudo leer", bundle / relative);
        }
        if (got == 0) return digest.finishHex();
        digest.update(buffer.first(static_cast<std::size_t>(got)));
    }
}

// Hashes listed files on the calling thread together with calls of the blocking pool. Every
// taker takes the next file of the list, so the files in progress are always the first ones
// not yet taken, and each holds one piece in memory. The outcome is that of hashing the files
// one after another: the digests in list order, or the failure of the first file in the list
// that fails (a read failure, or a digest other than the expected one). Once a failure is
// known no further file is started; the files before it are all taken by then and finish.
//
// The caller never waits for a call of the pool to start: it hashes whatever is left itself
// and then waits only for files already taken. So a seal or verify made from a call of the
// pool cannot deadlock it, even when every thread of the pool does the same. A call that
// starts late finds nothing left and ends at once; it holds the shared state, nothing else.
class ListedFileHashing {
public:
    // `expected` is empty, or holds the digest each file must have.
    static std::vector<std::string> run(int root, const fs::path& bundle, const std::vector<std::string>& paths,
                                        std::span<const std::string> expected, std::uint64_t totalBytes)
    {
        const auto hashing = std::make_shared<ListedFileHashing>(root, bundle, paths, expected);
        const std::uint64_t worthwhile = totalBytes / bytesPerTaker;
        const std::uint64_t helpers = std::min<std::uint64_t>(
            {BlockingPool::shared().threadCount() - 1u, paths.empty() ? 0 : paths.size() - 1, worthwhile > 0 ? worthwhile - 1 : 0});
        try {
            for (std::uint64_t i = 0; i < helpers; ++i) BlockingPool::shared().start([hashing] { hashing->takeFiles(); });
        } catch (...) {
            // A call that could not be started only leaves more files to the caller.
        }
        hashing->takeFiles();
        return hashing->outcome();
    }

    ListedFileHashing(int root, const fs::path& bundle, const std::vector<std::string>& paths,
                      std::span<const std::string> expected)
        : root_(root), bundle_(bundle), paths_(paths), expected_(expected), digests_(paths.size())
    {
    }

private:
    static constexpr std::size_t noFailure = std::numeric_limits<std::size_t>::max();

    // Takes files until none is left, a failure is known or the caller has its outcome.
    void takeFiles()
    {
        std::vector<std::uint8_t> buffer;
        std::unique_lock lock(mutex_);
        while (!closed_ && next_ < paths_.size() && failedAt_ == noFailure) {
            const std::size_t index = next_++;
            ++working_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                buffer.resize(pieceSize);
                std::string digest = hashListedFile(root_, paths_[index], bundle_, buffer);
                if (!expected_.empty() && digest != expected_[index])
                    throw SealError::hashMismatch(paths_[index]);
                digests_[index] = std::move(digest);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && index < failedAt_) {
                failedAt_ = index;
                failure_ = std::move(failure);
            }
            if (--working_ == 0) idle_.notify_all();
        }
    }

    // Waits for the files still in progress, then gives the digests or the first failure.
    std::vector<std::string> outcome()
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait(lock, [this] { return working_ == 0; });
        // Taken out of the shared state, which a late call of the pool may be the last to
        // release: the failure then ends its life on this thread.
        if (const std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
        return std::move(digests_);
    }

    // Used by a taker only while it holds a file, so only while the caller waits.
    const int root_;
    const fs::path& bundle_;
    const std::vector<std::string>& paths_;
    const std::span<const std::string> expected_;
    std::vector<std::string> digests_; // each written by the taker of its file

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t next_ = 0;    // the next file to take
    std::size_t working_ = 0; // files taken and not finished
    bool closed_ = false;     // the caller has stopped taking files and waits for the outcome
    std::size_t failedAt_ = noFailure;
    std::exception_ptr failure_;
};

// Reads one seal file from the bundle's "vendor" folder, as a regular file beneath the bundle.
std::string readSealFile(const FileDescriptor& root, const fs::path& bundle, const char* relative)
{
    const fs::path shown = bundle / relative;
    const FileDescriptor file(openBeneath(root.get(), relative, O_RDONLY | O_NONBLOCK, BeneathLinks::follow));
    if (file.get() < 0) throw SystemError(errno, "no se pudo leer", shown);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw SystemError(errno, "no se pudo leer", shown);
    if (!S_ISREG(info.st_mode)) throw SystemError(EINVAL, "no es un archivo regular:", shown);
    return readWholeFile(file.get(), shown);
}

template <typename Record>
Record decodeSealFile(const std::string& text)
{
    try {
        return readJSON<Record>(MirvaloJSON::parse(text));
    } catch (const DecodingError& error) {
        throw SealError::unreadableManifest(error.describeWithPath());
    } catch (const Error& error) {
        throw SealError::unreadableManifest(error.description());
    }
}

void writeSealFile(int vendor, const char* name, const std::string& contents, const fs::path& shown)
{
    // A plain write over any previous file, but never through a link.
    FileDescriptor file(::openat(vendor, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) throw SystemError(errno, "no se pudo escribir", shown);
    writeAll(file.get(), contents, shown);
    if (::close(file.release()) != 0) throw SystemError(errno, "no se pudo escribir", shown);
}

} // namespace

// ---- Operations -----------------------------------------------------------------------------

std::vector<std::string> contentEntries(const fs::path& bundle)
{
    const FileDescriptor root = openBundle(bundle);
    std::vector<std::string> paths;
    for (ContentFile& entry : walkBundle(root, bundle)) paths.push_back(std::move(entry.path));
    return paths;
}

HashManifest seal(const fs::path& bundle, std::string artifactId, HashManifest::ArtifactType artifactType,
                  std::string version, std::int64_t monotonicVersion, Date expires, const Ed25519KeyPair& keyPair,
                  std::optional<std::map<std::string, std::string>> metadata)
{
    const FileDescriptor root = openBundle(bundle);
    std::vector<std::string> paths;
    std::uint64_t totalBytes = 0;
    for (ContentFile& entry : walkBundle(root, bundle)) {
        paths.push_back(std::move(entry.path));
        totalBytes += entry.size;
    }
    std::vector<std::string> digests = ListedFileHashing::run(root.get(), bundle, paths, {}, totalBytes);

    HashManifest manifest;
    manifest.artifactId = std::move(artifactId);
    manifest.artifactType = artifactType;
    manifest.version = std::move(version);
    manifest.monotonicVersion = monotonicVersion;
    manifest.expires = expires;
    manifest.metadata = std::move(metadata);
    manifest.files.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) manifest.files.push_back({std::move(paths[i]), std::move(digests[i])});

    const std::string manifestBytes = MirvaloJSON::encode(manifest.toJSON());
    const std::string signatureBytes = MirvaloJSON::encode(keyPair.sign(byteSpan(manifestBytes)).toJSON());

    const fs::path vendor = bundle / vendorDir;
    std::error_code error;
    fs::create_directories(vendor, error);
    if (error) throw SystemError(error.value(), "no se pudo crear la carpeta", vendor);
    const FileDescriptor vendorFolder(::open(vendor.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (vendorFolder.get() < 0) throw SystemError(errno, "no se pudo abrir", vendor);
    writeSealFile(vendorFolder.get(), "manifest.json", manifestBytes, bundle / manifestFile);
    writeSealFile(vendorFolder.get(), "manifest.sig", signatureBytes, bundle / signatureFile);
    return manifest;
}

HashManifest verify(const fs::path& bundle, const VendorVerification& verification, const VendorAllowlist& allowlist,
                    std::optional<std::int64_t> installedMonotonic, bool allowDowngrade)
{
    const FileDescriptor root = openBundle(bundle);
    if (root.get() < 0)
        throw SealError::unreadableManifest(SystemError(errno, "no se pudo leer", bundle / manifestFile).description());

    std::string manifestData;
    std::string signatureData;
    HashManifest manifest;
    VendorSignature signature;
    try {
        manifestData = readSealFile(root, bundle, manifestFile);
        manifest = decodeSealFile<HashManifest>(manifestData);
        signatureData = readSealFile(root, bundle, signatureFile);
        signature = decodeSealFile<VendorSignature>(signatureData);
    } catch (const SystemError& error) {
        throw SealError::unreadableManifest(error.description());
    }

    std::vector<VendorVerificationError> findings =
        verification.verify(manifestData, manifest, signature, allowlist, installedMonotonic, allowDowngrade);
    if (!findings.empty()) throw SealError::verification(std::move(findings));

    const std::vector<ContentFile> present = walkBundle(root, bundle);
    std::unordered_map<std::string, std::uint64_t> presentSizes;
    for (const ContentFile& entry : present) presentSizes.emplace(entry.path, entry.size);
    // Only a path spelled exactly as the walk spells it names a file, so nothing outside the
    // bundle or inside "vendor" is ever opened. Files are read up to the first one missing.
    std::vector<std::string> toRead;
    std::vector<std::string> expected;
    std::uint64_t totalBytes = 0;
    for (const HashManifest::FileEntry& file : manifest.files) {
        const auto found = presentSizes.find(file.path);
        if (found == presentSizes.end()) break;
        toRead.push_back(file.path);
        expected.push_back(file.sha256);
        totalBytes += found->second;
    }
    // A file that cannot be read or does not match comes before the first one missing.
    ListedFileHashing::run(root.get(), bundle, toRead, expected, totalBytes);
    if (toRead.size() < manifest.files.size()) throw SealError::fileMissing(manifest.files[toRead.size()].path);

    const std::unordered_set<std::string> listed(toRead.begin(), toRead.end());
    for (const ContentFile& entry : present) {
        if (!listed.contains(entry.path)) throw SealError::unexpectedFile(entry.path);
    }
    return manifest;
}

} // namespace mirvalo::BundleSeal
