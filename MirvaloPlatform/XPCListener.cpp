#include "MirvaloPlatform/XPCListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/XPCEndpoint.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {
namespace {

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Clears the way for binding `path`: a socket file nobody answers on is removed; a live
// socket or any other file stays, and listening fails.
void removeStaleSocket(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw XPCError::listenFailed(path, "lstat falló: " + describeErrno(errno));
    }
    if (!S_ISSOCK(status.st_mode)) throw XPCError::listenFailed(path, "existe y no es un socket");
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) throw XPCError::listenFailed(path, "socket falló: " + describeErrno(errno));
    const sockaddr_un address = addressOf(path);
    int rc;
    do {
        rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    ::close(probe);
    // EAGAIN: a live listener with a full queue.
    if (rc == 0 || error == EAGAIN) throw XPCError::listenFailed(path, "otro proceso ya escucha en este socket");
    if (error != ECONNREFUSED) throw XPCError::listenFailed(path, "connect falló: " + describeErrno(error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw XPCError::listenFailed(path, "unlink falló: " + describeErrno(errno));
}

} // namespace

// ---- The loop -------------------------------------------------------------------------------

struct XPCPeerConnection::Socket {
    boost::asio::posix::stream_descriptor descriptor;
};

// The listener's event loop and what its connections share. Everything here is touched only
// on the loop's one thread, except the count of running messages.
struct XPCPeerConnection::Loop {
    Loop(XPCListener::PeerHandler onPeer, XPCListener::Configuration configuration, Logger logger)
        : onPeer(std::move(onPeer)), configuration(configuration), logger(std::move(logger))
    {
    }

    void waitAcceptable();
    void acceptPending();
    void admit(int fd);
    void refuse(int fd, uid_t user);
    void forget(XPCPeerConnection& connection);
    void closeAll();
    // Counts one running message until the last copy is released.
    std::shared_ptr<void> running();
    static Awaitable<void> runMessage(std::shared_ptr<XPCPeerConnection> connection,
                                      std::shared_ptr<const MessageHandler> handler, XPCMessage message,
                                      std::shared_ptr<void> running);

    EventLoop events{1};
    const XPCListener::PeerHandler onPeer;
    const XPCListener::Configuration configuration;
    const Logger logger;
    std::unique_ptr<boost::asio::posix::stream_descriptor> acceptor;
    std::unique_ptr<boost::asio::steady_timer> retry;
    // The one buffer every connection reads into, one read at a time: an idle connection
    // holds no buffer of its own.
    std::vector<char> buffer = std::vector<char>(65536);
    std::map<XPCPeerConnection*, std::shared_ptr<XPCPeerConnection>> peers;
    std::map<uid_t, std::size_t> openByUser;
    struct Refusals {
        std::optional<std::chrono::steady_clock::time_point> logged;
        std::size_t unlogged = 0; // since the last line
    };
    std::map<uid_t, Refusals> refusals;

    // Messages still running, on every connection. A message counts until the pool thread
    // that ran its handler has let go of everything it held of the call, and until the last
    // copy of its token has handed its end back to its connection: each hand-over to this loop
    // leaves the handing thread holding the loop's executor for a moment, so the loop must
    // outlive it.
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t runningMessages = 0;
};

void XPCPeerConnection::Loop::waitAcceptable()
{
    acceptor->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& error) {
        if (!error) acceptPending();
    });
}

void XPCPeerConnection::Loop::acceptPending()
{
    // Takes every client waiting, then waits for more.
    for (;;) {
        const int client = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            admit(client);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // The clients stay queued in the kernel; try them again in a moment.
            retry->expires_after(std::chrono::milliseconds(100));
            retry->async_wait([this](const boost::system::error_code& failure) {
                if (!failure) acceptPending();
            });
            return;
        }
        logger.error("el listener XPC deja de aceptar conexiones: " + describeErrno(error));
        return;
    }
    waitAcceptable();
}

