/*
 * Builds and parses the signature trailer that follows a file's content. To sign, the end of the
 * content is located, the content is copied and hashed into a temporary sibling, the caller's
 * signer signs the labelled digest, and the encoded trailer is added before the sibling takes the
 * file's place. To read, the footer at the very end gives the body's length, which in turn gives
 * where the content stops. Whether a digest matches or a signature holds is not decided here: a
 * layout with status ok says only that the trailer decodes.
 */
#include "MirvaloPlatform/CodeSignature.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Error.h"

namespace mirvalo {

namespace {

constexpr std::uint8_t formatVersion = 1;
// The kind is the second byte of a body and tells decodeBody whether certificate fields follow the
// file's signature.
constexpr std::uint8_t kindAdHoc = 0;
constexpr std::uint8_t kindCertificate = 1;
// Each signature covers its own label, so that neither can be passed off as the other.
constexpr std::string_view fileSignatureLabel{"mirvalo code signature v1\0", 26};
// The explicit length keeps the final NUL, which a string_view made from the bare literal would
// drop: 27 characters and the NUL make 28.
constexpr std::string_view certificateLabel{"mirvalo team certificate v1\0", 28};
constexpr std::size_t chunkSize = 1 << 16;

// g++ 12 at -O3 takes these inserts, inlined where it knows how short the vector still is,
// for overflows (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread): false positives
// of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
void append(std::vector<std::uint8_t>& out, std::string_view bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Reads exactly `length` bytes at `offset`; false on a read error or a short file.
bool readAt(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset)
{
    // pread may give fewer bytes than asked for, so the loop goes on from where it stopped. A
    // result of 0 is the end of the file and counts as failure while bytes are still wanted. The
    // descriptor's own position is neither used nor moved.
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// SHA-256 fed piece by piece.
class ContentDigest {
public:
    ContentDigest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(const std::uint8_t* bytes, std::size_t length)
    {
        if (EVP_DigestUpdate(context_.get(), bytes, length) != 1) throw std::bad_alloc();
    }
    CodeSignDigest finish()
    {
        CodeSignDigest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
            throw std::bad_alloc(); // only a failed allocation inside OpenSSL can get here
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Hands the first `length` bytes of `fd` to `consume` in chunks; false on a read error.
template <typename Consume>
bool readChunks(int fd, std::uint64_t length, Consume&& consume)
{
    // The buffer never exceeds one chunk. A length of 150000 is handed over as 65536, 65536 and
    // 18928 bytes; a length of 0 calls `consume` not at all and succeeds.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, chunkSize)));
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, chunkSize));
        if (!readAt(fd, buffer.data(), part, offset)) return false;
        // A consumer can stop the reading by returning false, which the caller cannot tell from a
        // read error.
        if (!consume(buffer.data(), part)) return false;
        offset += part;
    }
    return true;
}

// A reader over the bytes of a trailer body that fails once anything is missing.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool byte(std::uint8_t& value)
    {
        // offset_ never passes the size, so this subtraction cannot wrap. Comparing what is left
        // with what is needed also avoids a sum that could overflow; the other readers do the
        // same.
        if (bytes_.size() - offset_ < 1) return false;
        value = bytes_[offset_++];
        return true;
    }
    template <std::size_t N>
    bool bytes(std::array<std::uint8_t, N>& value)
    {
        if (bytes_.size() - offset_ < N) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), N, value.begin());
        offset_ += N;
        return true;
    }
    bool text(std::size_t length, std::string& value)
    {
        if (bytes_.size() - offset_ < length) return false;
        // The text is copied, so it does not depend on the body's buffer afterwards.
        value.assign(reinterpret_cast<const char*>(bytes_.data()) + offset_, length);
        offset_ += length;
        return true;
    }
    bool atEnd() const noexcept { return offset_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Writes one length byte and then the text, the form shared by the signed certificate bytes and
// the trailer. Length 0 stands for no Team ID, which is why an empty one is not valid. The
// identifier must have passed isValidTeamIdentifier: its limit of 64 fits the byte, whereas the
// cast would turn 300 into 44.
void appendTeamIdentifier(std::vector<std::uint8_t>& out, const std::optional<std::string>& teamIdentifier)
{
    out.push_back(static_cast<std::uint8_t>(teamIdentifier ? teamIdentifier->size() : 0));
    if (teamIdentifier) append(out, *teamIdentifier);
}

CodeSignSignature checkedSignature(const std::vector<std::uint8_t>& signature)
{
    CodeSignSignature result{};
    if (signature.size() != result.size())
        throw Error(fmt::format("la firma Ed25519 debe tener {} bytes y tiene {}", result.size(), signature.size()));
    std::copy(signature.begin(), signature.end(), result.begin());
    return result;
}

} // namespace

bool TeamCertificate::isValidTeamIdentifier(std::string_view identifier) noexcept
{
    // The empty text needs its own test, since all_of is true for it. Spelled-out ranges keep the
    // result independent of the locale.
    return !identifier.empty() && identifier.size() <= maxTeamIdentifierSize &&
           std::all_of(identifier.begin(), identifier.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
           });
}

