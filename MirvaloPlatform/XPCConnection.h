#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCMessage.h"

namespace mirvalo {

// The client side of an XPC service connection, on a Unix-domain socket (see XPCEndpoint).
//
// It keeps XPC's connection semantics: nothing happens at construction; the socket is
// connected when the first message is sent. A connection that could not be established then
// stays invalid for good. One that was established and dropped fails every request in
// flight with `connectionInterrupted` and connects again before the next message is written
// (a failed attempt fails that message the same way and leaves the next one to try again).
// `cancel()` invalidates it for good and wakes every waiting request.
//
// Every operation may be called from any thread. Concurrent requests share the socket;
// each frame is written whole, and replies are matched to their requests by id on the
// connection's own reader thread, so they may complete in any order and a blocked caller
// never holds up the others' replies. No write raises SIGPIPE.
class XPCConnection {
public:
    using Timeout = std::chrono::milliseconds;

    explicit XPCConnection(std::string serviceName);
    // Closes the socket without cancelling anything; no request may be waiting.
    ~XPCConnection();

    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    // Sends a message that expects a reply and waits for that reply. Without a time-out it
    // waits until the reply arrives or the connection fails. Throws XPCError.
    XPCDictionary sendMessageWithReplySync(const XPCDictionary& message, std::optional<Timeout> timeout = std::nullopt);

    // Sends a message that expects no reply; the peer never answers it. Returns once the
    // message is written. Throws XPCError.
    void sendMessage(const XPCDictionary& message);

    // Invalidates the connection: waiting requests fail at once, later ones fail without
    // sending anything.
    void cancel();

    const std::string& serviceName() const noexcept { return serviceName_; }

private:
    struct Link;
    struct Pending;
    enum class State { idle, connected, interrupted, invalid };

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    std::shared_ptr<Link> liveLink(std::unique_lock<std::mutex>& lock, Deadline deadline);
    std::shared_ptr<Link> send(const XPCDictionary& message, Pending* pending, Deadline deadline);
    void readReplies(Link* link);
    void endLink(Link& link, const XPCError& failure);
    void retire(std::shared_ptr<Link> link);

    const std::string serviceName_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    std::string invalidReason_;
    bool connecting_ = false;
    std::shared_ptr<Link> link_;
    std::uint64_t nextId_ = 1;
};

} // namespace mirvalo
