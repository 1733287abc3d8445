/*
 * Trades an enrolment token for a device token and keeps the outcome in two places: named secrets,
 * and a small JSON state file that the constructor loads back. Public operations wrap a coroutine
 * in serialized(), while the private helpers are plain calls that expect to run inside one
 * already. Enrolling goes from server information through key selection and the identity key to
 * the POST, and store() alone writes the outcome. The later reads combine the state in memory with
 * the secrets on disk, so both must be present for the device to count as enrolled.
 */
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/UTF8Repair.h"
#include "MirvaloRuntime/CancelledError.h"
#include "mirvalo_agentd/controlcentre/ControlCentreURL.h"
#include "mirvalo_agentd/controlcentre/DeviceFingerprint.h"

#include <boost/json/value.hpp>

#include <pwd.h>
#include <unistd.h>

#include <span>
#include <string_view>

namespace mirvalo {

namespace {

// A view, not a copy: the text must outlive the span. store() passes strings that live until its
// set() calls return.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The two halves of the host's executable key: "linux" and "x86_64".
std::pair<std::string, std::string> platformAndArch()
{
    // Cut at the first dash only: for "linux-x86_64" the dash is at 5, giving characters 0 to 4
    // and everything from 6. Without a dash, npos + 1 wraps to 0, so both halves would be the
    // whole key.
    const std::string_view key = HostPlatform::executableKey;
    const auto dash = key.find('-');
    return {std::string(key.substr(0, dash)), std::string(key.substr(dash + 1))};
}

std::string loginName()
{
    // getpwuid_r places the strings of the entry in this buffer, so the name has to be copied into
    // the returned string before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with a null result, so the return code alone
    // is not enough. Either case falls back to the number: user 1000 without an entry yields
    // "1000", and the session id becomes "session-1000".
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        return found->pw_name;
    }
    return std::to_string(::geteuid());
}

} // namespace

// ---- Records and errors ----------------------------------------------------------------------

DeviceEnrollment::EnrollmentState DeviceEnrollment::EnrollmentState::decode(const JSONValue& value)
{
    const boost::json::value tree = MirvaloJSON::toTree(value);
    const RecordReader reader(tree);
    return EnrollmentState{.url = reader.required<std::string>("url"),
        .deviceId = reader.required<std::string>("deviceId"),
        .sessionId = reader.required<std::string>("sessionId"),
        .primary = reader.required<bool>("primary")};
}

JSONValue DeviceEnrollment::EnrollmentState::toJSON() const
{
    return JSONValue(JSONValue::Object{{"url", JSONValue(url)}, {"deviceId", JSONValue(deviceId)},
        {"sessionId", JSONValue(sessionId)}, {"primary", JSONValue(primary)}});
}

// The status is also kept as a number, so callers can branch on it without parsing the text; the
// other two kinds leave it at 0.
DeviceEnrollment::EnrollmentError DeviceEnrollment::EnrollmentError::httpFailure(int status, const std::string& body)
{
    return EnrollmentError(Kind::httpFailure, "el CC respondió " + std::to_string(status) + ": " + body, status);
}

DeviceEnrollment::EnrollmentError DeviceEnrollment::EnrollmentError::missingCCKey()
{
    return EnrollmentError(Kind::missingCCKey, "falta la clave pública del CC (pásala con --cc-public-key)");
}

DeviceEnrollment::EnrollmentError DeviceEnrollment::EnrollmentError::notEnrolled()
{
    return EnrollmentError(Kind::notEnrolled, "el dispositivo no está enrolado");
}

std::string DeviceEnrollment::refusalText(const std::string& body)
{
    try {
        const JSONValue value = MirvaloJSON::decode(body);
        if (const JSONValue::Object* members = value.objectValue()) {
            // One member that is not text disqualifies the object: {"error":"x","code":"7"} gives
            // x, but {"error":"x","code":7} gives the whole body. The check also guarantees that
            // the stringValue() dereferenced below is not null.
            bool textsAlone = true;
            for (const auto& [key, member] : *members)
                textsAlone = textsAlone && member.stringValue() != nullptr;
            const auto error = members->find("error");
            if (textsAlone && error != members->end()) return *error->second.stringValue();
        }
    } catch (const std::exception&) {
        // Not JSON: the body itself is the text.
    }
    return repairedUTF8(body);
}

// This value goes into the enrolment request; the state keeps the session id from the reply, which
// may differ.
std::string DeviceEnrollment::sessionId(const Environment& environment)
{
    if (const auto set = environment.find("MIRVALO_SESSION_ID"); set != environment.end()) return set->second;
    return "session-" + loginName();
}

