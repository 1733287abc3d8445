#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The code signature of a file: a trailer appended after the file's own bytes. CODESIGN.md
// beside this file describes the byte layout and the status table.
namespace mirvalo {

// The result of a code-signing call: 0 for success, otherwise one fixed value per cause.
// The values are part of the texts users see ("... (-68004)") and never change.
enum class CodeSignStatus : std::int32_t {
    ok = 0,
    fileUnreadable = -68001,     // the file cannot be opened or read
    noSignature = -68002,        // the file carries no signature trailer
    malformedSignature = -68003, // the trailer is there but does not decode
    digestMismatch = -68004,     // the signed bytes have changed since signing
    badSignature = -68005,       // the signature does not verify under its key
    notAnchored = -68006,        // ad hoc, or a certificate no trusted anchor signed
    anchorsUnavailable = -68007, // the trust file of the anchors was refused or is unreadable
    processGone = -68008,        // the process ended (or never was)
    imageUnreadable = -68009,    // the running program's file cannot be read
    noSenderIdentity = -68010,   // the sender's credentials name no process we can reach
};

using CodeSignPublicKey = std::array<std::uint8_t, 32>;
using CodeSignSignature = std::array<std::uint8_t, 64>;
using CodeSignDigest = std::array<std::uint8_t, 32>;

// Makes the 64-byte Ed25519 signature of exactly the given bytes with a private key that
// the caller holds.
using CodeSigner = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;

// A team's certificate: an anchor's signature over a Team ID (or none) and the team's
// public key.
struct TeamCertificate {
    // Team IDs are 1 to 64 ASCII letters, digits, ".", "_" or "-".
    static constexpr std::size_t maxTeamIdentifierSize = 64;

    std::optional<std::string> teamIdentifier;
    CodeSignPublicKey teamKey{};
    CodeSignPublicKey anchorKey{};
    CodeSignSignature signature{};

    static bool isValidTeamIdentifier(std::string_view identifier) noexcept;
    // The bytes the anchor signs: a fixed label, the Team ID's length (0 for none) and
    // bytes, then the team key.
    static std::vector<std::uint8_t> signedBytes(const std::optional<std::string>& teamIdentifier,
                                                 const CodeSignPublicKey& teamKey);
    // A certificate signed with `anchorSigner`, the private half of `anchorKey`. Fails with
    // Error for an invalid Team ID or a signer that does not give 64 bytes.
    static TeamCertificate issue(std::optional<std::string> teamIdentifier, const CodeSignPublicKey& teamKey,
                                 const CodeSignPublicKey& anchorKey, const CodeSigner& anchorSigner);
};

// The trailer of one signed file.
struct CodeSignature {
    // Trailing the body: its length (4 bytes, big-endian) and this magic.
    static constexpr std::string_view magic = "MIRVALO-CODESIG1";
    static constexpr std::size_t footerSize = 4 + magic.size();
    static constexpr std::size_t maxBodySize = 1024;

    CodeSignDigest contentDigest{}; // SHA-256 of every byte before the trailer
    CodeSignPublicKey signingKey{};
    CodeSignSignature signature{}; // by `signingKey` over signedMessage(contentDigest)
    // None: an ad-hoc signature. A certificate's team key is always `signingKey`.
    std::optional<TeamCertificate> certificate;

    // The bytes the signing key signs: a fixed label and the content digest.
    static std::vector<std::uint8_t> signedMessage(const CodeSignDigest& contentDigest);

    // The whole trailer: body, length and magic.
    std::vector<std::uint8_t> encode() const;
    // The trailer from a body (without the length and magic); nothing when it does not decode
    // exactly.
    static std::optional<CodeSignature> decodeBody(std::span<const std::uint8_t> body);
};

// Where the signed part of an open file ends and what signature follows it.
struct SignedFileLayout {
    CodeSignStatus status = CodeSignStatus::ok; // ok, noSignature, malformedSignature or fileUnreadable
    std::uint64_t contentSize = 0;              // the whole file when it carries no trailer
    std::optional<CodeSignature> signature;
};

// Reads the trailer at the end of the open file `fd` of `fileSize` bytes.
SignedFileLayout readSignedFileLayout(int fd, std::uint64_t fileSize);

// The SHA-256 of the first `length` bytes of the open file `fd`; nothing when reading fails
// or the file is shorter.
std::optional<CodeSignDigest> digestFileContent(int fd, std::uint64_t length);

// Signs the file at `file` in place: any earlier trailer is dropped and a new one appended,
// made with `signer`, the private half of `signingKey`, and carrying `certificate` (none: an
// ad-hoc signature). The file is replaced whole through a temporary file in its folder,
// keeping its permissions (and its owner where allowed). Fails with SystemError, or Error
// when the certificate is not for `signingKey` or the signer misbehaves.
void signFile(const std::filesystem::path& file, const CodeSignPublicKey& signingKey, const CodeSigner& signer,
              const std::optional<TeamCertificate>& certificate);

} // namespace mirvalo