std::vector<std::uint8_t> TeamCertificate::signedBytes(const std::optional<std::string>& teamIdentifier,
                                                       const CodeSignPublicKey& teamKey)
{
    // The length byte fixes where the Team ID stops and the key begins. For "ABC" the message has
    // 28 + 1 + 3 + 32 = 64 bytes. Any change to this layout makes certificates already issued fail
    // to verify.
    std::vector<std::uint8_t> bytes;
    append(bytes, certificateLabel);
    appendTeamIdentifier(bytes, teamIdentifier);
    append(bytes, teamKey);
    return bytes;
}

TeamCertificate TeamCertificate::issue(std::optional<std::string> teamIdentifier, const CodeSignPublicKey& teamKey,
                                       const CodeSignPublicKey& anchorKey, const CodeSigner& anchorSigner)
{
    if (teamIdentifier && !isValidTeamIdentifier(*teamIdentifier))
        throw Error(fmt::format("Team ID inválido: '{}' (de 1 a {} letras ASCII, cifras, '.', '_' o '-')",
                                *teamIdentifier, maxTeamIdentifierSize));
    TeamCertificate certificate;
    // The message is built before the identifier is moved from on the next line. Only the length
    // of the signer's answer is checked, so the caller must see to it that `anchorKey` belongs to
    // `anchorSigner`.
    certificate.signature = checkedSignature(anchorSigner(signedBytes(teamIdentifier, teamKey)));
    certificate.teamIdentifier = std::move(teamIdentifier);
    certificate.teamKey = teamKey;
    certificate.anchorKey = anchorKey;
    return certificate;
}

std::vector<std::uint8_t> CodeSignature::signedMessage(const CodeSignDigest& contentDigest)
{
    std::vector<std::uint8_t> message;
    append(message, fileSignatureLabel);
    append(message, contentDigest);
    return message;
}

// An ad-hoc body has 1 + 1 + 32 + 32 + 64 = 130 bytes; a certificate adds 97 and its Team ID, so
// at most 291, within maxBodySize. The certificate's team key is not written because it equals
// signingKey. Field order must match decodeBody.
std::vector<std::uint8_t> CodeSignature::encode() const
{
    std::vector<std::uint8_t> out;
    out.push_back(formatVersion);
    out.push_back(certificate ? kindCertificate : kindAdHoc);
    append(out, contentDigest);
    append(out, signingKey);
    append(out, signature);
    if (certificate) {
        appendTeamIdentifier(out, certificate->teamIdentifier);
        append(out, certificate->anchorKey);
        append(out, certificate->signature);
    }
    // Taken before the footer is added, since the length counts the body alone. An ad-hoc body of
    // 130 is written as 00 00 00 82, and the whole trailer is then 130 + 4 + 16 = 150 bytes.
    const auto bodySize = static_cast<std::uint32_t>(out.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bodySize >> shift));
    append(out, magic);
    return out;
}

std::optional<CodeSignature> CodeSignature::decodeBody(std::span<const std::uint8_t> body)
{
    BodyReader reader(body);
    CodeSignature result;
    std::uint8_t version = 0;
    std::uint8_t kind = 0;
    // The reads run left to right and stop at the first failure, so this chain is also the order
    // of the fields. An unknown version or kind is refused before anything that depends on it is
    // read.
    if (!reader.byte(version) || version != formatVersion || !reader.byte(kind) ||
        (kind != kindAdHoc && kind != kindCertificate) || !reader.bytes(result.contentDigest) ||
        !reader.bytes(result.signingKey) || !reader.bytes(result.signature))
        return std::nullopt;
    if (kind == kindCertificate) {
        TeamCertificate certificate;
        std::uint8_t length = 0;
        if (!reader.byte(length)) return std::nullopt;
        // A length of 0 leaves teamIdentifier without a value. Any other length must be followed
        // by that many bytes forming a valid Team ID; a length of 65 is therefore refused even
        // when the bytes are there.
        if (length > 0) {
            std::string identifier;
            if (!reader.text(length, identifier) || !TeamCertificate::isValidTeamIdentifier(identifier))
                return std::nullopt;
            certificate.teamIdentifier = std::move(identifier);
        }
        if (!reader.bytes(certificate.anchorKey) || !reader.bytes(certificate.signature)) return std::nullopt;
        // Restores the key that encode left out. An anchor's signature made for a different team
        // key will thus not verify against this certificate.
        certificate.teamKey = result.signingKey;
        result.certificate = std::move(certificate);
    }
    // Leftover bytes make the body invalid, so nothing extra can travel between the last field and
    // the footer.
    if (!reader.atEnd()) return std::nullopt;
    return result;
}

