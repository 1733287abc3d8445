/*
 * Runs one client WebSocket connection as a state machine whose network work stays on one strand.
 * The public methods check that a strand exists, then hand a coroutine of the shared `State` to
 * `onStrand()`, which spawns it there and awaits its result from the caller's executor. Opening
 * goes through name lookup, connection, TLS for "wss" and the HTTP upgrade, under one deadline
 * timer; after that sends take turns while a receive may run beside them. The first reason the
 * connection ended for is kept in `closedBecause`, and later operations fail with it. `open()`
 * must come before sending or receiving, while `close()` may come at any moment, even before it.
 */
#include "MirvaloPlatform/WebSocketClient.h"

#include "MirvaloPlatform/ClientTransport.h"
#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloRuntime/Turns.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace mirvalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;
using SecureSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The most a read takes at a time.
constexpr std::size_t readPiece = 64 * 1024;

// How long a closing waits for the peer's answer to its close frame before it drops the connection.
constexpr std::chrono::seconds closingGrace{5};

// The URL as the HTTP client reads it: "ws" as "http", "wss" as "https".
std::optional<HttpURL> parseWebSocketURL(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    return HttpURL::parse((scheme == "wss" ? "https" : "http") + std::string(url.substr(schemeEnd)));
}

// The URL as it may be shown: no credentials, no query.
std::string shownWebSocketURL(std::string_view url)
{
    // Text that does not parse is not echoed at all, as there is no telling which part of it is a
    // credential.
    if (!parseWebSocketURL(url)) return "<URL no válida>";
    const bool secure = url.size() > 3 && std::tolower(static_cast<unsigned char>(url[2])) == 's';
    const std::string shown = shownURL((secure ? "https" : "http") + std::string(url.substr(url.find("://"))));
    return (secure ? "wss" : "ws") + shown.substr(shown.find("://"));
}

} // namespace

// Everything below runs on `strand`, except `close()`'s hand-over, which takes `mutex`.
struct WebSocketClient::State : std::enable_shared_from_this<State> {
    // Moves forward only, and `closed` is final: a connection that ended is not opened again
    // through the same state.
    enum class Phase { fresh, opening, open, closed };

    explicit State(Request r) : request(std::move(r)) { }

    Request request;
    HttpURL url;

    std::mutex mutex;
    std::optional<Strand> strand; // set by `open()`, under `mutex`
    bool closeAsked = false;      // under `mutex`

    Phase phase = Phase::fresh;
    // The first reason wins. It has to be set before `close()` runs, which otherwise fills in the
    // plain "closed" error.
    std::optional<WebSocketError> closedBecause; // what operations fail with once closed
    bool aborted = false;                        // the opening was abandoned
    std::optional<tcp::resolver> resolver;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // `connect()` fills one of these two, by the URL's scheme; the code that runs once open picks
    // the stream by testing `plain`.
    std::optional<PlainSocket> plain;
    std::optional<SecureSocket> secure;
    beast::flat_buffer incoming;
    // Beast allows one outstanding write per stream, so senders queue here.
    Turns writes;

    WebSocketError closedError() const
    {
        return WebSocketError(WebSocketError::Kind::closed, "la conexión WebSocket con " + url.host + " está cerrada");
    }

    // ---- Opening ----

    Awaitable<void> open()
    {
        // A `close()` posted to the strand ahead of this coroutine has already moved the phase to
        // `closed`, so no connection is started.
        if (phase != Phase::fresh) throw closedBecause ? *closedBecause : closedError();
        phase = Phase::opening;
        try {
            co_await connect();
        } catch (const HttpError& error) {
            throw failedOpening(WebSocketError(WebSocketError::Kind::open, error.description()));
        } catch (const CancelledError&) {
            throw failedOpening(closedError());
        }
        // `close()` can run on the strand while `connect()` is suspended, even when its last step
        // then succeeds; without this check `phase` would go back to `open` on a dropped
        // connection.
        if (phase != Phase::opening) throw failedOpening(closedError());
        phase = Phase::open;
    }

    // The failure of an opening; when the opening was abandoned, the reason it was.
    WebSocketError failedOpening(WebSocketError error)
    {
        // When the deadline or `close()` ended the opening, the error that arrives here is just
        // its consequence, such as an aborted read, and the earlier reason is reported instead.
        if (!closedBecause) closedBecause = error;
        dropConnection();
        phase = Phase::closed;
        return *closedBecause;
    }

