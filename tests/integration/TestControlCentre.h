#pragma once

// The test control centre (tests/fixtures/TestControlCentre.cpp) running beside a test: its base URL,
// its CA certificate for SSL_CERT_FILE, its own key, and its control API to script replies, add tokens,
// release held replies and read the recorded requests. A test program that uses it names the program
// as MIRVALO_TEST_CC and links MirvaloPlatform.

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
