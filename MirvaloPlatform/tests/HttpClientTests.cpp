// The HTTP client against the test control centre: what goes out, what is refused, and how an exchange
// ends early.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Task.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::json;
using testsupport::TestControlCentre;

namespace {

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

// What a download handed over: the reply's status and length, then the pieces.
struct Downloaded {
    std::optional<int> status;
    std::optional<std::uint64_t> length;
    std::string body;
    int pieces = 0;
    bool replied = false;
};

class HttpClientDownload : public HttpClientExchange {
protected:
    HttpClientDownload()
    {
        cc.serveArtifactsFrom(folder.path());
        plain.serveArtifactsFrom(folder.path());
    }

    Downloaded download(std::string url, std::chrono::milliseconds idle = std::chrono::seconds(60))
    {
        auto downloaded = std::make_shared<Downloaded>();
        run(HttpClient::download({.url = std::move(url),
            .onReply =
                [downloaded](std::optional<int> status, std::optional<std::uint64_t> length) {
                    downloaded->replied = true;
                    downloaded->status = status;
                    downloaded->length = length;
                },
            .onPiece = [downloaded](std::span<const char> piece) -> Awaitable<void> {
                downloaded->body.append(piece.data(), piece.size());
                ++downloaded->pieces;
                co_return;
            },
            .idleTimeout = idle}));
        return *downloaded;
    }

    std::string downloadFailure(std::string url, HttpError::Kind kind, std::chrono::milliseconds idle = std::chrono::seconds(60))
    {
        try {
            download(std::move(url), idle);
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), kind) << error.description();
            return error.description();
        }
        ADD_FAILURE() << "the download did not fail";
        return {};
    }

    testsupport::TemporaryFolder folder;
    TestControlCentre plain{TestControlCentre::Transport::http};
};

TEST_F(HttpClientDownload, HandsOverTheBodyInPiecesAfterFollowingRedirectsAmongHttpAndHttps)
{
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    testsupport::writeFile(folder.path() / "big.bin", content);
    // https, to plain http by an absolute URL, back to https by one, then within the host by a path.
    cc.artifactAnswer("first", {.redirectTo = plain.artifactURL("second")});
    plain.artifactAnswer("second", {.redirectTo = cc.artifactURL("third")});
    cc.artifactAnswer("third", {.redirectTo = "/artifacts/big.bin"});

    const Downloaded followed = download(cc.artifactURL("first"));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.length, content.size());
    EXPECT_TRUE(followed.body == content);
    EXPECT_GT(followed.pieces, 1);

    cc.artifactAnswer("big.bin", {.chunked = true});
    const Downloaded chunked = download(cc.artifactURL("big.bin"));
    EXPECT_EQ(chunked.length, std::nullopt);
    EXPECT_TRUE(chunked.body == content);

    // Any status is handed over; the body of a failure too.
    cc.artifactAnswer("gone", {.status = 410});
    EXPECT_EQ(download(cc.artifactURL("gone")).status, 410);
}

TEST_F(HttpClientDownload, RefusesRedirectsElsewhereOrWithoutEndAndEndsAfterAnIdleSpell)
{
    cc.artifactAnswer("to-file", {.redirectTo = "file:///etc/passwd"});
    EXPECT_EQ(downloadFailure(cc.artifactURL("to-file"), HttpError::Kind::exchange),
        "redirección a una URL no admitida: <URL no válida>");
    cc.artifactAnswer("loop", {.redirectTo = "loop"});
    EXPECT_EQ(downloadFailure(cc.artifactURL("loop"), HttpError::Kind::exchange),
        "falló el intercambio HTTP con 127.0.0.1: más de 16 redirecciones");

    cc.script(json(R"({"endpoint": "GET /artifacts/held", "hold": true})"));
    EXPECT_EQ(downloadFailure(cc.artifactURL("held"), HttpError::Kind::timeout, std::chrono::milliseconds(300)),
        "el intercambio HTTP con 127.0.0.1 superó 1 s sin recibir nada");
    cc.release();
}

TEST_F(HttpClientDownload, ReadsALocalRegularFileWithoutAStatus)
{
    testsupport::writeFile(folder.path() / "a b.zip", "contenido local");
    const Downloaded local = download("file://" + (folder.path() / "a%20b.zip").string());
    EXPECT_TRUE(local.replied);
    EXPECT_EQ(local.status, std::nullopt);
    EXPECT_EQ(local.body, "contenido local");
    EXPECT_EQ(download("file://localhost" + (folder.path() / "a b.zip").string()).body, "contenido local");

    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string url;
        HttpError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"a pipe", "file://" + (folder.path() / "fifo").string(), HttpError::Kind::notAFile,
            "no es un archivo regular: " + (folder.path() / "fifo").string()},
        {"a folder", "file://" + folder.path().string(), HttpError::Kind::notAFile,
            "no es un archivo regular: " + folder.path().string()},
        {"another host", "file://elsewhere/x.zip", HttpError::Kind::invalidURL, "URL no válida: file://elsewhere/x.zip"},
        {"no scheme", "/tmp/x.zip", HttpError::Kind::invalidURL, "URL no válida: <URL no válida>"},
        {"another scheme", "ftp://127.0.0.1/x.zip", HttpError::Kind::unsupportedScheme, "esquema de URL no admitido: ftp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downloadFailure(c.url, c.kind), c.text);
    }
    EXPECT_THROW(download("file://" + (folder.path() / "absent").string()), SystemError);
}

} // namespace