void XPCPeerConnection::Loop::admit(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        ::close(fd);
        return;
    }
    if (const auto open = openByUser.find(peer.uid);
        open != openByUser.end() && open->second >= configuration.maxConnectionsPerUser) {
        refuse(fd, peer.uid);
        return;
    }
    std::shared_ptr<XPCPeerConnection> connection;
    try {
        connection.reset(new XPCPeerConnection(fd, peer.uid, *this));
    } catch (...) {
        ::close(fd);
        return;
    }
    MessageHandler handler;
    try {
        handler = onPeer(connection);
    } catch (...) {
    }
    if (!handler) {
        // Refused: the descriptor closes with the connection's last holder, and nothing is
        // sent on it meanwhile.
        std::lock_guard lock(connection->mutex_);
        connection->ended_ = true;
        return;
    }
    ++openByUser[peer.uid];
    peers.emplace(connection.get(), connection);
    connection->start(std::move(handler));
}

void XPCPeerConnection::Loop::refuse(int fd, uid_t user)
{
    const FileDescriptor refusedClient(fd); // closed once the refusal is logged
    Refusals& refused = refusals[user];
    ++refused.unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (refused.logged && now - *refused.logged < std::chrono::minutes(1)) return;
    logger.warning("conexión XPC rechazada: el usuario ya tiene abiertas todas las conexiones que se le permiten",
                   {{"uid", std::to_string(user)},
                    {"maximo", std::to_string(configuration.maxConnectionsPerUser)},
                    {"rechazadas", std::to_string(refused.unlogged)}});
    refused = {now, 0};
}

void XPCPeerConnection::Loop::forget(XPCPeerConnection& connection)
{
    if (const auto open = openByUser.find(connection.user_); open != openByUser.end() && --open->second == 0)
        openByUser.erase(open);
    peers.erase(&connection);
}

void XPCPeerConnection::Loop::closeAll()
{
    acceptor.reset();
    retry.reset();
    const auto open = std::exchange(peers, {});
    for (const auto& [address, connection] : open) connection->end();
}

std::shared_ptr<void> XPCPeerConnection::Loop::running()
{
    {
        std::lock_guard lock(mutex);
        ++runningMessages;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex);
        if (--runningMessages == 0) idle.notify_all();
    });
}

Awaitable<void> XPCPeerConnection::Loop::runMessage(std::shared_ptr<XPCPeerConnection> connection,
                                                   std::shared_ptr<const MessageHandler> handler, XPCMessage message,
                                                   std::shared_ptr<void> running)
{
    bool failed = false;
    try {
        // The pool's copy of the call is the last holder of `running`.
        auto call = [&handler, &message, running = std::move(running)] { (*handler)(std::move(message)); };
        co_await runBlocking(std::move(call));
    } catch (...) {
        failed = true;
    }
    handler.reset();
    // A handler that fails ends its connection: the client sees the failure.
    if (failed) connection->cancel();
}

// ---- XPCPeerConnection ----------------------------------------------------------------------

XPCPeerConnection::XPCPeerConnection(int fd, uid_t user, Loop& loop)
    : loop_(loop), fd_(fd), user_(user), connectingProcess_(XPCFrame::connectingProcess(fd))
{
}

XPCPeerConnection::~XPCPeerConnection()
{
    // Once started, the socket owns the descriptor and has closed it at the end.
    if (!socket_ && !over_) ::close(fd_);
}

boost::asio::io_context& XPCPeerConnection::eventLoop() const noexcept
{
    return loop_.events.context();
}

void XPCPeerConnection::start(MessageHandler handler)
{
    handler_ = std::make_shared<const MessageHandler>(std::move(handler));
    socket_ = std::make_unique<Socket>(Socket{boost::asio::posix::stream_descriptor(loop_.events.context(), fd_)});
    waitReadable();
}

void XPCPeerConnection::waitReadable()
{
    socket_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   [self = shared_from_this()](const boost::system::error_code& error) {
                                       if (!error && !self->over_) self->readAvailable();
                                   });
}

void XPCPeerConnection::readAvailable()
{
    // A few reads at a time, so that a client that keeps writing lets the others in.
    for (int round = 0; round < 16; ++round) {
        // The frames already received go first.
        ReadOutcome outcome = takeFrames();
        if (outcome == ReadOutcome::more) outcome = readOnce();
        switch (outcome) {
        case ReadOutcome::full: readingPaused_ = true; return; // until one of them ends
        case ReadOutcome::over: end(); return;
        case ReadOutcome::drained: waitReadable(); return;
        case ReadOutcome::more: break;
        }
    }
    boost::asio::post(loop_.events.context(), [self = shared_from_this()] {
        if (!self->over_) self->readAvailable();
    });
}

