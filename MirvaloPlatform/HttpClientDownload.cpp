/*
 * Streams the content of a URL to the caller's callbacks in pieces of bounded size. download()
 * chooses by scheme: a "file:" URL is read directly, while each "http" or "https" address gets a
 * Fetch with a connection of its own. A Fetch returns either the next address, for a redirect, or
 * nothing once the body has been delivered, and download() loops until then. Both sources call
 * onReply before the first onPiece and wait for each onPiece to finish before they reuse the one
 * buffer.
 */
#include "MirvaloPlatform/HttpClient.h"

#include "MirvaloPlatform/ClientTransport.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"

#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Big enough that the hand-over of each piece costs little beside the piece itself.
constexpr std::size_t pieceSize = 1024 * 1024;

std::string schemeOf(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
    for (char& c : scheme) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(byte));
    }
    return scheme;
}

// Gives -1 for a character that is no hexadecimal digit, which filePath() uses to refuse a broken
// escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a "file:" URL: "file:///p" or "file://localhost/p", percent-escapes decoded; query and
// fragment are no part of it.
std::optional<std::string> filePath(std::string_view url)
{
    // The caller has found a scheme already, so there is a colon to search for.
    std::string_view rest = url.substr(url.find(':') + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, slash));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    // The query is cut before decoding, so an escaped "%3F" can still put a "?" into the file
    // name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // Both digits must lie within the text: "%4" at the end is refused, while "%41" gives 4 *
        // 16 + 1 = 65, the letter A.
        if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0) return std::nullopt;
        path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
        i += 2;
    }
    // open() takes a C string and would stop at an embedded zero byte, so "%00" would name another
    // file.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

