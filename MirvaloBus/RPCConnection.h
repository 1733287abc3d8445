#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

// The JSON-RPC 2.0 endpoint of one bus connection, the same on both sides of the bus. It
// turns inbound frame payloads into dispatched requests, delivered notifications and
// answered waits, and hands every outgoing message, as one payload, to the sender it was
// built with. It knows nothing of sockets or of the handshake.
//
// Its tables are guarded by one lock, so every operation may be called from any task
// without a hop; its own work (the dispatch of each incoming request, the time-outs of the
// outgoing ones) runs on the strand it was given, the connection's.
//
// The owner hands every inbound frame to receiveFrame() (or handleFrame()), in arrival
// order, one after the other, and calls closeConnection() when the connection ends. An owner
// that reads the connection on the endpoint's strand gets each frame handled on the spot: a
// request's handler runs right there up to its first wait, and an answer resumes the task
// waiting for it right there when that task is on the same loop.
class RPCConnection : public std::enable_shared_from_this<RPCConnection> {
public:
    using Params = std::optional<JSONValue>;
    // Answers one request: the result, or a failure (a JSONRPCError travels unchanged,
    // anything else becomes -32603 with its description). It does not learn the method
    // name. The endpoint keeps the handler object alive until its call has ended, so a
    // handler may be a lambda whose captures the call uses.
    using Handler = std::function<Awaitable<JSONValue>(Params params)>;
    // Writes one payload to the connection; called from several tasks at once.
    using SendFrame = std::function<Awaitable<void>(std::string payload)>;
    // Optional: hands a payload over without waiting when the connection can take it at
    // once (true), else leaves it (false) for SendFrame; throws as SendFrame fails.
    using TrySendFrame = std::function<bool(std::string& payload)>;

    struct Notification {
        std::string method;
        Params params;
        friend bool operator==(const Notification&, const Notification&) = default;
    };
    using NotificationStream = AsyncStream<Notification>;

    // Why an outgoing request ended without an answer. Printed as the case with its
    // payload: timeout(method: "ctl.status"), or closed.
    class ConnectionError : public Error {
    public:
        enum class Kind { timeout, closed };
        static ConnectionError timeout(std::string method);
        static ConnectionError closed();

        Kind kind() const noexcept { return kind_; }
        const std::string& method() const noexcept { return method_; }

        friend bool operator==(const ConnectionError& a, const ConnectionError& b) noexcept
        {
            return a.kind_ == b.kind_ && a.method_ == b.method_;
        }

    private:
        ConnectionError(Kind kind, std::string method, std::string description);
        Kind kind_;
        std::string method_;
    };

    // The notifications held while nobody subscribes: the newest 256.
    static constexpr std::size_t bufferedNotificationLimit = 256;

    static std::shared_ptr<RPCConnection> make(SendFrame sendFrame, Strand strand, TrySendFrame trySendFrame = {});
    ~RPCConnection();

    RPCConnection(const RPCConnection&) = delete;
    RPCConnection& operator=(const RPCConnection&) = delete;

    // Inbound frames that did not decode as a JSON-RPC message.
    std::int64_t malformedFrames() const;

    // Sets the handler of `method`, replacing an earlier one. A request is bound to the
    // handler registered when its frame is handled.
    void registerHandler(std::string method, Handler handler);
    // Sets the handler of every method without one of its own.
    void setFallbackHandler(Handler handler);

    // A new subscriber: every later notification, in arrival order. The first subscriber
    // after a spell without any first receives the notifications held meanwhile. The
    // stream ends when the endpoint closes; one opened after the close ends at once.
    NotificationStream notifications();

    // Sends a request (ids 1, 2, 3, ... per endpoint) and waits for its answer: the result,
    // the peer's JSONRPCError as received, ConnectionError::timeout once `timeout` has
    // passed, or ConnectionError::closed when the endpoint closes or the sender refuses
    // the frame. Cancelling the calling task does not end the wait. An EncodingError
    // (a number that is not finite) is thrown before anything is sent.
    Awaitable<JSONValue> request(std::string method, Params params, std::chrono::steady_clock::duration timeout);

