/*
 * Parses URLs and carries out single HTTP exchanges under one overall time limit. send() checks
 * the request, starts a timer and spawns an Exchange on its own strand, then waits for the
 * exchange's `outcome`, which either the exchange or the timer sets. On a failure, a timeout or a
 * cancellation, send() stops the timer and has the exchange abort on its strand. Shared pointers
 * keep the exchange alive until its coroutine and the timer's handler are done with it, even after
 * send() has returned.
 */
#include "MirvaloPlatform/HttpClient.h"

#include "MirvaloPlatform/ClientTransport.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Task.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace mirvalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// OpenSSL frees a thread's own state (its error queue, its random generator) when the thread ends,
// provided that its library cleanup at exit has not run before. Initialising it before main()
// orders that cleanup after the exit-time stop of the program's event loops, whose threads are the
// ones that run the exchanges.
[[maybe_unused]] const bool openSSLInitialisedFirst = OPENSSL_init_ssl(0, nullptr) == 1;

// ---- URLs ------------------------------------------------------------------------------------

namespace {

// The characters pass as unsigned char because std::tolower is undefined for negative values.
std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A blank or line end inside a host or target would break up the request line or the Host header.
// Without the cast, a byte such as 0xC3 would be negative where char is signed and would count as
// a control character.
bool isControlOrBlank(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

// Five digits at most keep std::stoi within range: "99999" still converts and is then refused, as
// are "0" and "65536".
bool isPort(std::string_view text)
{
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    const int value = std::stoi(std::string(text));
    return value > 0 && value <= 65535;
}

// What parsing learns beyond HttpURL, kept so that shownURL() can show the URL as it was written,
// without a default port or an added "/".
struct ParsedURL {
    HttpURL url;
    bool explicitPort = false;
    std::string writtenPath; // the path as written, without query: possibly empty
};

// Splits the text from left to right: scheme, authority, then target. Nothing is percent-decoded,
// and the host keeps its case.
std::optional<ParsedURL> parseURL(std::string_view text)
{
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    ParsedURL parsed;
    parsed.url.scheme = lowered(text.substr(0, schemeEnd));
    if (parsed.url.scheme != "http" && parsed.url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The last "@" ends the user information, so "u:p@host:81" leaves "host:81" and a password
    // that contains "@" does not leak into the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view port;
    // An IPv6 literal has colons of its own, so the brackets must be handled before a search for
    // the port's colon.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parsed.url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            parsed.explicitPort = true;
        }
        boost::system::error_code invalid;
        asio::ip::make_address_v6(parsed.url.host, invalid);
        if (invalid) return std::nullopt;
    } else {
        // The first colon ends the host. An IPv6 address without brackets therefore leaves an
        // empty host or a port with colons in it, and both are refused below.
        const auto colon = authority.find(':');
        parsed.url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            parsed.explicitPort = true;
        }
    }
    if (parsed.url.host.empty() || std::any_of(parsed.url.host.begin(), parsed.url.host.end(), isControlOrBlank)) {
        return std::nullopt;
    }
    // A colon with nothing after it is refused too, since explicitPort is set and the port is
    // empty.
    if (parsed.explicitPort && !isPort(port)) return std::nullopt;
    parsed.url.port = parsed.explicitPort ? std::string(port) : (parsed.url.isTLS() ? "443" : "80");

    // The fragment goes first, so a "?" inside it is not taken for a query and blanks in it do no
    // harm.
    target = target.substr(0, target.find('#'));
    parsed.writtenPath = std::string(target.substr(0, target.find('?')));
    if (std::any_of(target.begin(), target.end(), isControlOrBlank)) return std::nullopt;
    // A request line needs a path: "?q=1" becomes "/?q=1" while writtenPath stays empty.
    parsed.url.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
    return parsed;
}

} // namespace

bool HttpURL::hostIsAddress() const
{
    boost::system::error_code invalid;
    asio::ip::make_address(host, invalid);
    return !invalid;
}

std::optional<HttpURL> HttpURL::parse(std::string_view url)
{
    auto parsed = parseURL(url);
    if (!parsed) return std::nullopt;
    return std::move(parsed->url);
}

std::string shownURL(std::string_view url)
{
    const auto parsed = parseURL(url);
    if (!parsed) return "<URL no válida>";
    return parsed->url.scheme + "://" + transport::hostForHeader(parsed->url, parsed->explicitPort)
        + parsed->writtenPath;
}

// ---- One exchange ----------------------------------------------------------------------------

namespace {

// One request and its response on a connection of its own. Everything here runs on the
// exchange's strand; the caller only waits for `outcome` and may abort it from outside.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(const Executor& executor, HttpURL url, HttpClient::Request request)
        : strand_(makeStrand(executor)), url_(std::move(url)), request_(std::move(request)), resolver_(strand_),
          tls_(asio::ssl::context::tls_client)
    {
    }

    OneShot<HttpResponse> outcome;

    const Strand& strand() const noexcept { return strand_; }

    // `self` is held by value in the coroutine, so the exchange outlives a caller that has stopped
    // waiting. Every exception goes into `outcome`, since nobody else would receive it.
    static Awaitable<void> run(std::shared_ptr<Exchange> self)
    {
        try {
            self->outcome.setValue(co_await self->exchange());
        } catch (...) {
            self->outcome.setError(std::current_exception());
        }
        self->closeConnection();
    }

