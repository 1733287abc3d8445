#include "MirvaloPlatform/XPCListener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "MirvaloPlatform/XPCEndpoint.h"
#include "MirvaloPlatform/XPCFrame.h"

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

int makeWakeDescriptor()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

} // namespace

// ---- XPCPeerConnection ----------------------------------------------------------------------

XPCPeerConnection::XPCPeerConnection(int fd, bool pidfdPerMessage)
    : fd_(fd), wake_(makeWakeDescriptor()), pidfdPerMessage_(pidfdPerMessage)
{
    // Without a pidfd per message, the connection's own pidfd serves the messages that the
    // connecting process itself sends.
    if (!pidfdPerMessage_) connectingProcess_ = XPCFrame::connectingProcess(fd_);
}

XPCPeerConnection::~XPCPeerConnection()
{
    ::close(fd_);
    ::close(wake_);
}

void XPCPeerConnection::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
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
    {
        std::lock_guard lock(mutex_);
        if (ended_ || stopRequested_) return;
        if (outgoingBytes_ + frame.size() > maxQueuedBytes) {
            stopRequested_ = true;
        } else {
            outgoingBytes_ += frame.size();
            outgoing_.push_back(std::move(frame));
        }
    }
    wake();
}

void XPCPeerConnection::cancel()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake();
}

void XPCPeerConnection::run(const MessageHandler& handler)
{
    ::pthread_setname_np(::pthread_self(), "mirvalo-xpc-peer");
    XPCFrame::Assembler assembler;
    std::vector<char> buffer(65536);
    std::string writing;
    std::size_t offset = 0;

    // Reads what the socket holds and hands every whole message to the handler; false when
    // the connection is over (end of stream, failure, or a stream that breaks the rules).
    const auto readMessages = [&] {
        std::optional<XPCCredentials> sender;
        const long n = XPCFrame::receive(fd_, buffer.data(), buffer.size(), true, &sender);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0 || !sender) return false;
        if (sender->pidfd() < 0 && connectingProcess_ && connectingProcess_->pidfd() >= 0
            && sender->pid() == connectingProcess_->pid())
            sender.emplace(sender->pid(), sender->uid(), sender->gid(), connectingProcess_->sharedPidfd());
        if (!assembler.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)), std::move(sender)))
            return false;
        XPCFrame::Frame frame;
        XPCCredentials frameSender;
        for (;;) {
            switch (assembler.next(frame, frameSender)) {
            case XPCFrame::Assembler::Status::needMore: return true;
            case XPCFrame::Assembler::Status::broken: return false;
            case XPCFrame::Assembler::Status::frame: break;
            }
            if (frame.kind == XPCFrame::Kind::reply) return false; // clients send no replies
            try {
                handler(XPCMessage(frame.id, frame.kind == XPCFrame::Kind::request, std::move(frame.dictionary),
                                   std::move(frameSender), shared_from_this()));
            } catch (...) {
                // A handler that fails ends its connection: the client sees the failure.
                return false;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopRequested_) return false;
            }
        }
    };

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) break;
            if (writing.empty() && !outgoing_.empty()) {
                writing = std::move(outgoing_.front());
                outgoing_.pop_front();
                offset = 0;
            }
        }
        pollfd events[2] = {{fd_, static_cast<short>(POLLIN | (writing.empty() ? 0 : POLLOUT)), 0}, {wake_, POLLIN, 0}};
        if (::poll(events, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (events[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
        }
        if (!writing.empty() && (events[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const long n = XPCFrame::writeSome(fd_, std::string_view(writing).substr(offset));
            if (n < 0) break; // the client is gone
            offset += static_cast<std::size_t>(n);
            if (offset == writing.size()) {
                std::lock_guard lock(mutex_);
                outgoingBytes_ -= writing.size();
                writing.clear();
            }
        }
        if ((events[0].revents & (POLLIN | POLLERR | POLLHUP)) && !readMessages()) break;
    }

    std::lock_guard lock(mutex_);
    ended_ = true;
    outgoing_.clear();
    outgoingBytes_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
}

// ---- XPCListener ----------------------------------------------------------------------------

XPCListener::XPCListener(std::string serviceName, PeerHandler onPeer)
    : serviceName_(std::move(serviceName)), onPeer_(std::move(onPeer))
{
}

XPCListener::~XPCListener()
{
    stop();
}

void XPCListener::start()
{
    if (acceptor_.joinable()) return;
    try {
        path_ = XPCEndpoint::socketPath(serviceName_);
    } catch (const XPCError& error) {
        throw XPCError::listenFailed(serviceName_, error.detail());
    }
    if (serviceName_.find('/') == std::string::npos) XPCEndpoint::prepareFolder(XPCEndpoint::folder);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw XPCError::listenFailed(path_, "socket falló: " + describeErrno(errno));
    try {
        // Set before any client connects, so that every byte of every client carries them.
        const XPCFrame::CredentialOptions options = XPCFrame::enableCredentials(fd);
        if (!options.credentials) throw XPCError::listenFailed(path_, "SO_PASSCRED falló: " + describeErrno(errno));
        pidfdPerMessage_ = options.pidfds;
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
    fd_ = fd;
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptClients(); });
}

void XPCListener::stop()
{
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    // close() alone would not wake a blocked accept().
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    struct stat status;
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_)
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;

    std::list<Peer> peers;
    {
        std::lock_guard lock(mutex_);
        peers.swap(peers_);
    }
    for (Peer& peer : peers) peer.connection->cancel();
    for (Peer& peer : peers) peer.thread.join();
}

void XPCListener::acceptClients()
{
    ::pthread_setname_np(::pthread_self(), "mirvalo-xpc-acc");
    while (!stopping_) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) break;
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            break;
        }
        reapFinishedPeers();
        std::shared_ptr<XPCPeerConnection> connection;
        XPCPeerConnection::MessageHandler handler;
        try {
            connection.reset(new XPCPeerConnection(client, pidfdPerMessage_));
        } catch (...) {
            ::close(client);
            continue;
        }
        try {
            handler = onPeer_(connection);
        } catch (...) {
        }
        if (!handler) continue; // refused: the connection closes with its last holder
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        Peer& peer = peers_.emplace_back(Peer{connection, {}, finished});
        try {
            peer.thread = std::thread([connection, handler = std::move(handler), finished] {
                connection->run(handler);
                *finished = true;
            });
        } catch (...) {
            peers_.pop_back();
        }
    }
}

void XPCListener::reapFinishedPeers()
{
    std::list<Peer> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = peers_.begin(); it != peers_.end();) {
            auto next = std::next(it);
            if (*it->finished) finished.splice(finished.end(), peers_, it);
            it = next;
        }
    }
    for (Peer& peer : finished) peer.thread.join();
}

} // namespace mirvalo
