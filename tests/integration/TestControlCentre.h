#pragma once

// The test control centre (tests/fixtures/TestControlCentre.cpp) running beside a test: its base URL,
// its CA certificate for SSL_CERT_FILE, its own key, and its control API to script replies, add tokens,
// release held replies and read the recorded requests. A test program that uses it names the program
// as MIRVALO_TEST_CC and links MirvaloPlatform.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

class TestControlCentre {
public:
    enum class Transport { http, tls };

    explicit TestControlCentre(Transport transport, const std::vector<std::string>& tokens = {})
    {
        std::vector<std::string> arguments;
        if (transport == Transport::tls) arguments = {"--tls", "--ca-file", caFile_.string()};
        for (const std::string& token : tokens) {
            arguments.push_back("--token");
            arguments.push_back(token);
        }
        program_ = std::make_unique<RunningProgram>(MIRVALO_TEST_CC, arguments, Environment{}, folder_.path());
        if (!eventually([&] { return program_->output().find('\n') != std::string::npos; })) {
            throw std::runtime_error("mirvalo-test-cc no arrancó: " + program_->errors());
        }
        const JSONValue started = MirvaloJSON::decode(program_->output());
        url_ = *started.find("url")->stringValue();
        control_ = *started.find("control")->stringValue();
        publicKey_ = *started.find("publicKey")->stringValue();
        keyId_ = *started.find("keyId")->stringValue();
    }

    ~TestControlCentre() { loop_.stop(); }

    const std::string& url() const { return url_; }
    // The CA certificate (PEM) of a TLS control centre, for SSL_CERT_FILE.
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::string& publicKey() const { return publicKey_; }
    const std::string& keyId() const { return keyId_; }

    // {"endpoint": "POST /api/v1/enroll", "status", "body", "delayMs", "hold", "none"} or {"endpoint", "clear": true}.
    void script(const JSONValue& script) { controlCall("POST", "/script", script); }
    void addToken(const std::string& token) { controlCall("POST", "/tokens", JSONValue(JSONValue::Object{{"token", JSONValue(token)}})); }
    void release() { controlCall("POST", "/release", JSONValue(JSONValue::Object{})); }
    void forgetRequests() { controlCall("DELETE", "/requests", std::nullopt); }
    // [{"method", "target", "headers", "body"}], oldest first.
    JSONValue::Array requests() { return *controlCall("GET", "/requests", std::nullopt).arrayValue(); }

    // ---- The gateway ("/gateway") -------------------------------------------------------------
    //
    // "/gateway" (any run of "/" counts as one) upgrades to a WebSocket only with
    // "Authorization: Bearer <token>" for a device token that the enrolment issued; any other
    // upgrade is answered 401, and every upgrade with the status chosen by refuseUpgrades().
    // Connections are numbered from 1 in the order their upgrades came; the calls that act on
    // one take its number, or act on the newest open one (and throw when none is open).
    //
    //   gatewayConnections()      every upgrade asked for: {"id", "target", "authorization", "accepted",
    //                             "status", "at", "open", and "closeCode" once the agent closed it}
    //   gatewayFrames()           every frame received, oldest first: {"connection", "at", "kind"
    //                             ("text", "binary" or "close"), "data" (text and binary) or "code" (close)};
    //                             "at" is the arrival time in milliseconds since the Unix epoch
    //   gatewayMessages(type)     the "data" of the received text messages of one "type", oldest first
    //   forgetGatewayFrames()
    //   acknowledgeEventsAtOnce   true (the default): each event is answered "event-ack" when it arrives;
    //                             false: events wait for acknowledgeEvents()
    //   acknowledgeEvents(ids)    sends "event-ack" for those ids, or for every event not yet acknowledged;
    //                             returns the ids acknowledged
    //   refuseUpgrades(status)    answers every upgrade with that HTTP status; 0 accepts again
    //   dropConnection()          closes the TCP connection without a close frame
    //   closeConnection(code)     sends a close frame with that code
    //   sendFrame(data, binary)   sends any frame (`data` repeated `repeat` times)
    //   sendCommand(command, how) fills in what the command leaves out (cmdId "test-cmd-<n>", target
    //                             "platform", issuedBy "test-cc", deadline ten minutes ahead), signs it with
    //                             the control centre's key over CCCommand::signingPayload() or badly (`how`),
    //                             sends it and waits for the acknowledgement with its cmdId
    //   serveArtifactsFrom(folder), artifactStatus(name, status), artifactURL(name)
    //                             "GET /artifacts/<name>" answers that file of the folder, with the status
    //                             chosen for it (200 by default, 404 when there is no such file)
    //   artifactAnswer(name, options) every way of answering it at once: status, a declared length of its own
    //                             (the file's bytes sent, however many, then the connection closed), a chunked
    //                             body, a redirect

