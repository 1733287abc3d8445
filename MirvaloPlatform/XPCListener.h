#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCMessage.h"

namespace mirvalo {

// One client's connection to a listening service, as the service sees it. Its own thread
// reads the client's messages, hands each to the connection's handler in order of arrival,
// and writes the queued replies; the handler should do only quick work and leave the rest to
// other threads, which answer with `send`.
class XPCPeerConnection : public std::enable_shared_from_this<XPCPeerConnection> {
public:
    using MessageHandler = std::function<void(XPCMessage)>;

    // Replies queued and not yet written above this many bytes mean a client that does not
    // read: its connection is ended.
    static constexpr std::size_t maxQueuedBytes = 64 * 1024 * 1024;

    ~XPCPeerConnection();
    XPCPeerConnection(const XPCPeerConnection&) = delete;
    XPCPeerConnection& operator=(const XPCPeerConnection&) = delete;

    // Queues a reply and returns at once; the connection's thread writes it whole. A reply
    // to a client that has gone away is dropped. A reply too large to send is not sent, and
    // the connection is ended, so that the waiting client fails instead of waiting for ever.
    void send(const XPCReply& reply);

    // Ends the connection: the client's waiting requests fail, queued replies are dropped.
    void cancel();

private:
    friend class XPCListener;

    XPCPeerConnection(int fd, bool pidfdPerMessage);
    void run(const MessageHandler& handler);
    void wake();

    const int fd_;
    const int wake_;
    const bool pidfdPerMessage_;
    std::optional<XPCCredentials> connectingProcess_;
    std::mutex mutex_;
    std::deque<std::string> outgoing_;
    std::size_t outgoingBytes_ = 0;
    bool stopRequested_ = false;
    bool ended_ = false;
};

// The listening side of an XPC service: a Unix-domain socket at the service's path (see
// XPCEndpoint), mode 0666, accepting every client. For each new client it asks `onPeer` for
// that connection's message handler (none refuses the client) and runs the connection on a
// thread of its own. Each message carries its sender's credentials as the kernel gave them.
//
// A socket file left behind by a listener that is gone (nothing answers on it) is replaced;
// a live one, or a file that is not a socket, makes `start` fail.
class XPCListener {
public:
    using PeerHandler = std::function<XPCPeerConnection::MessageHandler(const std::shared_ptr<XPCPeerConnection>&)>;

    XPCListener(std::string serviceName, PeerHandler onPeer);
    // Stops, as `stop`.
    ~XPCListener();

    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    // Binds the socket and starts accepting. Throws XPCError::listenFailed.
    void start();

    // Stops accepting, ends every client connection, waits for their threads and removes the
    // socket file (when it is still the one this listener made).
    void stop();

    // The socket's path, known once `start` has resolved it.
    const std::string& socketPath() const noexcept { return path_; }

private:
    struct Peer {
        std::shared_ptr<XPCPeerConnection> connection;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void acceptClients();
    void reapFinishedPeers();

    const std::string serviceName_;
    const PeerHandler onPeer_;
    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool pidfdPerMessage_ = false;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<Peer> peers_;
};

} // namespace mirvalo
