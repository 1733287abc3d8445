#include "MirvaloVendor/BundleSeal.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <unicode/utf8.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/OpenBeneath.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/ICUText.h"
#include "MirvaloProtocol/JSONRecord.h"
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
            entries_.push_back(std::move(relative));
        }
    }

    std::vector<std::string> sortedEntries() &&
    {
        std::vector<std::pair<std::string, std::string>> keyed;
        keyed.reserve(entries_.size());
        for (std::string& entry : entries_) keyed.emplace_back(ICUText::nfc(entry), std::move(entry)); // code points after NFC
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> sorted;
        sorted.reserve(keyed.size());
        for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
        return sorted;
    }

private:
    fs::path bundle_;
    std::vector<std::string> entries_;
};

FileDescriptor openBundle(const fs::path& bundle)
{
    return FileDescriptor(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> walkBundle(const FileDescriptor& root, const fs::path& bundle)
{
    if (root.get() < 0) return {};
    ContentWalk walk(bundle);
    walk.walk(FileDescriptor(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)), "");
    return std::move(walk).sortedEntries();
}

// ---- Reading and hashing --------------------------------------------------------------------

// Reads a whole listed file into `buffer` (kept between files) and gives its size. The file
// is opened beneath the bundle with no link followed; one that is no longer a regular file
// fails with `notRegularFile`.
std::size_t readListedFile(int root, const std::string& relative, const fs::path& bundle, std::vector<std::uint8_t>& buffer)
{
    const FileDescriptor file(openBeneath(root, relative, O_RDONLY | O_NONBLOCK, BeneathLinks::refuse));
    if (!file.valid()) throw SystemError(errno, "no se pudo abrir", bundle / relative);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw SystemError(errno, "no se pudo leer", bundle / relative);
    if (!S_ISREG(info.st_mode)) throw SealError::notRegularFile(relative);

    std::size_t size = 0;
    // One byte of room beyond the expected size shows the end without another allocation.
    if (buffer.size() < static_cast<std::size_t>(info.st_size) + 1) buffer.resize(static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
        if (size == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t got = ::read(file.get(), buffer.data() + size, buffer.size() - size);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, "no se pudo leer", bundle / relative);
        }
        if (got == 0) return size;
        size += static_cast<std::size_t>(got);
    }
}

// Reads the listed files, in order, one file ahead of the caller on a thread of its own, so
// that reading the next file overlaps hashing the current one. Files are still hashed one at
// a time; a read failure reaches the caller at that file's turn, after every earlier file.
class ReadAhead {
public:
    ReadAhead(int root, const fs::path& bundle, std::vector<std::string> paths)
        : root_(root), bundle_(bundle), paths_(std::move(paths)), thread_([this] { run(); })
    {
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The bytes of the next file, valid until the following call; or its read failure.
    std::span<const std::uint8_t> next()
    {
        std::unique_lock lock(mutex_);
        released_ = taken_; // the previous file's slot may be refilled
        changed_.notify_all();
        changed_.wait(lock, [this] { return produced_ > taken_; });
        const Slot& slot = slots_[taken_++ % slots_.size()];
        if (slot.error) std::rethrow_exception(slot.error);
        return {slot.bytes.data(), slot.size};
    }

private:
    struct Slot {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
        std::exception_ptr error;
    };

    void run()
    {
        for (std::size_t index = 0; index < paths_.size(); ++index) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || index - released_ < slots_.size(); });
                if (stopping_) return;
            }
            Slot& slot = slots_[index % slots_.size()];
            try {
                slot.size = readListedFile(root_, paths_[index], bundle_, slot.bytes);
                slot.error = nullptr;
            } catch (...) {
                slot.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                ++produced_;
            }
            changed_.notify_all();
            if (slot.error) return; // the caller stops at this file
        }
    }

    const int root_;
    const fs::path bundle_;
    const std::vector<std::string> paths_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, 2> slots_;
    std::size_t produced_ = 0; // files read, failed ones included
    std::size_t taken_ = 0;    // files handed to the caller
    std::size_t released_ = 0; // files whose slot the caller gave back
    bool stopping_ = false;
    std::thread thread_;       // last: starts once everything above is ready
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
    return walkBundle(root, bundle);
}

HashManifest seal(const fs::path& bundle, std::string artifactId, HashManifest::ArtifactType artifactType,
                  std::string version, std::int64_t monotonicVersion, Date expires, const Ed25519KeyPair& keyPair,
                  std::optional<std::map<std::string, std::string>> metadata)
{
    const FileDescriptor root = openBundle(bundle);
    const std::vector<std::string> entries = walkBundle(root, bundle);

    HashManifest manifest;
    manifest.artifactId = std::move(artifactId);
    manifest.artifactType = artifactType;
    manifest.version = std::move(version);
    manifest.monotonicVersion = monotonicVersion;
    manifest.expires = expires;
    manifest.metadata = std::move(metadata);
    manifest.files.reserve(entries.size());
    ReadAhead files(root.get(), bundle, entries);
    for (const std::string& entry : entries) manifest.files.push_back({entry, VendorHashing::sha256Hex(files.next())});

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

    const std::vector<std::string> present = walkBundle(root, bundle);
    const std::unordered_set<std::string> presentSet(present.begin(), present.end());
    // Only a path spelled exactly as the walk spells it names a file, so nothing outside the
    // bundle or inside "vendor" is ever opened. Files are read up to the first one missing.
    std::vector<std::string> toRead;
    for (const HashManifest::FileEntry& file : manifest.files) {
        if (!presentSet.contains(file.path)) break;
        toRead.push_back(file.path);
    }
    ReadAhead files(root.get(), bundle, std::move(toRead));
    std::unordered_set<std::string> listed;
    for (const HashManifest::FileEntry& file : manifest.files) {
        listed.insert(file.path);
        if (!presentSet.contains(file.path)) throw SealError::fileMissing(file.path);
        if (VendorHashing::sha256Hex(files.next()) != file.sha256) throw SealError::hashMismatch(file.path);
    }
    for (const std::string& path : present) {
        if (!listed.contains(path)) throw SealError::unexpectedFile(path);
    }
    return manifest;
}

} // namespace mirvalo::BundleSeal