    JSONValue::Array gatewayConnections()
    {
        return *controlCall("GET", "/gateway/connections", std::nullopt).arrayValue();
    }
    JSONValue::Array gatewayFrames() { return *controlCall("GET", "/gateway/frames", std::nullopt).arrayValue(); }
    std::vector<JSONValue> gatewayMessages(const std::string& type)
    {
        std::vector<JSONValue> messages;
        for (const JSONValue& frame : gatewayFrames()) {
            if (*frame.find("kind")->stringValue() != "text") continue;
            try {
                const JSONValue message = MirvaloJSON::decode(*frame.find("data")->stringValue());
                const JSONValue* kind = message.find("type");
                if (kind && kind->stringValue() && *kind->stringValue() == type && message.find("data"))
                    messages.push_back(*message.find("data"));
            } catch (const std::exception&) {
            }
        }
        return messages;
    }
    void forgetGatewayFrames() { controlCall("DELETE", "/gateway/frames", std::nullopt); }
    void acknowledgeEventsAtOnce(bool atOnce) { gatewayCall("/gateway/acknowledge", {{"atOnce", JSONValue(atOnce)}}); }
    std::vector<std::string> acknowledgeEvents(const std::vector<std::string>& eventIds = {})
    {
        JSONValue::Object body;
        if (!eventIds.empty()) {
            JSONValue::Array ids;
            for (const std::string& id : eventIds)
                ids.push_back(JSONValue(id));
            body["eventIds"] = JSONValue(std::move(ids));
        }
        std::vector<std::string> acknowledged;
        const JSONValue answer = gatewayCall("/gateway/acknowledge", std::move(body));
        for (const JSONValue& id : *answer.arrayValue())
            acknowledged.push_back(*id.stringValue());
        return acknowledged;
    }
    void refuseUpgrades(int status) { gatewayCall("/gateway/refuse", {{"status", JSONValue(status)}}); }
    void dropConnection(std::optional<int> connection = {}) { gatewayCall("/gateway/drop", {}, connection); }
    void closeConnection(int code, std::optional<int> connection = {})
    {
        gatewayCall("/gateway/close", {{"code", JSONValue(code)}}, connection);
    }
    // `data` repeated `repeat` times, as one frame.
    void sendFrame(const std::string& data, bool binary = false, int repeat = 1, std::optional<int> connection = {})
    {
        gatewayCall("/gateway/send",
            {{"data", JSONValue(data)}, {"binary", JSONValue(binary)}, {"repeat", JSONValue(repeat)}}, connection);
    }

    enum class Signature { valid, otherKey, brokenBase64, changedAfterSigning };
    struct SentCommand {
        JSONValue command;            // as sent, "sig" included
        std::optional<JSONValue> ack; // the acknowledgement's "data"; nothing when none came in time
    };
    // `command`: any of "cmdId", "target", "method", "params", "deadline", "issuedBy", "dualControl".
    SentCommand sendCommand(const JSONValue& command, Signature how = Signature::valid,
        std::chrono::milliseconds waitForAck = std::chrono::seconds(10), std::optional<int> connection = {})
    {
        static constexpr const char* names[] = {"valid", "otherKey", "brokenBase64", "changedAfterSigning"};
        const JSONValue answer = gatewayCall("/gateway/command",
            {{"command", command}, {"signature", JSONValue(names[static_cast<int>(how)])},
                {"waitMs", JSONValue(static_cast<double>(waitForAck.count()))}},
            connection);
        const JSONValue* ack = answer.find("ack");
        return {*answer.find("command"), ack && !ack->isNull() ? std::optional<JSONValue>(*ack) : std::nullopt};
    }