    // Ends whatever the exchange waits for; its outcome has been decided elsewhere.
    void abort()
    {
        asio::post(strand_, [self = shared_from_this()] {
            // The flag is set on the strand, where the exchange also reads it, so it needs no
            // lock. It lets the interrupted step report a cancellation and not a network error.
            self->aborted_ = true;
            self->resolver_.cancel();
            self->closeConnection();
        });
    }

private:
    Awaitable<HttpResponse> exchange()
    {
        const tcp::resolver::results_type endpoints = co_await transport::resolve(resolver_, url_);
        // The lookup may have finished just before abort() ran, when there was no operation to
        // cancel and no connection to close yet.
        if (aborted_) throw CancelledError();

        if (url_.isTLS()) {
            // OpenSSL copies settings such as the verify mode from the context when a connection
            // is created, so the context is prepared before the stream.
            transport::trustSystemCertificates(tls_);
            secure_.emplace(strand_, tls_);
            co_await transport::connect(beast::get_lowest_layer(*secure_), endpoints, url_, aborted_);
            co_await transport::handshake(*secure_, url_, aborted_);
            co_return co_await talk(*secure_);
        }
        plain_.emplace(strand_);
        co_await transport::connect(*plain_, endpoints, url_, aborted_);
        co_return co_await talk(*plain_);
    }

    template <class Stream>
    Awaitable<HttpResponse> talk(Stream& stream)
    {
        http::request<http::string_body> message(http::string_to_verb(request_.method), url_.target, 11);
        message.set(http::field::host, transport::hostForHeader(url_, true));
        // set() replaces a field of the same name: a caller's Host overrides the one above, and of
        // two equal names the last wins.
        for (const auto& [name, value] : request_.headers)
            message.set(name, value);
        if (request_.body) {
            message.body() = *request_.body;
            // Content-Length is derived from the body, so this must follow its assignment.
            message.prepare_payload();
        }

        http::response_parser<http::string_body> parser;
        parser.body_limit(request_.maxBody);
        beast::flat_buffer buffer;
        try {
            co_await http::async_write(stream, message, asio::use_awaitable);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        } catch (const boost::system::system_error& error) {
            // Closing the socket makes the pending operation fail, so an abort is checked before
            // the error code is interpreted.
            if (aborted_) throw CancelledError();
            if (error.code() == http::error::body_limit) {
                throw HttpError(HttpError::Kind::tooLarge,
                    "la respuesta de " + url_.host + " supera " + std::to_string(request_.maxBody) + " bytes");
            }
            throw HttpError(HttpError::Kind::exchange,
                "falló el intercambio HTTP con " + url_.host + ": " + error.code().message());
        }
        HttpResponse response;
        response.status = static_cast<int>(parser.get().result_int());
        response.body = std::move(parser.get().body());
        co_return response;
    }

    void closeConnection()
    {
        // Closes the TCP socket even under TLS, without a TLS goodbye that would have to wait for
        // the peer.
        boost::system::error_code ignored;
        if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignored);
        if (plain_) plain_->socket().close(ignored);
    }

    // Members are initialised in this order: resolver_ is built on strand_, so strand_ must stay
    // before it.
    Strand strand_;
    HttpURL url_;
    HttpClient::Request request_;
    tcp::resolver resolver_;
    asio::ssl::context tls_;
    // At most one of the two streams is set, by the scheme. They are members so that abort() can
    // reach the connection in use.
    std::optional<asio::ssl::stream<beast::tcp_stream>> secure_;
    std::optional<beast::tcp_stream> plain_;
    bool aborted_ = false;
};

} // namespace

Awaitable<HttpResponse> HttpClient::send(Request request)
{
    auto url = HttpURL::parse(request.url);
    if (!url) throw HttpError(HttpError::Kind::invalidURL, "URL no válida: " + shownURL(request.url));
    if (http::string_to_verb(request.method) == http::verb::unknown) {
        throw HttpError(HttpError::Kind::invalidURL, "método HTTP no válido: " + request.method);
    }
    // Copied now because `request` and `url` are moved into the exchange below.
    const auto timeout = request.timeout;
    const std::string host = url->host;

    const Executor executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<Exchange>(executor, std::move(*url), std::move(request));
    auto deadline = std::make_shared<asio::steady_timer>(executor, timeout);
    // Rounded up for the message: 1500 ms reads as 2 s.
    const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
    auto expire = [exchange, deadline, host, seconds](const boost::system::error_code& error) {
        // Cancelling the timer also calls this handler, with an error, and then there is nothing
        // to expire.
        if (error) return;
        // The timeout is set before abort(), because the abort makes the exchange itself end with
        // CancelledError.
        exchange->outcome.setError(std::make_exception_ptr(HttpError(HttpError::Kind::timeout,
            "el intercambio HTTP con " + host + " superó " + std::to_string(seconds) + " s sin terminar")));
        exchange->abort();
    };
    // The timer starts before the exchange, so the name lookup counts towards the limit.
    deadline->async_wait(expire);
    spawn(exchange->strand(), Exchange::run(exchange));

    std::exception_ptr failure;
    try {
        HttpResponse response = co_await exchange->outcome.wait();
        deadline->cancel();
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    deadline->cancel();
    exchange->abort();
    std::rethrow_exception(failure);
}

Awaitable<HttpResponse> HttpClient::get(std::string url)
{
    return send(Request{.method = "GET", .url = std::move(url)});
}

Awaitable<HttpResponse> HttpClient::postJSON(std::string url, std::string json)
{
    return send(Request{.method = "POST",
        .url = std::move(url),
        .headers = {{"Content-Type", "application/json"}},
        .body = std::move(json)});
}

} // namespace mirvalo