    // After each wait the abandonment has to be noticed: here by testing `aborted`, in the
    // transport steps through the flag handed to them, in `upgrade()` when the handshake fails.
    Awaitable<void> connect()
    {
        resolver.emplace(*strand);
        const tcp::resolver::results_type endpoints = co_await transport::resolve(*resolver, url);
        if (aborted) throw CancelledError();
        if (url.isTLS()) {
            // The context is prepared before the stream is built from it, because an OpenSSL
            // connection takes over its context's settings when it is created.
            transport::trustSystemCertificates(tls);
            secure.emplace(*strand, tls);
            co_await transport::connect(beast::get_lowest_layer(*secure), endpoints, url, aborted);
            co_await transport::handshake(secure->next_layer(), url, aborted);
            co_await upgrade(*secure);
        } else {
            plain.emplace(*strand);
            co_await transport::connect(beast::get_lowest_layer(*plain), endpoints, url, aborted);
            co_await upgrade(*plain);
        }
    }

    // Turns the connected stream, plain or TLS, into a WebSocket. Failures leave as HttpError or
    // CancelledError, which `open()` turns into WebSocketError.
    template <class Socket>
    Awaitable<void> upgrade(Socket& socket)
    {
        // Beast's own timers stay off: the timer of `WebSocketClient::open()` bounds the whole
        // opening, a silent open connection may stay idle, and the closing handshake, which
        // `handshake_timeout` would also cover, is bounded by `closingGrace`.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        socket.set_option(timeouts);
        socket.set_option(
            websocket::stream_base::decorator([headers = request.headers](websocket::request_type& upgrade) {
                // `set` replaces a field of the same name, so of two request headers with one name
                // the later is sent, and a header can override one Beast wrote.
                for (const auto& [name, value] : headers)
                    upgrade.set(name, value);
            }));
        socket.read_message_max(0); // no limit of Beast's own: `read()` counts
        // Declared outside the `try` so that the handler can still read the status of a refused
        // upgrade, for example 401.
        websocket::response_type response;
        try {
            co_await socket.async_handshake(
                response, transport::hostForHeader(url, true), url.target, asio::use_awaitable);
        } catch (const boost::system::system_error& error) {
            if (aborted) throw CancelledError();
            if (error.code() == websocket::error::upgrade_declined) {
                throw HttpError(HttpError::Kind::exchange,
                    "la conexión WebSocket con " + url.host + " fue rechazada: estado HTTP "
                        + std::to_string(response.result_int()));
            }
            throw HttpError(HttpError::Kind::exchange,
                "falló la apertura de la conexión WebSocket con " + url.host + ": " + error.code().message());
        }
    }

    // ---- Messages ----

    Awaitable<void> sendText(std::string text)
    {
        // The turn is taken before the phase is checked, since the connection may close while this
        // send waits behind others. `held` gives the turn back on every way out, exceptions
        // included.
        co_await writes.take();
        const Turns::Held held(writes);
        if (phase != Phase::open) throw closedBecause ? *closedBecause : closedError();
        try {
            if (plain) {
                co_await write(*plain, text);
            } else {
                co_await write(*secure, text);
            }
        } catch (const boost::system::system_error& error) {
            throw failed(WebSocketError::Kind::exchange, error.code());
        }
    }

    // `text` is held by the frame of `sendText()`, which awaits this write, so the buffer stays
    // valid until the write completes.
    template <class Socket>
    static Awaitable<void> write(Socket& socket, const std::string& text)
    {
        socket.text(true);
        co_await socket.async_write(asio::buffer(text), asio::use_awaitable);
    }

    // Translates Beast's errors into the connection's final failure through `failed()`. Calls must
    // not overlap: they would share `incoming`, and Beast allows one outstanding read.
    Awaitable<Message> receive()
    {
        if (phase != Phase::open) throw closedBecause ? *closedBecause : closedError();
        try {
            if (plain) co_return co_await read(*plain);
            co_return co_await read(*secure);
        } catch (const boost::system::system_error& error) {
            if (error.code() == websocket::error::message_too_big) {
                throw failed(WebSocketError::Kind::tooLarge, error.code());
            }
            if (error.code() == websocket::error::closed) throw failed(WebSocketError::Kind::closed, error.code());
            throw failed(WebSocketError::Kind::exchange, error.code());
        }
    }