XPCPeerConnection::ReadOutcome XPCPeerConnection::readOnce()
{
    std::optional<XPCCredentials> sender;
    const long n = XPCFrame::receive(fd_, loop_.buffer.data(), loop_.buffer.size(), true, &sender);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::drained : ReadOutcome::over;
    if (n == 0 || !sender) return ReadOutcome::over;
    // Without a pidfd of its own, a message that the connecting process itself sent is served
    // by the connection's pidfd.
    if (sender->pidfd() < 0 && connectingProcess_ && connectingProcess_->pidfd() >= 0
        && sender->pid() == connectingProcess_->pid())
        sender.emplace(sender->pid(), sender->uid(), sender->gid(), connectingProcess_->sharedPidfd());
    if (!assembler_.append(std::string_view(loop_.buffer.data(), static_cast<std::size_t>(n)), std::move(sender)))
        return ReadOutcome::over;
    return takeFrames();
}

XPCPeerConnection::ReadOutcome XPCPeerConnection::takeFrames()
{
    // One read may hold many frames: those beyond the bound wait in the assembler.
    XPCFrame::Frame frame;
    XPCCredentials frameSender;
    while (runningMessages_ < maxRunningMessages) {
        switch (assembler_.next(frame, frameSender)) {
        case XPCFrame::Assembler::Status::needMore: return ReadOutcome::more;
        case XPCFrame::Assembler::Status::broken: return ReadOutcome::over;
        case XPCFrame::Assembler::Status::frame: break;
        }
        if (frame.kind == XPCFrame::Kind::reply) return ReadOutcome::over; // clients send no replies
        dispatch(std::move(frame), std::move(frameSender));
    }
    return ReadOutcome::full;
}

std::shared_ptr<const void> XPCPeerConnection::inFlightToken()
{
    ++runningMessages_;
    // The loop-wide count is let go only once the end has been handed to the loop.
    return std::shared_ptr<const void>(nullptr,
        [connection = shared_from_this(), running = loop_.running()](const void*) mutable {
            boost::asio::io_context& context = connection->loop_.events.context();
            boost::asio::post(context, [connection = std::move(connection)] { connection->messageDone(); });
            running.reset();
        });
}

void XPCPeerConnection::dispatch(XPCFrame::Frame frame, XPCCredentials sender)
{
    XPCMessage message(frame.id, frame.kind == XPCFrame::Kind::request, std::move(frame.dictionary),
                       std::move(sender), shared_from_this(), inFlightToken());
    spawn(loop_.events.executor(), Loop::runMessage(shared_from_this(), handler_, std::move(message), loop_.running()));
}

void XPCPeerConnection::messageDone()
{
    --runningMessages_;
    if (readingPaused_ && !over_ && runningMessages_ < maxRunningMessages) {
        readingPaused_ = false;
        readAvailable();
    }
}

void XPCPeerConnection::send(const XPCReply& reply)
{
    std::string frame;
    try {
        frame = XPCFrame::encode(XPCFrame::Kind::reply, reply.replyTo, reply.dictionary);
    } catch (const XPCError&) {
        cancel();
        return;
    }
    // Posted under the lock: a connection that has not ended has a running loop.
    std::lock_guard lock(mutex_);
    if (ended_ || stopRequested_) return;
    if (outgoingBytes_ + frame.size() > maxQueuedBytes) {
        stopRequested_ = true;
        boost::asio::post(loop_.events.context(), [self = shared_from_this()] { self->end(); });
        return;
    }
    outgoingBytes_ += frame.size();
    outgoing_.push_back(std::move(frame));
    boost::asio::post(loop_.events.context(), [self = shared_from_this()] { self->writeQueued(); });
}

void XPCPeerConnection::cancel()
{
    std::lock_guard lock(mutex_);
    if (ended_ || stopRequested_) return;
    stopRequested_ = true;
    boost::asio::post(loop_.events.context(), [self = shared_from_this()] { self->end(); });
}