Awaitable<void> readLocalFile(const std::string& path, HttpClient::Download& download)
{
    // Without blocking on a pipe or a device that the path may name: only a regular file is read.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw SystemError(errno, "no se pudo abrir", path);
    struct stat status {};
    // The type is taken from the open descriptor and not from the path, so it describes the very
    // file that is read.
    if (::fstat(file.get(), &status) != 0) throw SystemError(errno, "no se pudo leer", path);
    if (!S_ISREG(status.st_mode)) {
        throw HttpError(HttpError::Kind::notAFile, "no es un archivo regular: " + path);
    }
    download.onReply(std::nullopt, std::nullopt);
    // Reused for every read: a piece is valid only until the task returned by onPiece ends.
    std::vector<char> buffer(pieceSize);
    for (;;) {
        const ssize_t count = co_await runBlocking([&]() -> ssize_t {
            for (;;) {
                const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
                // errno belongs to the thread that made the call, so an error travels back as a
                // negative count. An interrupted read is simply repeated.
                if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
            }
        });
        if (count < 0) throw SystemError(static_cast<int>(-count), "no se pudo leer", path);
        // Zero is the end of the file; an empty file gets onReply and no piece.
        if (count == 0) co_return;
        co_await download.onPiece(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
    }
}

bool isRedirect(int status)
{
    // Other 3xx replies, such as 304, are not followed and reach onReply like any final status.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads: `location` taken against `current`.
std::string redirectTarget(const HttpURL& current, std::string_view location)
{
    if (!schemeOf(location).empty() && location.find("://") != std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return current.scheme + ":" + std::string(location);
    const std::string origin = current.scheme + "://" + transport::hostForHeader(current, true);
    if (location.starts_with("/")) return origin + std::string(location);
    // From the target "/a/b?x=1", the location "?y=2" leads to "/a/b?y=2" and "c" leads to "/a/c".
    // The target begins with "/", so rfind() below finds one.
    const std::string path = current.target.substr(0, current.target.find('?'));
    if (location.starts_with("?")) return origin + path + std::string(location);
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// One GET on a connection of its own, run in the caller's task. Gives the next URL for a redirect.
class Fetch {
public:
    Fetch(const Executor& executor, HttpURL url, HttpClient::Download& download)
        : url_(std::move(url)), download_(download), resolver_(executor), tls_(asio::ssl::context::tls_client),
          executor_(executor)
    {
    }

    // Runs the exchange and translates its failures. The exception is stored first because
    // co_await is not allowed inside a catch block, and the cancellation state has to be awaited.
    Awaitable<std::optional<std::string>> run()
    {
        std::exception_ptr failure;
        try {
            co_return co_await exchange();
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever a cancelled exchange ended with, the caller learns of the cancellation.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw CancelledError();
        // Only Boost system errors are reworded here; an HttpError passes through unchanged.
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            if (error.code() == beast::error::timeout) {
                throw HttpError(HttpError::Kind::timeout,
                    "el intercambio HTTP con " + url_.host + " superó "
                        + std::to_string(std::chrono::ceil<std::chrono::seconds>(download_.idleTimeout).count())
                        + " s sin recibir nada");
            }
            throw HttpError(HttpError::Kind::exchange,
                "falló el intercambio HTTP con " + url_.host + ": " + error.code().message());
        }
    }

private:
    Awaitable<std::optional<std::string>> exchange()
    {
        const tcp::resolver::results_type endpoints = co_await transport::resolve(resolver_, url_);
        if (url_.isTLS()) {
            transport::trustSystemCertificates(tls_);
            // The stream is local to this coroutine, so the connection closes however the exchange
            // ends.
            asio::ssl::stream<beast::tcp_stream> stream(executor_, tls_);
            beast::get_lowest_layer(stream).expires_after(download_.idleTimeout);
            co_await transport::connect(beast::get_lowest_layer(stream), endpoints, url_, aborted_);
            // A deadline stays in force until it is replaced, so the handshake gets a fresh period
            // and not what connecting left over.
            beast::get_lowest_layer(stream).expires_after(download_.idleTimeout);
            co_await transport::handshake(stream, url_, aborted_);
            co_return co_await talk(stream, beast::get_lowest_layer(stream));
        }
        beast::tcp_stream stream(executor_);
        stream.expires_after(download_.idleTimeout);
        co_await transport::connect(stream, endpoints, url_, aborted_);
        co_return co_await talk(stream, stream);
    }

    // `lowest` is the TCP stream that carries the deadline: the layer under TLS, or `stream`
    // itself for plain HTTP.
    template <class Stream>
    Awaitable<std::optional<std::string>> talk(Stream& stream, beast::tcp_stream& lowest)
    {
        http::request<http::empty_body> message(http::verb::get, url_.target, 11);
        message.set(http::field::host, transport::hostForHeader(url_, true));
        // The connection serves this one GET, so the server is told not to keep it open.
        message.set(http::field::connection, "close");
        lowest.expires_after(download_.idleTimeout);
        co_await http::async_write(stream, message, asio::use_awaitable);

        http::response_parser<http::buffer_body> parser;
        // Lifts the parser's default limit on the body, which would end a large download.
        parser.body_limit(boost::none);
        beast::flat_buffer buffer;
        lowest.expires_after(download_.idleTimeout);
        // Only the header is read here, so a redirect or a refusal by onReply is settled before
        // the body is read.
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        const int status = static_cast<int>(parser.get().result_int());
        if (isRedirect(status)) {
            const auto location = parser.get().find(http::field::location);
            if (location == parser.get().end() || location->value().empty()) {
                throw HttpError(HttpError::Kind::exchange,
                    "falló el intercambio HTTP con " + url_.host + ": redirección sin destino");
            }
            // The redirect's own body is left unread and goes away with the connection.
            co_return redirectTarget(url_, location->value());
        }
        std::optional<std::uint64_t> length;
        // A chunked reply declares no length, so onReply then gets none.
        if (const auto declared = parser.content_length()) length = *declared;
        download_.onReply(status, length);

        std::vector<char> piece(pieceSize);
        while (!parser.is_done()) {
            // The parser advances this pointer and lowers this size as it fills the buffer, so
            // both are set anew for each piece.
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            lowest.expires_after(download_.idleTimeout);
            boost::system::error_code error;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
            // need_buffer only says that the buffer is full while the body goes on, so it counts
            // as success.
            if (error == http::error::need_buffer) error = {};
            if (error) throw boost::system::system_error(error);
            // `size` now holds the space left: of 1048576 bytes with 48576 left, 1000000 were
            // filled.
            const std::size_t filled = piece.size() - parser.get().body().size;
            // The last read may find just the end of the body, which makes no piece.
            if (filled > 0) co_await download_.onPiece(std::span<const char>(piece.data(), filled));
        }
        co_return std::nullopt;
    }

    HttpURL url_;
    // Refers to the object in download()'s coroutine, which stays suspended while this fetch runs.
    HttpClient::Download& download_;
    tcp::resolver resolver_;
    asio::ssl::context tls_;
    Executor executor_;
    // The caller's cancellation reaches each operation itself; nothing aborts from outside.
    const bool aborted_ = false;
};

} // namespace

Awaitable<void> HttpClient::download(Download download)
{
    std::string url = download.url;
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) throw HttpError(HttpError::Kind::invalidURL, "URL no válida: " + shownURL(url));
    if (scheme != "file" && scheme != "http" && scheme != "https") {
        throw HttpError(HttpError::Kind::unsupportedScheme, "esquema de URL no admitido: " + scheme);
    }
    if (scheme == "file") {
        const auto path = filePath(url);
        if (!path) throw HttpError(HttpError::Kind::invalidURL, "URL no válida: " + download.url);
        co_await readLocalFile(*path, download);
        co_return;
    }
    const Executor executor = co_await asio::this_coro::executor;
    for (int redirects = 0;; ++redirects) {
        // Redirects pass through the same parser, which accepts only "http" and "https", so a
        // server cannot lead the download to a local "file:" URL.
        auto parsed = HttpURL::parse(url);
        if (!parsed) {
            if (redirects == 0) throw HttpError(HttpError::Kind::invalidURL, "URL no válida: " + shownURL(url));
            throw HttpError(HttpError::Kind::exchange, "redirección a una URL no admitida: " + shownURL(url));
        }
        // `redirects` counts those already taken: the 16th is still fetched, and the 17th ends
        // here before any connection is made.
        if (redirects > maxRedirects) {
            throw HttpError(HttpError::Kind::exchange,
                "falló el intercambio HTTP con " + parsed->host + ": más de " + std::to_string(maxRedirects)
                    + " redirecciones");
        }
        Fetch fetch(executor, std::move(*parsed), download);
        auto next = co_await fetch.run();
        // Nothing returned means that the body has been handed over in full.
        if (!next) co_return;
        url = std::move(*next);
    }
}

} // namespace mirvalo