    // Reads in pieces and counts them itself: Beast's own limit, over TLS, may end in the error of the
    // teardown that follows it instead of its own.
    template <class Socket>
    Awaitable<Message> read(Socket& socket)
    {
        incoming.clear();
        // The size is checked after each piece, so `incoming` exceeds the limit by at most one
        // piece of 64 KiB. A message of exactly 16777216 bytes passes; one byte more fails,
        // whether or not its end has come.
        do {
            co_await socket.async_read_some(incoming, readPiece, asio::use_awaitable);
            if (incoming.size() > maxMessage) {
                incoming.clear();
                throw failed(WebSocketError::Kind::tooLarge, {});
            }
        } while (!socket.is_message_done());
        Message message{.isText = socket.got_text(), .data = beast::buffers_to_string(incoming.data())};
        incoming.clear();
        co_return message;
    }

    // A failed read or write ends the connection; once it has ended, everything fails as it did.
    WebSocketError failed(WebSocketError::Kind kind, const boost::system::error_code& error)
    {
        if (!closedBecause) {
            switch (kind) {
            case WebSocketError::Kind::tooLarge:
                closedBecause = WebSocketError(
                    kind, "un mensaje de " + url.host + " supera " + std::to_string(maxMessage) + " bytes");
                break;
            case WebSocketError::Kind::closed: {
                // The code comes from the peer's close frame, 1000 for a normal closure.
                const websocket::close_reason reason = plain ? plain->reason() : secure->reason();
                closedBecause = WebSocketError(kind,
                    "la conexión WebSocket con " + url.host + " fue cerrada por el otro extremo (código "
                        + std::to_string(reason.code) + ")");
                break;
            }
            default:
                closedBecause
                    = WebSocketError(kind, "falló el intercambio WebSocket con " + url.host + ": " + error.message());
            }
        }
        // An oversized message leaves the stream usable, so the peer is told with a close frame
        // (1009). After the other failures the socket is simply dropped.
        if (kind == WebSocketError::Kind::tooLarge) {
            close(websocket::close_code::too_big);
        } else if (phase != Phase::closed) {
            phase = Phase::closed;
            dropConnection();
        }
        return *closedBecause;
    }

    // ---- Closing ----

    void close(websocket::close_code code = websocket::close_code::going_away)
    {
        // Runs on the strand. An open connection gets a closing handshake that goes on after this
        // returns; an earlier phase is aborted at once.
        const Phase was = phase;
        if (was == Phase::closed) return;
        phase = Phase::closed;
        if (!closedBecause) closedBecause = closedError();
        if (was != Phase::open) {
            // Abandons the opening: whatever it waits for ends, and the connection goes unused.
            aborted = true;
            if (resolver) resolver->cancel();
            dropConnection();
            return;
        }
        // The timer and the close handler each hold the state, so it lives until the closing is
        // over even if the client object is gone. Whichever comes first drops the connection: an
        // answer after 1 s cancels the timer, whose handler then sees an error and does nothing;
        // with no answer the timer fires after 5 s.
        auto grace = std::make_shared<asio::steady_timer>(*strand, closingGrace);
        grace->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->dropConnection();
        });
        auto closed = [self = shared_from_this(), grace](const boost::system::error_code&) {
            grace->cancel();
            self->dropConnection();
        };
        if (plain) {
            plain->async_close(code, closed);
        } else {
            secure->async_close(code, closed);
        }
    }

    // Closes the TCP socket beneath WebSocket and TLS, which makes the operations pending on it
    // complete with an error. Errors are ignored because the socket may be unconnected or already
    // closed.
    void dropConnection()
    {
        boost::system::error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
    }

    // `operation` is a member coroutine that holds a bare `this`; the `self` parameter lives in
    // this coroutine's frame and keeps that state alive until it finishes.
    template <class T>
    static Awaitable<T> keeping([[maybe_unused]] std::shared_ptr<State> self, Awaitable<T> operation)
    {
        co_return co_await std::move(operation);
    }

    // Runs `operation` on the strand for a task of any executor. When that task is cancelled, the connection
    // is closed and the call ends with CancelledError.
    template <class T>
    static Awaitable<T> onStrand(std::shared_ptr<State> self, Awaitable<T> operation)
    {
        // The task may outlive its caller (a cancelled caller does not wait for it): it keeps the state.
        auto task = spawn(*self->strand, keeping(self, std::move(operation)));
        try {
            co_return co_await task.wait();
        } catch (...) {
            if (!isCancellation(std::current_exception())) throw;
        }
        // Posted, because this code runs on the caller's executor and `State::close()` belongs on
        // the strand.
        asio::post(*self->strand, [self] { self->close(); });
        throw CancelledError();
    }
};