void XPCPeerConnection::writeQueued()
{
    if (over_ || writing_) return;
    for (;;) {
        if (written_ == current_.size()) {
            std::lock_guard lock(mutex_);
            outgoingBytes_ -= current_.size();
            current_.clear();
            written_ = 0;
            if (stopRequested_ || outgoing_.empty()) return;
            current_ = std::move(outgoing_.front());
            outgoing_.pop_front();
        }
        const long n = XPCFrame::writeSome(fd_, std::string_view(current_).substr(written_));
        if (n < 0) { // the client is gone
            end();
            return;
        }
        written_ += static_cast<std::size_t>(n);
        if (written_ < current_.size()) {
            writing_ = true;
            socket_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                           [self = shared_from_this()](const boost::system::error_code& error) {
                                               self->writing_ = false;
                                               if (!error && !self->over_) self->writeQueued();
                                           });
            return;
        }
    }
}

void XPCPeerConnection::end()
{
    if (over_) return;
    const auto keep = shared_from_this();
    over_ = true;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        outgoing_.clear();
        outgoingBytes_ = 0;
    }
    current_ = {};
    written_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
    socket_.reset(); // closes the descriptor
    handler_.reset();
    loop_.forget(*this);
}

// ---- XPCListener ----------------------------------------------------------------------------

XPCListener::XPCListener(std::string serviceName, PeerHandler onPeer, Configuration configuration, Logger logger)
    : serviceName_(std::move(serviceName)), onPeer_(std::move(onPeer)), configuration_(configuration),
      logger_(std::move(logger))
{
}

XPCListener::~XPCListener()
{
    stop();
}

Logger XPCListener::defaultLogger()
{
    return Logger("net.kelvandor.mirvalo.xpc", "MirvaloPlatform");
}

void XPCListener::start()
{
    if (loop_) return;
    try {
        path_ = XPCEndpoint::socketPath(serviceName_);
    } catch (const XPCError& error) {
        throw XPCError::listenFailed(serviceName_, error.detail());
    }
    if (serviceName_.find('/') == std::string::npos) XPCEndpoint::prepareFolder(XPCEndpoint::folder);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw XPCError::listenFailed(path_, "socket falló: " + describeErrno(errno));
    try {
        // Set before any client connects, so that every byte of every client carries them.
        if (!XPCFrame::enableCredentials(fd).credentials)
            throw XPCError::listenFailed(path_, "SO_PASSCRED falló: " + describeErrno(errno));
        removeStaleSocket(path_);
        const sockaddr_un address = addressOf(path_);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw XPCError::listenFailed(path_, "bind falló: " + describeErrno(errno));
        struct stat status;
        // Any local program may connect; the service judges each message's sender itself.
        if (::chmod(path_.c_str(), 0666) != 0 || ::lstat(path_.c_str(), &status) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            throw XPCError::listenFailed(path_, "chmod falló: " + describeErrno(error));
        }
        device_ = status.st_dev;
        inode_ = status.st_ino;
        if (::listen(fd, SOMAXCONN) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            throw XPCError::listenFailed(path_, "listen falló: " + describeErrno(error));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    loop_ = std::make_unique<XPCPeerConnection::Loop>(onPeer_, configuration_, logger_);
    XPCPeerConnection::Loop& loop = *loop_;
    loop.acceptor = std::make_unique<boost::asio::posix::stream_descriptor>(loop.events.context(), fd);
    loop.retry = std::make_unique<boost::asio::steady_timer>(loop.events.context());
    loop.waitAcceptable();
    loop.events.start();
}

void XPCListener::stop()
{
    if (!loop_) return;
    XPCPeerConnection::Loop& loop = *loop_;
    std::promise<void> closed;
    boost::asio::post(loop.events.context(), [&] {
        loop.closeAll();
        closed.set_value();
    });
    closed.get_future().wait();
    {
        std::unique_lock lock(loop.mutex);
        loop.idle.wait(lock, [&] { return loop.runningMessages == 0; });
    }
    loop.events.stop();
    struct stat status;
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_)
        ::unlink(path_.c_str());
    loop_.reset();
}

} // namespace mirvalo
