#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloVendor/Ed25519IdentityKey.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"

namespace mirvalo {

// The device's identity towards the control centre: its Ed25519 identity key, the device token the
// control centre issued, the control centre's pinned public key with its key id, and the enrolment
// state kept in "config/cc.json". It performs the enrolment, a token exchange over HTTP, and serves
// the stored values to the rest of the agent. One instance lives as long as the agent.
//
// A serial object: its operations run one at a time, but an enrolment that waits on the network
// lets the others in, so a state read, a token read or a second enrolment may run meanwhile. The
// stores that follow a successful reply happen with no wait between them; of two overlapping
// enrolments the reply processed last wins.
class DeviceEnrollment : public SerialObject {
public:
    struct EnrollmentState {
        std::string url;       // the control centre's base URL exactly as it was given
        std::string deviceId;
        std::string sessionId; // the control centre's answer
        bool primary = false;

        // Every member required. Fails with DecodingError.
        static EnrollmentState decode(const JSONValue& value);
        JSONValue toJSON() const;
        friend bool operator==(const EnrollmentState&, const EnrollmentState&) = default;
    };

    struct ServerInfo {
        std::optional<std::string> publicKey;
        std::optional<std::string> keyId;
    };

    class EnrollmentError : public Error {
    public:
        enum class Kind { httpFailure, missingCCKey, notEnrolled };

        // "el CC respondió <status>: <body>"
        static EnrollmentError httpFailure(int status, const std::string& body);
        // "falta la clave pública del CC (pásala con --cc-public-key)"
        static EnrollmentError missingCCKey();
        // "el dispositivo no está enrolado"
        static EnrollmentError notEnrolled();

        Kind kind() const noexcept { return kind_; }
        int status() const noexcept { return status_; }

    private:
        EnrollmentError(Kind kind, std::string description, int status = 0)
            : Error(std::move(description)), kind_(kind), status_(status)
        {
        }
        Kind kind_;
        int status_;
    };

    struct Options {
        // Read for $MIRVALO_SESSION_ID and $MIRVALO_FINGERPRINT.
        Environment environment;
        // Development mode: a control centre reached without TLS is not warned about.
        bool developmentMode = false;
    };

    // The secret names.
    static constexpr const char* deviceKeySecret = "device-key";
    static constexpr const char* deviceTokenSecret = "cc-device-token";
    static constexpr const char* publicKeySecret = "cc-public-key";
    static constexpr const char* keyIdSecret = "cc-key-id";

    // Loads the state from "cc.json" in `configDirectory`; a missing, unreadable or undecodable
    // file leaves the device not enrolled, silently.
    DeviceEnrollment(const Executor& executor, FileSecretsStore secrets, std::filesystem::path configDirectory,
        Logger logger, Options options);

    Awaitable<std::optional<EnrollmentState>> state() const;
    // The state is present and the device token's file exists.
    Awaitable<bool> isEnrolled() const;
    // The stored key, or a new one that is stored first. Fails with the read, import or store error.
    Awaitable<Ed25519IdentityKey> identityKey();
    // Fails with notEnrolled, or with the read error of an existing file.
    Awaitable<std::string> deviceToken() const;
    // The pinned key's bytes, whether or not the device is enrolled now. Fails with notEnrolled
    // when none is pinned or it is not strict base64.
    Awaitable<std::vector<std::uint8_t>> ccPublicKey() const;
    // Not enrolled afterwards; the identity key, the pinned key and its id stay. Never fails.
    Awaitable<void> clearLocalState();

    // Enrols with `token` at the control centre at `url`. Fails with EnrollmentError, HttpError,
    // DecodingError or the store's SystemError.
    Awaitable<EnrollmentState> enroll(std::string token, std::string url, std::optional<std::string> ccPublicKeyBase64,
        std::optional<std::string> ccKeyId);

    // GET `url` + "/control/server-info". Fails with HttpError or DecodingError.
    static Awaitable<ServerInfo> fetchServerInfo(std::string url);

    // $MIRVALO_SESSION_ID when set, even empty; else "session-" and the login name of the user
    // that runs the agent.
    static std::string sessionId(const Environment& environment);

    // The text of a refusal: the member "error" of a body that is a JSON object of text members
    // alone, else the whole body with invalid UTF-8 replaced.
    static std::string refusalText(const std::string& body);

private:
    std::filesystem::path stateURL() const { return configDirectory_ / "cc.json"; }
    bool enrolledNow() const;
    Ed25519IdentityKey loadOrCreateIdentityKey();
    Awaitable<EnrollmentState> doEnroll(std::string token, std::string url, std::optional<std::string> key,
        std::optional<std::string> keyId);
    EnrollmentState store(const std::string& url, const JSONValue& reply, const std::string& key,
        const std::optional<std::string>& keyId);

    FileSecretsStore secrets_;
    std::filesystem::path configDirectory_;
    Logger logger_;
    Options options_;
    std::optional<EnrollmentState> state_;
};

} // namespace mirvalo