    // Sends a notification; returns once the sender has taken it. Fails with
    // ConnectionError::closed once closed, or with the encoder's or the sender's error.
    Awaitable<void> notify(std::string method, Params params);

    // Handles one inbound frame; never fails. Requests are handled side by side, each
    // answered when its handler finishes; a frame that does not decode is answered with
    // -32700, and the call returns once the sender has taken that answer.
    Awaitable<void> handleFrame(std::string frame);
    // The same without a coroutine of its own: nothing once the frame is handled, else the
    // rest of its handling (the wait for the sender, or the decoding of a large frame), for
    // the owner to await before it hands on the next frame.
    std::optional<Awaitable<void>> receiveFrame(std::string frame);

    // A frame of this size or more is decoded on the pool for blocking calls: decoding one of
    // several MiB holds a thread for tens of milliseconds, and the loop it arrived on serves
    // the other connections meanwhile.
    static constexpr std::size_t largeFrameBytes = 1024 * 1024;

    // Idempotent and without waiting: waiting requests fail with closed, the tasks of
    // incoming requests are cancelled (their handlers answer "cancelado" when they honour
    // it), notification streams end.
    void closeConnection();
    bool isClosed() const;

    // Incoming requests still being handled.
    std::size_t inFlightCount() const;

private:
    struct Pending;
    struct InFlight;
    struct DeadlineTimer;
    using Clock = std::chrono::steady_clock;

    RPCConnection(SendFrame sendFrame, Strand strand, TrySendFrame trySendFrame);

    Awaitable<void> send(std::string payload);
    void armTimerLocked(Clock::time_point deadline);
    void timerFired(std::uint64_t generation);
    void failPending(const JSONRPCID& id, std::exception_ptr error);
    void resolvePending(const JSONRPCID& id, JSONValue result);
    void startDispatch(JSONRPCMessage::Request request);
    static Awaitable<void> dispatch(std::shared_ptr<RPCConnection> self, std::uint64_t key,
        std::shared_ptr<InFlight> slot, JSONRPCID id, std::string method, Params params,
        std::shared_ptr<const Handler> handler);
    void cancelSoon(std::shared_ptr<InFlight> slot);
    std::optional<Awaitable<void>> answerMalformed(const std::exception_ptr& failure);
    void handleMessage(JSONRPCMessage message);
    Awaitable<void> receiveLargeFrame(std::string frame);
    void deliver(Notification notification);
    void removeSubscriber(std::uint64_t id);

    const SendFrame sendFrame_;
    const TrySendFrame trySendFrame_;
    const Strand strand_;

    mutable std::mutex mutex_; // guards everything below
    std::unordered_map<std::string, std::shared_ptr<const Handler>> handlers_;
    std::shared_ptr<const Handler> fallbackHandler_;
    std::map<std::uint64_t, NotificationStream::Producer> subscribers_;
    std::uint64_t lastSubscriptionId_ = 0;
    std::unordered_map<JSONRPCID, std::shared_ptr<Pending>> pending_;
    // The deadlines of the waiting requests, and one timer armed for the earliest: an
    // answered request costs no timer operation.
    std::multimap<Clock::time_point, JSONRPCID> deadlines_;
    std::unique_ptr<DeadlineTimer> timer_;
    std::int64_t nextRequestId_ = 0; // the last id used
    bool closed_ = false;
    // Keyed by a number of their own, not by the request id: a request whose id repeats one
    // still in flight gets its own entry, and each entry is removed only by its own task.
    std::map<std::uint64_t, std::shared_ptr<InFlight>> inFlight_;
    std::uint64_t lastDispatchKey_ = 0;
    std::int64_t malformedFrames_ = 0;
    std::deque<Notification> bufferedNotifications_;
};

} // namespace mirvalo