std::shared_ptr<WebSocketClient> WebSocketClient::make(Request request)
{
    // The constructor is private, which `std::make_shared` could not call.
    return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(request)));
}

WebSocketClient::WebSocketClient(Request request) : state_(std::make_shared<State>(std::move(request)))
{
}

WebSocketClient::~WebSocketClient()
{
    // Pending work holds `state_` by itself, so the destructor just asks for the closing and does
    // not wait for it.
    close();
}

Awaitable<void> WebSocketClient::open()
{
    auto url = parseWebSocketURL(state_->request.url);
    if (!url) {
        throw WebSocketError(
            WebSocketError::Kind::invalidURL, "URL no válida: " + shownWebSocketURL(state_->request.url));
    }
    const Executor executor = co_await asio::this_coro::executor;
    {
        // The lock makes this and `close()` see each other: either `close()` finds the strand and
        // posts to it, or its request is found here in `closeAsked`. Nothing runs on the strand
        // yet, so `phase` may be set from this thread.
        std::lock_guard lock(state_->mutex);
        if (state_->strand) throw WebSocketError(WebSocketError::Kind::open, "la conexión WebSocket ya se abrió");
        state_->url = std::move(*url);
        state_->strand = makeStrand(executor);
        if (state_->closeAsked) {
            state_->phase = State::Phase::closed;
            throw state_->closedError();
        }
    }

    const auto limit = state_->request.openTimeout;
    // Rounded up for the message alone: a limit of 1500 ms is reported as 2 s, while the timer
    // keeps the exact value.
    const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    auto deadline = std::make_shared<asio::steady_timer>(*state_->strand, limit);
    deadline->async_wait([state = state_, seconds](const boost::system::error_code& error) {
        // Cancelling cannot recall a handler that is already queued with success, hence the look
        // at the phase: a connection that opened just in time is left alone.
        if (error || state->phase == State::Phase::open || state->phase == State::Phase::closed) return;
        state->closedBecause = WebSocketError(WebSocketError::Kind::timeout,
            "la apertura de la conexión WebSocket con " + state->url.host + " superó " + std::to_string(seconds)
                + " s sin terminar");
        state->close();
    });
    // Posted to the strand on success and failure alike, since the timer must not be touched from
    // two threads at once.
    auto cancelDeadline = [deadline] { deadline->cancel(); };
    try {
        // Calling `state_->open()` here only creates the coroutine; its body starts once it is
        // awaited on the strand.
        co_await State::onStrand(state_, state_->open());
    } catch (...) {
        asio::post(*state_->strand, cancelDeadline);
        throw;
    }
    asio::post(*state_->strand, cancelDeadline);
}

Awaitable<void> WebSocketClient::sendText(std::string text)
{
    if (!state_->strand) throw WebSocketError(WebSocketError::Kind::closed, "la conexión WebSocket no está abierta");
    co_await State::onStrand(state_, state_->sendText(std::move(text)));
}

Awaitable<WebSocketClient::Message> WebSocketClient::receive()
{
    if (!state_->strand) throw WebSocketError(WebSocketError::Kind::closed, "la conexión WebSocket no está abierta");
    co_return co_await State::onStrand(state_, state_->receive());
}

void WebSocketClient::close()
{
    std::lock_guard lock(state_->mutex);
    if (state_->closeAsked) return;
    state_->closeAsked = true;
    // Without a strand nothing was opened; `closeAsked` alone then makes a later `open()` fail.
    if (state_->strand) asio::post(*state_->strand, [state = state_] { state->close(); });
}

} // namespace mirvalo
