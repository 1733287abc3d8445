#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SignatureAlgorithm.h"
#include "MirvaloProtocol/VendorRecords.h"

namespace mirvalo {

// Why a seal or a rotation was refused. A value: findings are returned, not thrown, but a
// caller may throw one like any other failure.
class VendorVerificationError : public Error {
public:
    struct UnknownKey {
        std::string keyId;
        friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
    };
    struct UnsupportedAlgorithm {
        std::string algorithm;
        friend bool operator==(const UnsupportedAlgorithm&, const UnsupportedAlgorithm&) = default;
    };
    struct BadSignature {
        std::string keyId;
        friend bool operator==(const BadSignature&, const BadSignature&) = default;
    };
    struct Expired {
        Date expires;
        Date now;
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    struct Downgrade {
        std::int64_t installed = 0;
        std::int64_t offered = 0;
        friend bool operator==(const Downgrade&, const Downgrade&) = default;
    };
    struct RotationNotNewer {
        std::int64_t current = 0;
        std::int64_t offered = 0;
        friend bool operator==(const RotationNotNewer&, const RotationNotNewer&) = default;
    };
    struct MalformedSignature {
        friend bool operator==(const MalformedSignature&, const MalformedSignature&) = default;
    };
    using Case = std::variant<UnknownKey, UnsupportedAlgorithm, BadSignature, Expired, Downgrade, RotationNotNewer,
                              MalformedSignature>;

    explicit VendorVerificationError(Case value);

    static VendorVerificationError unknownKey(std::string keyId) { return VendorVerificationError(UnknownKey{std::move(keyId)}); }
    static VendorVerificationError unsupportedAlgorithm(std::string algorithm)
    {
        return VendorVerificationError(UnsupportedAlgorithm{std::move(algorithm)});
    }
    static VendorVerificationError badSignature(std::string keyId) { return VendorVerificationError(BadSignature{std::move(keyId)}); }
    static VendorVerificationError expired(Date expires, Date now) { return VendorVerificationError(Expired{expires, now}); }
    static VendorVerificationError downgrade(std::int64_t installed, std::int64_t offered)
    {
        return VendorVerificationError(Downgrade{installed, offered});
    }
    static VendorVerificationError rotationNotNewer(std::int64_t current, std::int64_t offered)
    {
        return VendorVerificationError(RotationNotNewer{current, offered});
    }
    static VendorVerificationError malformedSignature() { return VendorVerificationError(MalformedSignature{}); }

    const Case& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept { return std::get_if<T>(&value_); }

    friend bool operator==(const VendorVerificationError& a, const VendorVerificationError& b) noexcept
    {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

// The signature, expiry and anti-rollback checks of a seal and the acceptance rule of an
// allowlist rotation. Pure: it keeps no state beyond its algorithm and clock, and may be used
// from several threads at once as far as they allow.
class VendorVerification {
public:
    using Clock = std::function<Date()>;

    // The system clock in whole seconds.
    static Date systemNow();

    explicit VendorVerification(std::shared_ptr<const SignatureAlgorithm> algorithm, Clock now = systemNow);

    // Checks a seal: its signature over `manifestData` (the stored bytes exactly as read,
    // never re-encoded), its expiry, and unless `allowDowngrade` its monotonic version against
    // the highest installed one. Returns every finding, in that order; empty accepts the seal.
    std::vector<VendorVerificationError> verify(std::string_view manifestData, const HashManifest& manifest,
                                                const VendorSignature& signature, const VendorAllowlist& allowlist,
                                                std::optional<std::int64_t> installedMonotonic,
                                                bool allowDowngrade) const;

    // Accepts a rotation whose revision is above the current one and whose signature, made
    // with a key of `current`, covers the canonical JSON of the new allowlist. Returns the new
    // allowlist exactly as received, or the first finding.
    std::variant<VendorAllowlist, VendorVerificationError> applyRotation(const VendorKeyRotation& rotation,
                                                                         const VendorAllowlist& current) const;

private:
    std::optional<VendorVerificationError> verifySignature(std::string_view signedBytes, const VendorSignature& signature,
                                                           const VendorAllowlist& allowlist) const;

    std::shared_ptr<const SignatureAlgorithm> algorithm_;
    Clock now_;
};

} // namespace mirvalo