SignedFileLayout readSignedFileLayout(int fd, std::uint64_t fileSize)
{
    SignedFileLayout layout;
    layout.contentSize = fileSize;
    // Must come first: for a file shorter than the 20-byte footer the unsigned subtraction below
    // would wrap to a huge offset.
    if (fileSize < CodeSignature::footerSize) {
        layout.status = CodeSignStatus::noSignature;
        return layout;
    }
    std::array<std::uint8_t, CodeSignature::footerSize> footer{};
    if (!readAt(fd, footer.data(), footer.size(), fileSize - footer.size())) {
        layout.status = CodeSignStatus::fileUnreadable;
        return layout;
    }
    // The magic sits after the 4 length bytes. Without it the file counts as unsigned, whatever
    // those bytes hold.
    if (!std::equal(CodeSignature::magic.begin(), CodeSignature::magic.end(), footer.begin() + 4)) {
        layout.status = CodeSignStatus::noSignature;
        return layout;
    }
    const std::uint32_t bodySize = (std::uint32_t{footer[0]} << 24) | (std::uint32_t{footer[1]} << 16) |
                                   (std::uint32_t{footer[2]} << 8) | std::uint32_t{footer[3]};
    // From here on the magic has been seen, so a bad length or a body that does not decode leaves
    // this status standing; only a read error or a successful decode changes it.
    layout.status = CodeSignStatus::malformedSignature;
    // A body that fills everything before the footer is allowed and leaves a content of 0 bytes.
    // The limit also bounds the buffer allocated below.
    if (bodySize == 0 || bodySize > CodeSignature::maxBodySize || bodySize > fileSize - footer.size()) return layout;
    // With an ad-hoc trailer, a file of 1150 bytes gives 1150 - 20 - 130 = 1000 bytes of content,
    // and the body is read from offset 1000.
    layout.contentSize = fileSize - footer.size() - bodySize;
    std::vector<std::uint8_t> body(bodySize);
    if (!readAt(fd, body.data(), body.size(), layout.contentSize)) {
        layout.status = CodeSignStatus::fileUnreadable;
        return layout;
    }
    layout.signature = CodeSignature::decodeBody(body);
    if (layout.signature) layout.status = CodeSignStatus::ok;
    return layout;
}

std::optional<CodeSignDigest> digestFileContent(int fd, std::uint64_t length)
{
    ContentDigest digest;
    // The consumer never stops the reading, so a false result can only come from a read error or a
    // file shorter than `length`. A length of 0 gives the digest of empty input.
    if (!readChunks(fd, length, [&](const std::uint8_t* bytes, std::size_t size) {
            digest.update(bytes, size);
            return true;
        }))
        return std::nullopt;
    return digest.finish();
}

void signFile(const std::filesystem::path& file, const CodeSignPublicKey& signingKey, const CodeSigner& signer,
              const std::optional<TeamCertificate>& certificate)
{
    // The trailer does not store the team key, so a mismatch would go unseen when decoded and show
    // up only as an anchor signature that fails to verify.
    if (certificate && certificate->teamKey != signingKey)
        throw Error(fmt::format("el certificado no es de la clave con la que se firma {}", file.string()));

    const FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) throw SystemError(errno, "no se pudo abrir", file);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0) throw SystemError(errno, "no se pudo leer", file);
    if (!S_ISREG(info.st_mode)) throw Error(fmt::format("{} no es un archivo normal", file.string()));
    const SignedFileLayout layout = readSignedFileLayout(input.get(), static_cast<std::uint64_t>(info.st_size));
    // Other statuses go on: a file without a signature is copied whole, and one with a trailer
    // that decodes is copied up to contentSize, which leaves the old trailer behind. The layout
    // carries no errno, hence EIO.
    if (layout.status == CodeSignStatus::fileUnreadable) throw SystemError(EIO, "no se pudo leer", file);

    // The copy is hashed as it is written, so the signature covers exactly the bytes kept.
    TemporarySibling output(file, TemporarySibling::Name::unique);
    ContentDigest digest;
    if (!readChunks(input.get(), layout.contentSize, [&](const std::uint8_t* bytes, std::size_t size) {
            digest.update(bytes, size);
            output.write(std::string_view(reinterpret_cast<const char*>(bytes), size));
            return true;
        }))
        throw SystemError(EIO, "no se pudo leer", file);

    CodeSignature trailer;
    // Must follow the last chunk, since finishing closes the hash. The trailer's own bytes are
    // written after this and are not part of the digest.
    trailer.contentDigest = digest.finish();
    trailer.signingKey = signingKey;
    // A signer that throws or gives a wrong length ends the call here, before commit, so the file
    // at `file` still has its old content.
    trailer.signature = checkedSignature(signer(CodeSignature::signedMessage(trailer.contentDigest)));
    trailer.certificate = certificate;
    const std::vector<std::uint8_t> bytes = trailer.encode();
    output.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    if (::fchown(output.fd(), info.st_uid, info.st_gid) != 0 && errno != EPERM)
        throw SystemError(errno, "no se pudo fijar el dueño de", output.path());
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100755
    // becomes 0755. It also comes after the last write, because writing can clear the set-ID bits.
    if (::fchmod(output.fd(), info.st_mode & 07777) != 0)
        throw SystemError(errno, "no se pudieron fijar los permisos de", output.path());
    // Synced before the rename, so that after a crash the name does not lead to content that had
    // not reached the disk.
    output.sync();
    output.commit();
}

} // namespace mirvalo
