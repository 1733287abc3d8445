// The HTTP client against the test control centre: what goes out, what is refused, and how an exchange
// ends early.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Task.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/LoopFixture.h"

using namespace mirvalo;
using testsupport::TestControlCentre;

namespace {

JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

TEST(HttpURL, SplitsWhatAnExchangeNeedsAndShowsNoCredentialsOrQuery)
{
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* target;
        const char* shown;
    };
    for (const Case& c : {
             Case{"https://cc.example.net", "cc.example.net", "443", "/", "https://cc.example.net"},
             Case{"HTTP://u:secret@127.0.0.1:8080//api/v1/enroll?t=x#f", "127.0.0.1", "8080", "//api/v1/enroll?t=x",
                 "http://127.0.0.1:8080//api/v1/enroll"},
             Case{"https://[::1]:9/a", "::1", "9", "/a", "https://[::1]:9/a"},
             Case{"http://h?x=1", "h", "80", "/?x=1", "http://h"},
         }) {
        SCOPED_TRACE(c.url);
        const auto url = HttpURL::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(shownURL(c.url), c.shown);
    }
    for (const char* invalid : {"", "cc.example.net", "ftp://h/", "http://", "http://h:0/", "http://h:99999/",
             "http://h:x/", "http://[::1/", "http://h/a b", "http://h/\n"}) {
        EXPECT_FALSE(HttpURL::parse(invalid)) << invalid;
        EXPECT_EQ(shownURL(invalid), "<URL no válida>");
    }
}

class HttpClientExchange : public testsupport::LoopFixture {
protected:
    HttpClientExchange() { ::setenv("SSL_CERT_FILE", cc.caFile().c_str(), 1); }
    ~HttpClientExchange() override { ::unsetenv("SSL_CERT_FILE"); }

    HttpResponse send(HttpClient::Request request) { return run(HttpClient::send(std::move(request))); }

    // The failure of an exchange, as it would be shown.
    std::string failure(HttpClient::Request request, HttpError::Kind kind)
    {
        try {
            send(std::move(request));
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), kind) << error.description();
            return error.description();
        }
        ADD_FAILURE() << "the exchange did not fail";
        return {};
    }

    TestControlCentre cc{TestControlCentre::Transport::tls};
};

TEST_F(HttpClientExchange, SendsTheTargetAsGivenAndAnswersAnyStatusWithoutFollowingIt)
{
    cc.script(json(R"({"endpoint": "GET /moved", "status": 302, "body": "elsewhere"})"));
    const HttpResponse moved = run(HttpClient::get(cc.url() + "//moved?x=%2F"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.body, "elsewhere");

    const HttpResponse posted = run(HttpClient::postJSON(cc.url() + "/nothing", R"({"a":1})"));
    EXPECT_EQ(posted.status, 404);

    const JSONValue::Array requests = cc.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[0].find("target")->stringValue(), "//moved?x=%2F");
    EXPECT_FALSE(requests[0].find("headers")->find("Content-Type"));
    EXPECT_EQ(*requests[1].find("method")->stringValue(), "POST");
    EXPECT_EQ(*requests[1].find("body")->stringValue(), R"({"a":1})");
    EXPECT_EQ(*requests[1].find("headers")->find("Content-Type")->stringValue(), "application/json");
}

TEST_F(HttpClientExchange, RefusesWhatItCannotTrustOrHold)
{
    const std::string port = cc.url().substr(cc.url().rfind(':') + 1);
    cc.script(json(R"({"endpoint": "GET /big", "body": ")" + std::string(2000, 'x') + R"("})"));
    struct Case {
        const char* name;
        HttpClient::Request request;
        HttpError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        // The certificate names 127.0.0.1 alone.
        {"another name", {.url = "https://localhost:" + port + "/"}, HttpError::Kind::tls,
            "falló la conexión TLS con localhost: "},
        {"too large", {.url = cc.url() + "/big", .maxBody = 1000}, HttpError::Kind::tooLarge,
            "la respuesta de 127.0.0.1 supera 1000 bytes"},
        {"nobody listens", {.url = "http://127.0.0.1:1/"}, HttpError::Kind::connect,
            "no se pudo conectar con 127.0.0.1:1: "},
        {"invalid", {.url = "https://u:secret@/x?token=t"}, HttpError::Kind::invalidURL,
            "URL no válida: <URL no válida>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure(c.request, c.kind);
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }

    // Without the test CA the peer is not trusted.
    ::unsetenv("SSL_CERT_FILE");
    const std::string untrusted = failure({.url = cc.url() + "/"}, HttpError::Kind::tls);
    EXPECT_TRUE(untrusted.starts_with("falló la conexión TLS con 127.0.0.1: ")) << untrusted;
}

TEST_F(HttpClientExchange, AHeldReplyEndsTheExchangeAtItsTimeLimitOrWhenTheCallerIsCancelled)
{
    cc.script(json(R"({"endpoint": "POST /api/v1/enroll", "hold": true})"));
    const std::string timedOut = failure(
        {.method = "POST", .url = cc.url() + "/api/v1/enroll", .body = "secret-token", .timeout = std::chrono::milliseconds(300)},
        HttpError::Kind::timeout);
    EXPECT_EQ(timedOut, "el intercambio HTTP con 127.0.0.1 superó 1 s sin terminar");

    auto exchange = spawn(loop.executor(), [](std::string url) -> Awaitable<void> {
        co_await HttpClient::postJSON(url, "{}");
    }(cc.url() + "/api/v1/enroll"));
    ASSERT_TRUE(testsupport::eventually([&] { return cc.requests().size() == 2; }));
    exchange.cancel();
    EXPECT_THROW(run(exchange.wait()), CancelledError);
}

} // namespace
