#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// The failures of a WebSocket connection. Their texts name the host at most: never a header
// (the bearer token travels in one), a message or the query of the URL.
class WebSocketError : public Error {
public:
    enum class Kind {
        invalidURL, // not an absolute "ws" or "wss" URL with a host
        open,       // name lookup, connection, TLS or the upgrade failed (a refused upgrade too)
        timeout,    // the opening took longer than its limit
        closed,     // the connection is closed: by `close()`, by the peer or by the network
        tooLarge,   // a received message exceeds `maxMessage`
        exchange,   // reading or writing failed otherwise
    };

    WebSocketError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// One client WebSocket connection over the system's HTTP client stack (Boost.Beast; "wss" over
// OpenSSL with the same certificate checks as HttpClient). The object exists before it is
// opened, so its owner can keep it and `close()` it while the opening is still under way.
//
// Writes are queued and go out one at a time in the order they were asked for, so several
// tasks may send over one connection at once; one receive at a time. Every operation may be
// awaited from any executor. When the awaiting task is cancelled, the operation ends with
// CancelledError and the connection is closed.
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
public:
    static constexpr std::chrono::seconds defaultOpenTimeout{60};
    static constexpr std::size_t maxMessage = 16 * 1024 * 1024;

    struct Request {
        std::string url; // "ws://…" or "wss://…"
        std::vector<std::pair<std::string, std::string>> headers{};
        // For the whole opening: lookup, connection, TLS and upgrade.
        std::chrono::steady_clock::duration openTimeout = defaultOpenTimeout;
    };

    struct Message {
        bool isText = true;
        std::string data;
    };

    static std::shared_ptr<WebSocketClient> make(Request request);
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Opens the connection; throws WebSocketError. Called once.
    Awaitable<void> open();
    // Sends one text message; throws WebSocketError.
    Awaitable<void> sendText(std::string text);
    // The next data message; throws WebSocketError (closed when the peer closed the connection).
    Awaitable<Message> receive();
    // Closes with code 1001 ("going away") and no reason, and returns at once. An opening under
    // way is abandoned and its connection closed unused; pending and later operations fail with
    // `closed`. Calling it again does nothing.
    void close();

private:
    struct State;
    explicit WebSocketClient(Request request);
    std::shared_ptr<State> state_;
};

} // namespace mirvalo
