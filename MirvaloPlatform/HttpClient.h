#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// The pieces of an "http" or "https" URL that an exchange acts on.
struct HttpURL {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // an IPv6 literal without its brackets
    std::string port;    // as written, else 80 or 443
    std::string target;  // everything from the first "/" or "?" after the host on, fragment left out; "/" when empty

    bool isTLS() const noexcept { return scheme == "https"; }
    // True when the host is an IPv4 or IPv6 literal.
    bool hostIsAddress() const;

    // Nothing for a text that is not an absolute "http" or "https" URL with a host.
    static std::optional<HttpURL> parse(std::string_view url);
};

// `url` as it may be shown in a log line or an error: scheme, host, port and path; user name,
// password, query and fragment left out. A text that is no URL shows as "<URL no válida>".
std::string shownURL(std::string_view url);

// The failures of an exchange. Their texts name the host at most: never a header, a body or
// the query of the URL.
class HttpError : public Error {
public:
    enum class Kind {
        invalidURL, // "URL no válida: <shown URL>"
        resolve,    // "no se pudo resolver <host>: <detail>"
        connect,    // "no se pudo conectar con <host>:<port>: <detail>"
        tls,        // "falló la conexión TLS con <host>: <detail>"
        exchange,   // "falló el intercambio HTTP con <host>: <detail>"
        timeout,    // "el intercambio HTTP con <host> superó <n> s sin terminar"
        tooLarge,   // "la respuesta de <host> supera <n> bytes"
        unsupportedScheme, // "esquema de URL no admitido: <scheme>" (a download only)
        notAFile,   // "no es un archivo regular: <path>" (a download of a "file:" URL only)
    };

    HttpError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// The system's HTTP client over Boost.Beast and OpenSSL. One exchange per connection, HTTP/1.1.
// An "https" peer must present a certificate that the system's trust store vouches for
// (OpenSSL's default paths, so $SSL_CERT_FILE and $SSL_CERT_DIR reach it) and that names the
// URL's host; a name is also sent as SNI. The target goes out exactly as the URL holds it,
// redirects are answered to the caller as they are, and the whole exchange, name lookup
// included, has one time limit. When the awaiting task is cancelled the connection is closed
// at once and the call ends with CancelledError.
class HttpClient {
public:
    static constexpr std::chrono::seconds defaultTimeout{60};
    static constexpr std::size_t defaultMaxBody = 8 * 1024 * 1024;

    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers{};
        std::optional<std::string> body{};
        std::chrono::steady_clock::duration timeout = defaultTimeout;
        std::size_t maxBody = defaultMaxBody;
    };

    // Any status is a response; only a failure to exchange throws HttpError.
    static Awaitable<HttpResponse> send(Request request);

    // A GET with no header of the caller's own.
    static Awaitable<HttpResponse> get(std::string url);
    // A POST of `json` with "Content-Type: application/json".
    static Awaitable<HttpResponse> postJSON(std::string url, std::string json);

    // A GET whose body is handed over a piece at a time, never held whole: for downloads of any size.
    struct Download {
        std::string url;
        // Called once, before any piece, with the final reply's status and declared length: nothing for
        // either when `url` names a local file. Throws to refuse the reply; the body is then not read.
        std::function<void(std::optional<int> status, std::optional<std::uint64_t> contentLength)> onReply{};
        // Each piece of the body, in order; the next one is read only once this returns.
        std::function<Awaitable<void>(std::span<const char> piece)> onPiece{};
        // The exchange fails when this long passes without a byte, connecting included; there is no limit on
        // the whole of it.
        std::chrono::steady_clock::duration idleTimeout = defaultTimeout;
    };
    static constexpr int maxRedirects = 16;

    // Fetches `download.url`: an "http" or "https" URL with one GET, following redirects (301, 302, 303,
    // 307, 308) among "http" and "https" URLs, up to `maxRedirects`; a "file:" URL (file:///path, or
    // file://localhost/path, percent-escapes decoded) by reading that regular file. Throws HttpError (a text
    // that is no usable URL as invalidURL, another scheme as unsupportedScheme, a local path that is not a
    // regular file as notAFile; a redirect elsewhere, too many of them or a broken reply as exchange;
    // `idleTimeout` without a byte as timeout), SystemError for a local file that cannot be opened or read,
    // and whatever the two callbacks throw. When the awaiting task is cancelled the connection closes and the
    // call ends with CancelledError.
    static Awaitable<void> download(Download download);
};

} // namespace mirvalo
