#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MirvaloPlatform/CodeSignature.h"

// The code-signing services: code on disk ("static code") from a path or from a running
// process, running code ("guest code") from a pid or from a sender's credentials, and the
// validity check, which always requires a signature anchored at a trusted anchor. See
// CODESIGN.md beside this file.
namespace mirvalo {

class SignatureAlgorithm;
class XPCCredentials;
class CodeSigning;

// A value, or the status that explains why there is none.
template <typename T>
class CodeSignResult {
public:
    CodeSignResult(T value) : value_(std::move(value)) {}
    CodeSignResult(CodeSignStatus status) : status_(status) {}

    bool ok() const noexcept { return value_.has_value(); }
    // CodeSignStatus::ok exactly when there is a value.
    CodeSignStatus status() const noexcept { return status_; }
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }

private:
    std::optional<T> value_;
    CodeSignStatus status_ = CodeSignStatus::ok;
};

// What a validity check found: a status, and for a valid signature the Team ID of its
// certificate (none for a certificate that names no team).
struct CodeValidity {
    CodeSignStatus status = CodeSignStatus::ok;
    std::optional<std::string> teamIdentifier;

    bool valid() const noexcept { return status == CodeSignStatus::ok; }
};

// A running process, held through a pidfd: it names that process and never a later one that
// reuses its pid. Copies share the descriptor.
class GuestCode {
public:
    pid_t pid() const noexcept { return pid_; }

private:
    friend class CodeSigning;
    GuestCode(std::shared_ptr<const int> pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

    std::shared_ptr<const int> pidfd_;
    pid_t pid_;
};

// Signed code on disk: a file opened by path, or the image of a running process. Copies
// share the open file.
class StaticCode {
public:
    // The check of the signature, in this order: the anchors are loaded (anchorsUnavailable),
    // the trailer read (noSignature, malformedSignature), the content's digest compared
    // (digestMismatch), the signature verified (badSignature), and the certificate must be
    // signed by a trusted anchor (notAnchored; an ad-hoc signature never is). For the image
    // of a process, the process must still be alive once its image has been read
    // (processGone), whatever was found.
    CodeValidity checkValidity() const;

private:
    friend class CodeSigning;
    struct Services;
    StaticCode(std::shared_ptr<const Services> services, std::shared_ptr<const int> file,
               std::shared_ptr<const int> pidfd)
        : services_(std::move(services)), file_(std::move(file)), pidfd_(std::move(pidfd))
    {
    }

    std::shared_ptr<const Services> services_;
    std::shared_ptr<const int> file_;
    std::shared_ptr<const int> pidfd_; // set for a running process's image
};

// The services over one trust file of anchors. Copies share their settings; every call may
// run on any thread. Nothing is cached: the trust file is read at every validity check.
class CodeSigning {
public:
    // `anchorsFile` is refused (every validity check fails with anchorsUnavailable) unless it
    // is a regular file in a folder that are both owned by root and writable by nobody else.
    // `signatureAlgorithm` checks the Ed25519 signatures.
    CodeSigning(std::filesystem::path anchorsFile, std::shared_ptr<const SignatureAlgorithm> signatureAlgorithm);

    const std::filesystem::path& anchorsFile() const noexcept;

    // The file at `file`, opened now: fileUnreadable when it cannot be opened or is not a
    // regular file.
    CodeSignResult<StaticCode> staticCode(const std::filesystem::path& file) const;

    // The process `pid`, held through a pidfd opened at once: processGone when there is no
    // such process, imageUnreadable when the system refuses the pidfd.
    CodeSignResult<GuestCode> guest(pid_t pid) const;
    // The sender that a message's (or a connection's) credentials name. A pidfd that the
    // kernel handed over with them is used in preference to the pid, so the process is the
    // sender itself even when it has since ended: processGone then. noSenderIdentity when
    // the credentials name no process of our pid namespace, or a pidfd that disagrees with
    // their pid.
    CodeSignResult<GuestCode> guest(const XPCCredentials& sender) const;

    // The program file that `guest` runs, read through /proc: processGone when the process
    // has ended, imageUnreadable when its image cannot be opened.
    CodeSignResult<StaticCode> staticCode(const GuestCode& guest) const;

private:
    std::shared_ptr<const StaticCode::Services> services_;
};

} // namespace mirvalo
