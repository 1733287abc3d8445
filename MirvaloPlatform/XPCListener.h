#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloRuntime/Logger.h"

namespace boost::asio {
class io_context;
}

namespace mirvalo {

// One client's connection to a listening service, as the service sees it. The listener's
// event loop reads the client's messages and writes the queued replies; each message's
// handler runs as a task of its own on the pool for blocking calls, so a handler may take
// its time without holding up the connection's other messages or any other client. Replies
// are sent with `send`, from any thread.
//
// A message counts as running until its handler has returned and every copy of its
// `XPCMessage::inFlight()` token is gone: a handler that hands the rest of its work to a task
// keeps the message counted by giving the task the token.
class XPCPeerConnection : public std::enable_shared_from_this<XPCPeerConnection> {
public:
    using MessageHandler = std::function<void(XPCMessage)>;

    // Replies queued and not yet written above this many bytes mean a client that does not
    // read: its connection is ended.
    static constexpr std::size_t maxQueuedBytes = 64 * 1024 * 1024;
    // Messages of one connection still running (see above); at this many the connection's
    // reading waits until one of them ends.
    static constexpr std::size_t maxRunningMessages = 64;

    ~XPCPeerConnection();
    XPCPeerConnection(const XPCPeerConnection&) = delete;
    XPCPeerConnection& operator=(const XPCPeerConnection&) = delete;

    // Queues a reply and returns at once; the listener's loop writes it whole. A reply to a
    // client that has gone away is dropped. A reply too large to send is not sent, and the
    // connection is ended, so that the waiting client fails instead of waiting for ever.
    void send(const XPCReply& reply);

    // Ends the connection: the client's waiting requests fail, queued replies are dropped.
    void cancel();

    // The process that opened the connection, as the kernel recorded it at connect time
    // (SO_PEERCRED), with its pidfd where the kernel offers one (SO_PEERPIDFD); nothing when
    // the kernel would not tell. Any thread may read it.
    const std::optional<XPCCredentials>& connectingProcess() const noexcept { return connectingProcess_; }

    // The event loop the connection lives on: work started there runs on the one thread that
    // reads and writes the connection, and a reply sent from it is written without a wake-up.
    boost::asio::io_context& eventLoop() const noexcept;

private:
    friend class XPCListener;
    struct Loop;
    struct Socket;

    XPCPeerConnection(int fd, uid_t user, Loop& loop);

    // The rest runs on the listener's loop.
    void start(MessageHandler handler);
    void waitReadable();
    void readAvailable();
    enum class ReadOutcome { drained, more, over, full };
    ReadOutcome readOnce();
    ReadOutcome takeFrames();
    // Counts one more running message until the last copy of the token goes.
    std::shared_ptr<const void> inFlightToken();
    void dispatch(XPCFrame::Frame frame, XPCCredentials sender);
    void messageDone();
    void writeQueued();
    void end();

    Loop& loop_;
    const int fd_;
    const uid_t user_;
    std::unique_ptr<Socket> socket_; // released at the end, so that nothing outlives the loop
    const std::optional<XPCCredentials> connectingProcess_;
    std::shared_ptr<const MessageHandler> handler_;
    XPCFrame::Assembler assembler_;
    std::size_t runningMessages_ = 0;
    bool readingPaused_ = false;
    bool writing_ = false;
    std::string current_; // the reply being written
    std::size_t written_ = 0;
    bool over_ = false;

    // Shared with the threads that send replies and cancel.
    std::mutex mutex_;
    std::list<std::string> outgoing_;
    std::size_t outgoingBytes_ = 0;
    bool stopRequested_ = false;
    bool ended_ = false;
};

struct XPCListenerConfiguration {
    // Connections one user (uid) may hold open at once.
    std::size_t maxConnectionsPerUser = 64;
};

// The listening side of an XPC service: a Unix-domain socket at the service's path (see
// XPCEndpoint), mode 0666, which any local program may reach. For each new client it asks
// `onPeer` for that connection's message handler (none refuses the client). Every
// connection lives on the listener's one event loop thread, with no thread of its own, and
// each message carries its sender's credentials as the kernel gave them for its bytes.
//
// Since anyone may connect, one user may hold only so many connections open at once; the
// listener closes the excess ones as soon as it accepts them, and logs it, at most once a
// minute per user.
//
// A socket file left behind by a listener that is gone (nothing answers on it) is replaced;
// a live one, or a file that is not a socket, makes `start` fail.
class XPCListener {
public:
    using PeerHandler = std::function<XPCPeerConnection::MessageHandler(const std::shared_ptr<XPCPeerConnection>&)>;

    using Configuration = XPCListenerConfiguration;

    XPCListener(std::string serviceName, PeerHandler onPeer, Configuration configuration = {},
                Logger logger = defaultLogger());
    // Stops, as `stop`.
    ~XPCListener();

    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    // Binds the socket and starts accepting. Throws XPCError::listenFailed.
    void start();

    // Stops accepting, ends every client connection, waits for the messages still running
    // (handlers, and the tasks holding their tokens) and removes the socket file (when it is
    // still the one this listener made). Never call it from a message handler, nor from a
    // thread that a task holding a token needs in order to end.
    void stop();

    // The socket's path, known once `start` has resolved it.
    const std::string& socketPath() const noexcept { return path_; }

    static Logger defaultLogger();

private:
    const std::string serviceName_;
    const PeerHandler onPeer_;
    const Configuration configuration_;
    const Logger logger_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<XPCPeerConnection::Loop> loop_;
};

} // namespace mirvalo