// ---- The object ------------------------------------------------------------------------------

DeviceEnrollment::DeviceEnrollment(const Executor& executor, FileSecretsStore secrets,
    std::filesystem::path configDirectory, Logger logger, Options options)
    : SerialObject(executor), secrets_(std::move(secrets)), configDirectory_(std::move(configDirectory)),
      logger_(std::move(logger)), options_(std::move(options))
{
    // state_ is assigned only after the read and both decodes succeed, so a damaged file can't
    // leave a half-filled state.
    try {
        state_ = EnrollmentState::decode(MirvaloJSON::decode(readWholeFile(stateURL())));
    } catch (const std::exception&) {
        // Not enrolled.
    }
}

bool DeviceEnrollment::enrolledNow() const
{
    return state_ && secrets_.exists(deviceTokenSecret);
}

Awaitable<std::optional<DeviceEnrollment::EnrollmentState>> DeviceEnrollment::state() const
{
    // The object is passed as a parameter, not captured: a parameter is copied into the coroutine
    // frame, whereas captures would die with this local lambda when the function returns. The
    // pointer owns nothing, so the object must outlive the operation.
    auto read = [](const DeviceEnrollment* self) -> Awaitable<std::optional<EnrollmentState>> { co_return self->state_; };
    return serialized(read(this));
}

Awaitable<bool> DeviceEnrollment::isEnrolled() const
{
    auto read = [](const DeviceEnrollment* self) -> Awaitable<bool> { co_return self->enrolledNow(); };
    return serialized(read(this));
}

Awaitable<Ed25519IdentityKey> DeviceEnrollment::identityKey()
{
    auto read = [](DeviceEnrollment* self) -> Awaitable<Ed25519IdentityKey> {
        co_return self->loadOrCreateIdentityKey();
    };
    return serialized(read(this));
}

// Has no wait between the check and the store, so two overlapping enrolments can't each create a
// key. A stored key that fails to load throws instead of being replaced, which would change the
// device's identity.
Ed25519IdentityKey DeviceEnrollment::loadOrCreateIdentityKey()
{
    if (secrets_.exists(deviceKeySecret)) return Ed25519IdentityKey(secrets_.get(deviceKeySecret));
    Ed25519IdentityKey key;
    secrets_.set(deviceKeySecret, key.rawRepresentation());
    return key;
}

Awaitable<std::string> DeviceEnrollment::deviceToken() const
{
    auto read = [](const DeviceEnrollment* self) -> Awaitable<std::string> {
        // Checked first, so an absent token is reported as notEnrolled and only a failing read of
        // an existing one surfaces as a read error.
        if (!self->enrolledNow()) throw EnrollmentError::notEnrolled();
        co_return repairedUTF8(textOf(self->secrets_.get(deviceTokenSecret)));
    };
    return serialized(read(this));
}

Awaitable<std::vector<std::uint8_t>> DeviceEnrollment::ccPublicKey() const
{
    auto read = [](const DeviceEnrollment* self) -> Awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> stored;
        try {
            stored = self->secrets_.get(publicKeySecret);
        } catch (const std::exception&) {
            throw EnrollmentError::notEnrolled();
        }
        // store() saves the key as the base64 text it was given, so it is decoded on each read.
        auto key = Base64::decode(textOf(stored));
        if (!key) throw EnrollmentError::notEnrolled();
        co_return std::move(*key);
    };
    return serialized(read(this));
}

Awaitable<void> DeviceEnrollment::clearLocalState()
{
    auto clear = [](DeviceEnrollment* self) -> Awaitable<void> {
        // Reset before the removals, so this process treats the device as not enrolled even if a
        // file can't be deleted. The error_code overloads keep a missing file from throwing.
        self->state_.reset();
        std::error_code ignored;
        std::filesystem::remove(self->stateURL(), ignored);
        std::filesystem::remove(self->secrets_.fileURL(deviceTokenSecret), ignored);
        co_return;
    };
    return serialized(clear(this));
}

Awaitable<DeviceEnrollment::EnrollmentState> DeviceEnrollment::enroll(std::string token, std::string url,
    std::optional<std::string> ccPublicKeyBase64, std::optional<std::string> ccKeyId)
{
    return serialized(doEnroll(std::move(token), std::move(url), std::move(ccPublicKeyBase64), std::move(ccKeyId)));
}

