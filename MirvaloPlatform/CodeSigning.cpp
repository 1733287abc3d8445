/*
 * Judges whether a program's signature is intact and leads back to an anchor key listed in a trust
 * file. A process is first pinned by a pidfd as guest code, then its image is opened as static
 * code; a plain file becomes static code directly. checkValidity works on the open descriptor, not
 * on a path, and reads the trust file anew on each call. Code objects made by one CodeSigning
 * share its trust file path and algorithm, and expected failures come back as CodeSignStatus
 * values.
 */
#include "MirvaloPlatform/CodeSigning.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/SignatureAlgorithm.h"

namespace mirvalo {

struct StaticCode::Services {
    std::filesystem::path anchorsFile;
    std::shared_ptr<const SignatureAlgorithm> signatureAlgorithm;
};

namespace {

// A descriptor that the copies of a code object share; the last one closes it.
std::shared_ptr<const int> share(FileDescriptor fd)
{
    // The number leaves its FileDescriptor here, so from now on the deleter alone closes it.
    return std::shared_ptr<const int>(new int(fd.release()), [](const int* value) {
        ::close(*value);
        delete value;
    });
}

// Owned by root and writable by nobody else.
bool ownedByRootAlone(const struct stat& info) noexcept
{
    // Mode 0644 passes, while 0664 fails on the group's write bit.
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The anchor keys of the trust file {"anchors": ["<base64 of a 32-byte key>", ...]}; nothing
// when the file or its folder is not root's alone, or the file is unreadable or malformed.
std::optional<std::vector<CodeSignPublicKey>> loadAnchors(const std::filesystem::path& file)
{
    const std::filesystem::path name = file.filename();
    if (name.empty()) return std::nullopt;
    // A bare file name has no parent path, so its folder is the current one.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // The checks and the read go through descriptors, so they all concern the same objects.
    const FileDescriptor folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // The folder matters as much as the file: whoever may write in it could put another file under
    // the same name.
    if (!folderFd || ::fstat(folderFd.get(), &info) != 0 || !ownedByRootAlone(info)) return std::nullopt;
    // Opened relative to the folder just checked. O_NOFOLLOW refuses a link as the last component,
    // since its target could lie in a folder nobody checked; O_NONBLOCK keeps a pipe from holding
    // up the call.
    const FileDescriptor fd(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !ownedByRootAlone(info)) return std::nullopt;
    try {
        const boost::json::value tree = MirvaloJSON::parse(readWholeFile(fd.get(), file));
        std::vector<CodeSignPublicKey> anchors;
        for (const std::string& text : RecordReader(tree).required<std::vector<std::string>>("anchors")) {
            const std::optional<std::vector<std::uint8_t>> bytes = Base64::decode(text);
            CodeSignPublicKey key{};
            // One bad entry voids the whole list. That differs from an empty list, with which a
            // sound signature ends as notAnchored and not as anchorsUnavailable.
            if (!bytes || bytes->size() != key.size()) return std::nullopt;
            std::copy(bytes->begin(), bytes->end(), key.begin());
            anchors.push_back(key);
        }
        return anchors;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pid a pidfd names, as the kernel reports it: -1 once the process has been reaped, 0
// when it lives outside our pid namespace; nothing when the descriptor is no pidfd.
std::optional<pid_t> pidOfPidfd(int pidfd)
{
    std::string info;
    try {
        info = readWholeFile("/proc/self/fdinfo/" + std::to_string(pidfd));
    } catch (const SystemError&) {
        return std::nullopt;
    }
    // The leading newline ties the match to the start of a line, so a label that merely ends in
    // "Pid:" is not taken. The tab belongs to the label because from_chars skips no white space.
    constexpr std::string_view label = "\nPid:\t";
    const std::size_t at = info.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* first = info.data() + at + label.size();
    pid_t pid = 0;
    // pid_t is signed, so the text "-1" is read as the number -1 and not as an error.
    const auto [end, error] = std::from_chars(first, info.data() + info.size(), pid);
    if (error != std::errc() || end == first) return std::nullopt;
    return pid;
}

// A pidfd turns readable once its process has ended (a zombie has ended too).
bool stillRunning(int pidfd)
{
    // A timeout of 0 makes poll answer at once: 0 means nothing to read, hence still running. A
    // failure other than EINTR counts as ended, so doubt never keeps a process alive.
    pollfd entry{pidfd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready == 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

} // namespace

CodeValidity StaticCode::checkValidity() const
{
    // The same read failure is told differently for a running program's image and for a plain
    // file; pidfd_ is set only for the former.
    const CodeSignStatus unreadable = pidfd_ ? CodeSignStatus::imageUnreadable : CodeSignStatus::fileUnreadable;
    const auto judge = [&]() -> CodeValidity {
        // Loaded before the file is looked at, so a refused trust file is reported even when the
        // code carries no signature.
        const std::optional<std::vector<CodeSignPublicKey>> anchors = loadAnchors(services_->anchorsFile);
        if (!anchors) return {CodeSignStatus::anchorsUnavailable, std::nullopt};
        struct stat info {};
        if (::fstat(*file_, &info) != 0) return {unreadable, std::nullopt};
        const SignedFileLayout layout = readSignedFileLayout(*file_, static_cast<std::uint64_t>(info.st_size));
        if (layout.status == CodeSignStatus::fileUnreadable) return {unreadable, std::nullopt};
        if (layout.status != CodeSignStatus::ok) return {layout.status, std::nullopt};
        const CodeSignature& signature = *layout.signature;
        const std::optional<CodeSignDigest> digest = digestFileContent(*file_, layout.contentSize);
        if (!digest) return {unreadable, std::nullopt};
        // The content is hashed anew and compared first, which tells changed bytes apart from a
        // signature that does not fit its key.
        if (*digest != signature.contentDigest) return {CodeSignStatus::digestMismatch, std::nullopt};
        const SignatureAlgorithm& algorithm = *services_->signatureAlgorithm;
        if (!algorithm.verify(signature.signature, CodeSignature::signedMessage(*digest), signature.signingKey))
            return {CodeSignStatus::badSignature, std::nullopt};
        const std::optional<TeamCertificate>& certificate = signature.certificate;
        // The anchor must be in the trust file before its signature counts. The signed bytes are
        // rebuilt with the key that signed this file, so a certificate issued for another team key
        // fails. An ad-hoc signature ends here too, even when it verifies.
        if (!certificate || std::find(anchors->begin(), anchors->end(), certificate->anchorKey) == anchors->end() ||
            !algorithm.verify(certificate->signature,
                              TeamCertificate::signedBytes(certificate->teamIdentifier, signature.signingKey),
                              certificate->anchorKey))
            return {CodeSignStatus::notAnchored, std::nullopt};
        // The Team ID can be absent although the status is ok: an anchor may certify a key without
        // one.
        return {CodeSignStatus::ok, certificate->teamIdentifier};
    };
    // Judging must be complete before the process is looked at; the other way round, it could end
    // between the look and the last read.
    CodeValidity validity = judge();
    // An image read after its process ended may belong to another program: never judged.
    if (pidfd_ && !stillRunning(*pidfd_)) return {CodeSignStatus::processGone, std::nullopt};
    return validity;
}

CodeSigning::CodeSigning(std::filesystem::path anchorsFile, std::shared_ptr<const SignatureAlgorithm> signatureAlgorithm)
    : services_(std::make_shared<const StaticCode::Services>(
          StaticCode::Services{std::move(anchorsFile), std::move(signatureAlgorithm)}))
{
}

const std::filesystem::path& CodeSigning::anchorsFile() const noexcept
{
    return services_->anchorsFile;
}

CodeSignResult<StaticCode> CodeSigning::staticCode(const std::filesystem::path& file) const
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return CodeSignStatus::fileUnreadable;
    // Without a pidfd checkValidity makes no check on a process.
    return StaticCode(services_, share(std::move(fd)), nullptr);
}

CodeSignResult<GuestCode> CodeSigning::guest(pid_t pid) const
{
    // pidfd_open rejects such numbers with an error other than ESRCH, which would be reported
    // below as imageUnreadable.
    if (pid <= 0) return CodeSignStatus::processGone;
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return errno == ESRCH ? CodeSignStatus::processGone : CodeSignStatus::imageUnreadable;
    return GuestCode(share(std::move(pidfd)), pid);
}

CodeSignResult<GuestCode> CodeSigning::guest(const XPCCredentials& sender) const
{
    // The pidfd is preferred because a number can pass to a new process once the old one is gone.
    // The bare pid serves only when there is no pidfd.
    if (sender.pidfd() < 0) {
        if (!sender.pid()) return CodeSignStatus::noSenderIdentity;
        return guest(*sender.pid());
    }
    // The duplicate lives on when the sender's credentials close theirs. The lowest number allowed
    // is 3, clear of the standard streams.
    FileDescriptor pidfd(::fcntl(sender.pidfd(), F_DUPFD_CLOEXEC, 3));
    if (!pidfd) return CodeSignStatus::imageUnreadable;
    const std::optional<pid_t> pid = pidOfPidfd(pidfd.get());
    if (pid == -1) return CodeSignStatus::processGone;
    // An empty optional compares unequal to -1, so an unreadable pid arrives here. So does 0, a
    // process outside our namespace. When the credentials also carry a pid, both must agree: 120
    // against 121 is refused.
    if (!pid || *pid <= 0 || (sender.pid() && *sender.pid() != *pid)) return CodeSignStatus::noSenderIdentity;
    return GuestCode(share(std::move(pidfd)), *pid);
}

CodeSignResult<StaticCode> CodeSigning::staticCode(const GuestCode& guest) const
{
    // The link leads to the file being executed even if its path now names another one. It is
    // found by number, though, so the pidfd goes along for checkValidity to confirm that the
    // process had not ended.
    FileDescriptor image(::open(("/proc/" + std::to_string(guest.pid_) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!image || ::fstat(image.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return stillRunning(*guest.pidfd_) ? CodeSignStatus::imageUnreadable : CodeSignStatus::processGone;
    return StaticCode(services_, share(std::move(image)), guest.pidfd_);
}

} // namespace mirvalo
