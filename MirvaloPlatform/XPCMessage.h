#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvalo {

// The body of one XPC message: named byte values. A key maps to bytes (held in a
// std::string), which may be empty; a key that was never set is absent, which is not the
// same as empty.
class XPCDictionary {
public:
    using Entries = std::map<std::string, std::string, std::less<>>;

    void setData(std::string key, std::string bytes) { entries_.insert_or_assign(std::move(key), std::move(bytes)); }
    // The bytes under `key`; nothing when the key is absent.
    const std::string* data(std::string_view key) const noexcept;

    bool empty() const noexcept { return entries_.empty(); }
    const Entries& entries() const noexcept { return entries_; }

    friend bool operator==(const XPCDictionary&, const XPCDictionary&) = default;

private:
    Entries entries_;
};

// Who sent one message, as the kernel told it for the bytes of that very message
// (SO_PASSCRED). The pid is absent when the sender lives outside our pid namespace. Where
// the kernel hands out a pidfd with the message (SCM_PIDFD), or with the connection
// (SO_PEERPIDFD) and the connecting process is the sender, `pidfd()` is that descriptor,
// open for as long as any copy of these credentials lives; otherwise it is -1.
class XPCCredentials {
public:
    XPCCredentials() = default;
    // Adopts `pidfd` (closes it when the last copy goes); -1 for none.
    XPCCredentials(std::optional<pid_t> pid, uid_t uid, gid_t gid, int pidfd = -1);
    // The same process, sharing an already adopted pidfd.
    XPCCredentials(std::optional<pid_t> pid, uid_t uid, gid_t gid, std::shared_ptr<const int> pidfd)
        : pid_(pid), uid_(uid), gid_(gid), pidfd_(std::move(pidfd))
    {
    }

    const std::optional<pid_t>& pid() const noexcept { return pid_; }
    uid_t uid() const noexcept { return uid_; }
    gid_t gid() const noexcept { return gid_; }
    int pidfd() const noexcept { return pidfd_ ? *pidfd_ : -1; }
    const std::shared_ptr<const int>& sharedPidfd() const noexcept { return pidfd_; }

    // The same process and user (the pidfds are not compared).
    bool sameSender(const XPCCredentials& other) const noexcept
    {
        return pid_ == other.pid_ && uid_ == other.uid_ && gid_ == other.gid_;
    }

private:
    std::optional<pid_t> pid_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    std::shared_ptr<const int> pidfd_;
};

class XPCPeerConnection;

// The reply to one received message; sent with `XPCPeerConnection::send`, it reaches the
// request that the message's sender is waiting on.
struct XPCReply {
    std::uint64_t replyTo = 0;
    XPCDictionary dictionary;
};

// One message as a listener's peer connection received it.
class XPCMessage {
public:
    XPCMessage(std::uint64_t id, bool expectsReply, XPCDictionary dictionary, XPCCredentials sender,
               std::shared_ptr<XPCPeerConnection> remote, std::shared_ptr<const void> inFlight = {})
        : id_(id), expectsReply_(expectsReply), dictionary_(std::move(dictionary)), sender_(std::move(sender)),
          remote_(std::move(remote)), inFlight_(std::move(inFlight))
    {
    }

    const XPCDictionary& dictionary() const noexcept { return dictionary_; }
    const XPCCredentials& sender() const noexcept { return sender_; }
    bool expectsReply() const noexcept { return expectsReply_; }
    std::uint64_t id() const noexcept { return id_; }
    // The connection the message came from, on which its reply is sent.
    const std::shared_ptr<XPCPeerConnection>& remoteConnection() const noexcept { return remote_; }
    // While any copy of this token lives, the message counts among its connection's running
    // messages (see XPCPeerConnection), also after its handler has returned.
    const std::shared_ptr<const void>& inFlight() const noexcept { return inFlight_; }

    // An empty reply bound to this message; nothing when the sender asked for no reply.
    std::optional<XPCReply> createReply() const
    {
        if (!expectsReply_) return std::nullopt;
        return XPCReply{id_, {}};
    }

private:
    std::uint64_t id_;
    bool expectsReply_;
    XPCDictionary dictionary_;
    XPCCredentials sender_;
    std::shared_ptr<XPCPeerConnection> remote_;
    std::shared_ptr<const void> inFlight_;
};

} // namespace mirvalo