Awaitable<DeviceEnrollment::ServerInfo> DeviceEnrollment::fetchServerInfo(std::string url)
{
    const HttpResponse response = co_await HttpClient::get(url + "/control/server-info");
    const JSONValue value = MirvaloJSON::decode(response.body);
    const JSONValue::Object* members = value.objectValue();
    if (!members) throw RecordFailure::notObject({});
    ServerInfo info;
    for (const auto& [key, member] : *members) {
        // A non-text member under any name rejects the whole reply; text members with other names
        // are ignored, and an absent key or id stays empty.
        if (!member.stringValue()) throw RecordFailure::notText(key);
        if (key == "publicKey") info.publicKey = *member.stringValue();
        if (key == "keyId") info.keyId = *member.stringValue();
    }
    co_return info;
}

// Runs on the strand; the two exchanges let other operations in.
Awaitable<DeviceEnrollment::EnrollmentState> DeviceEnrollment::doEnroll(std::string token, std::string url,
    std::optional<std::string> key, std::optional<std::string> keyId)
{
    // Asked first, always; without it there is simply no server information.
    std::optional<ServerInfo> info;
    std::exception_ptr failure;
    try {
        info = co_await fetchServerInfo(url);
    } catch (...) {
        failure = std::current_exception();
    }
    // Other failures only mean there is no server information, but a cancellation has to end the
    // enrolment here, or the token would still be sent.
    if (failure && isCancellation(failure)) std::rethrow_exception(failure);

    // Key and id are filled in separately, and the caller's values win: with a key but no id
    // given, the key stays and the id comes from the server information.
    if (!key && info) key = info->publicKey;
    if (!keyId && info) keyId = info->keyId;
    // The strict check comes before the identity key, so a refusal here stores nothing.
    if (!key || !Base64::decode(*key)) throw EnrollmentError::missingCCKey();

    // Stored before the exchange, so a refused enrolment leaves the identity key behind and the
    // next attempt presents the same one.
    const Ed25519IdentityKey identity = loadOrCreateIdentityKey();
    const auto [platform, arch] = platformAndArch();
    const JSONValue request(JSONValue::Object{{"enrollmentToken", JSONValue(token)},
        {"publicKey", JSONValue(identity.publicKeyBase64())},
        {"hardwareFingerprint", JSONValue(DeviceFingerprint::current(options_.environment))},
        {"sessionId", JSONValue(sessionId(options_.environment))}, {"platform", JSONValue(platform)},
        {"arch", JSONValue(arch)}, {"platformVersion", JSONValue(std::string(MirvaloProtocolInfo::protocolVersion))}});

    // Comes before the POST because that request's body carries the enrolment token.
    ControlCentreURL::warnWhenTokenTravelsInClear(logger_, url, options_.developmentMode);
    const HttpResponse response = co_await HttpClient::postJSON(url + "/api/v1/enroll", MirvaloJSON::encode(request));
    // Only 200 counts as accepted; even a 201 is turned into an error, and nothing from the reply
    // is stored.
    if (response.status != 200) throw EnrollmentError::httpFailure(response.status, refusalText(response.body));
    co_return store(url, MirvaloJSON::decode(response.body), *key, keyId);
}

// Everything after an accepted reply, with no wait in between; the first failure stops it and
// what was stored before stays.
DeviceEnrollment::EnrollmentState DeviceEnrollment::store(const std::string& url, const JSONValue& reply,
    const std::string& key, const std::optional<std::string>& keyId)
{
    // Every required member is read before the first write, so an incomplete reply leaves the
    // earlier enrolment untouched.
    const boost::json::value tree = MirvaloJSON::toTree(reply);
    const RecordReader reader(tree);
    EnrollmentState next{.url = url,
        .deviceId = reader.required<std::string>("deviceId"),
        .sessionId = reader.required<std::string>("sessionId"),
        .primary = reader.required<bool>("primary")};
    const auto deviceToken = reader.required<std::string>("deviceToken");
    // These two values are discarded; reading them only makes a reply without them, or with the
    // wrong type, fail.
    reader.required<Date>("expiresAt");
    reader.required<bool>("isNewDevice");

    secrets_.set(deviceTokenSecret, bytesOf(deviceToken));
    secrets_.set(publicKeySecret, bytesOf(key));
    if (keyId) secrets_.set(keyIdSecret, bytesOf(*keyId));
    state_ = next;
    // Written like a secret: it names the device to whoever can read it.
    AtomicFile::replace(MirvaloJSON::encode(next.toJSON()), stateURL(), 0600);
    logger_.info("dispositivo enrolado", {{"device", next.deviceId}, {"primary", next.primary ? "true" : "false"}});
    return next;
}

} // namespace mirvalo