    void serveArtifactsFrom(const std::filesystem::path& folder)
    {
        controlCall("POST", "/artifacts", JSONValue(JSONValue::Object{{"folder", JSONValue(folder.string())}}));
    }
    // A status for the artifact `name`; 0 gives it back its own.
    void artifactStatus(const std::string& name, int status)
    {
        artifactAnswer(name, {.status = status});
    }
    struct ArtifactAnswer {
        int status = 0;                              // 0: its own
        std::optional<std::uint64_t> declaredLength{}; // a Content-Length other than the file's size
        bool chunked = false;                          // the body in chunks, without a Content-Length
        std::string redirectTo{};                      // a 302 to this URL instead of the file
    };
    void artifactAnswer(const std::string& name, const ArtifactAnswer& answer)
    {
        JSONValue::Object body{{"name", JSONValue(name)}, {"status", answer.status ? JSONValue(answer.status) : JSONValue()},
            {"chunked", JSONValue(answer.chunked)}, {"redirectTo", JSONValue(answer.redirectTo)}};
        if (answer.declaredLength) body["declaredLength"] = JSONValue(static_cast<double>(*answer.declaredLength));
        controlCall("POST", "/artifacts", JSONValue(std::move(body)));
    }
    std::string artifactURL(const std::string& name) const { return url_ + "/artifacts/" + name; }
    // The interval that the device-authz replies give from now on.
    void setDeviceAuthzInterval(std::int64_t seconds)
    {
        controlCall("POST", "/device-authz/settings", JSONValue(JSONValue::Object{{"interval", JSONValue(seconds)}}));
    }
    // What the polls of the flow of `userCode` answer from now on: "approved" (with a new enrolment token, and
    // with the control centre's key and key id when `withKey`), "denied" or "expired".
    void decideDeviceAuthz(const std::string& userCode, const std::string& decision, bool withKey = false)
    {
        controlCall("POST", "/device-authz/decide",
            JSONValue(JSONValue::Object{{"userCode", JSONValue(userCode)}, {"decision", JSONValue(decision)},
                {"withKey", JSONValue(withKey)}}));
    }
    // [{"deviceCode", "userCode", "status", "enrollmentToken"}], oldest first.
    JSONValue::Array deviceAuthzFlows() { return *controlCall("GET", "/device-authz/flows", std::nullopt).arrayValue(); }

private:
    JSONValue gatewayCall(const std::string& path, JSONValue::Object body, std::optional<int> connection = {})
    {
        if (connection) body["connection"] = JSONValue(*connection);
        return controlCall("POST", path, JSONValue(std::move(body)));
    }

    JSONValue controlCall(std::string method, const std::string& path, const std::optional<JSONValue>& body)
    {
        HttpClient::Request request{.method = std::move(method), .url = control_ + path};
        if (body) request.body = MirvaloJSON::encode(*body);
        const HttpResponse response = loop_.runToCompletion(HttpClient::send(std::move(request)));
        if (response.status != 200) throw std::runtime_error("control del CC de prueba: " + response.body);
        return MirvaloJSON::decode(response.body);
    }

    TemporaryFolder folder_{"mirvalo-test-cc"};
    std::filesystem::path caFile_ = folder_ / "ca.pem";
    std::unique_ptr<RunningProgram> program_;
    EventLoop loop_{1};
    std::string url_;
    std::string control_;
    std::string publicKey_;
    std::string keyId_;
};

} // namespace mirvalo::testsupport
