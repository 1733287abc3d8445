#include "MirvaloBus/FrameChannel.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include "MirvaloBus/FrameByteDecoder.h"
#include "MirvaloBus/FrameByteEncoder.h"
#include "MirvaloBus/SocketError.h"
#include "MirvaloRuntime/OneShot.h"

namespace mirvalo {

namespace asio = boost::asio;

namespace {

constexpr std::size_t readChunk = 16 * 1024;
// A writer waits while more than this is queued for the socket, until it drains below
// the low mark.
constexpr std::size_t outboundHighMark = 1024 * 1024;
constexpr std::size_t outboundLowMark = 256 * 1024;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

ssize_t sendNow(int fd, iovec* parts, std::size_t count)
{
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t written;
    do {
        written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (written < 0 && errno == EINTR);
    return written;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

struct FrameChannel::Impl {
    Impl(const Executor& executor, std::uint64_t maxFrameLength)
        : strand(makeStrand(executor)), socket(strand), decoder{maxFrameLength}
    {
    }

    Strand strand;
    asio::local::stream_protocol::socket socket; // used on `strand` only
    int fd = -1;
    FrameByteDecoder decoder;

    mutable std::mutex mutex; // guards everything below
    bool closed = false;
    bool readStarted = false;
    bool flushing = false; // a flush loop owns `pending`
    std::string pending;   // framed bytes the socket has not taken yet, from `pendingOffset`
    std::size_t pendingOffset = 0;
    std::vector<OneShot<void>> roomWaiters;
    std::atomic<bool> readingPaused{false};

    std::size_t pendingBytes() const { return pending.size() - pendingOffset; }

    // Marks the channel closed and shuts the socket down; the lock is held. Returns the
    // writers that must now fail.
    std::vector<OneShot<void>> markClosed()
    {
        if (closed) {
            return {};
        }
        closed = true;
        flushing = false;
        pending.clear();
        pendingOffset = 0;
        // The peer sees the end now, and a read waiting on the strand ends with it.
        ::shutdown(fd, SHUT_RDWR);
        return std::exchange(roomWaiters, {});
    }
};

FrameChannel::FrameChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrameChannel::~FrameChannel() = default; // the socket closes with it

std::shared_ptr<FrameChannel> FrameChannel::adopt(SocketDescriptor fd, const Executor& executor,
    std::uint64_t maxFrameLength)
{
    auto impl = std::make_unique<Impl>(executor, maxFrameLength);
    boost::system::error_code error;
    impl->socket.assign(asio::local::stream_protocol(), fd.get(), error);
    if (error) {
        throw SocketError::syscallFailed("epoll_ctl", error.value());
    }
    impl->fd = fd.release();
    return std::shared_ptr<FrameChannel>(new FrameChannel(std::move(impl)));
}

std::shared_ptr<FrameChannel> FrameChannel::connect(const std::string& path, const Executor& executor,
    std::uint64_t maxFrameLength)
{
    if (path.size() > maxSocketPathBytes) {
        throw SocketError::pathTooLong(path);
    }
    SocketDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw SocketError::syscallFailed("socket", errno);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // A Unix-domain connect completes or fails at once; it never stays in progress.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw SocketError::syscallFailed("connect", errno);
    }
    return adopt(std::move(fd), executor, maxFrameLength);
}

const Strand& FrameChannel::strand() const noexcept
{
    return impl_->strand;
}

bool FrameChannel::isClosed() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool FrameChannel::isReadingPaused() const
{
    return impl_->readingPaused.load();
}

void FrameChannel::close()
{
    std::vector<OneShot<void>> writers;
    {
        std::lock_guard lock(impl_->mutex);
        writers = impl_->markClosed();
    }
    for (auto& writer : writers) {
        writer.setError(std::make_exception_ptr(SocketError::closed()));
    }
    asio::post(impl_->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->impl_->socket.close(ignored);
    });
}

// Feeds the stream of inbound(): pauses reading while the stream's reader is behind.
class FrameChannel::StreamReceiver : public Receiver {
public:
    explicit StreamReceiver(AsyncStream<std::string>::Producer producer) : producer_(std::move(producer)) {}

    std::optional<Awaitable<bool>> receiveFrame(std::string payload) override
    {
        if (!producer_.push(std::move(payload))) {
            return stop();
        }
        if (producer_.isPaused()) {
            return producer_.waitForRoom();
        }
        return std::nullopt;
    }

    void inboundEnded(std::exception_ptr failure) override
    {
        if (failure) {
            producer_.fail(std::move(failure));
        } else {
            producer_.finish();
        }
    }

private:
    static Awaitable<bool> stop() { co_return false; } // the reader stopped

    AsyncStream<std::string>::Producer producer_;
};

AsyncStream<std::string> FrameChannel::inbound()
{
    auto [stream, producer] = AsyncStream<std::string>::make(StreamMarks{inboundLowMark, inboundHighMark});
    startReading(std::make_shared<StreamReceiver>(std::move(producer)));
    return std::move(stream);
}

void FrameChannel::startReading(std::shared_ptr<Receiver> receiver)
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->readStarted) {
            throw std::logic_error("FrameChannel: la lectura ya empezó");
        }
        impl_->readStarted = true;
    }
    asio::co_spawn(impl_->strand, readLoop(shared_from_this(), std::move(receiver)), asio::detached);
}

Awaitable<void> FrameChannel::readLoop(std::shared_ptr<FrameChannel> self, std::shared_ptr<Receiver> receiver)
{
    std::exception_ptr failure;
    try {
        co_await readFrames(*self, *receiver);
    } catch (...) {
        failure = std::current_exception();
    }
    receiver->inboundEnded(std::move(failure));
}

// Waits for what the receiver asked to wait for; false to stop reading.
Awaitable<bool> FrameChannel::pause(Impl& impl, Awaitable<bool> wait)
{
    impl.readingPaused = true;
    const bool goOn = co_await std::move(wait);
    impl.readingPaused = false;
    co_return goOn;
}

// Returns at the end of input, or once the receiver stops reading; throws what ends reading
// otherwise.
Awaitable<void> FrameChannel::readFrames(FrameChannel& self, Receiver& receiver)
{
    Impl& impl = *self.impl_;
    InboundBuffer buffer;
    // Whether the socket may hold bytes not read yet. A short read leaves it empty; from then
    // on the next bytes are announced by the loop, which cannot look at this socket while
    // this task runs without waiting. After any other wait the socket is read first.
    bool mayHoldBytes = true;
    for (;;) {
        while (std::optional<std::string> frame = impl.decoder.decode(buffer)) {
            if (auto wait = receiver.receiveFrame(std::move(*frame))) {
                if (!co_await pause(impl, std::move(*wait))) {
                    co_return;
                }
                mayHoldBytes = true;
            }
        }
        if (!mayHoldBytes) {
            auto [error] = co_await impl.socket.async_wait(asio::socket_base::wait_read, awaitTuple);
            if (error && !(error == asio::error::operation_aborted && self.isClosed())) {
                throw SocketError::syscallFailed("read", error.value());
            }
        }
        // The socket is closed on this strand, by a close() while this task waited.
        ssize_t count = 0;
        if (impl.socket.is_open()) {
            auto room = buffer.prepare(readChunk);
            do {
                count = ::recv(impl.socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
            } while (count < 0 && errno == EINTR);
            if (count > 0) {
                buffer.commit(static_cast<std::size_t>(count));
                mayHoldBytes = static_cast<std::size_t>(count) == room.size();
                continue;
            }
            if (count < 0 && wouldBlock(errno)) {
                mayHoldBytes = false;
                continue;
            }
            if (count < 0) {
                throw SocketError::syscallFailed("read", errno);
            }
        }
        // The end of input, or of this side of the connection.
        for (auto& frame : impl.decoder.decodeLast(buffer, true)) {
            auto wait = receiver.receiveFrame(std::move(frame));
            if (wait && !co_await pause(impl, std::move(*wait))) {
                co_return;
            }
        }
        co_return;
    }
}

// Writes the payload, or what the socket does not take at once, into the backlog. The lock
// is held; true when a flush loop must be started for the backlog.
bool FrameChannel::takeLocked(std::string& payload)
{
    Impl& impl = *impl_;
    if (impl.closed) {
        throw SocketError::closed();
    }
    const auto head = FrameByteEncoder::header(payload.size());
    if (impl.flushing) {
        FrameByteEncoder{}.encode(payload, impl.pending);
        return false;
    }
    // Nothing queued: write straight from the caller's thread, without a hop.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {payload.data(), payload.size()}};
    const std::size_t total = head.size() + payload.size();
    const ssize_t written = sendNow(impl.fd, parts, 2);
    if (written == static_cast<ssize_t>(total)) {
        return false;
    }
    if (written < 0 && !wouldBlock(errno)) {
        const int error = errno;
        impl.markClosed(); // nobody waits for room while nothing is queued
        throw SocketError::syscallFailed("send", error);
    }
    const std::size_t sent = written < 0 ? 0 : static_cast<std::size_t>(written);
    if (sent < head.size()) {
        impl.pending.append(head.data() + sent, head.size() - sent);
        impl.pending.append(payload);
    } else {
        impl.pending.append(payload, sent - head.size());
    }
    impl.flushing = true;
    return true;
}

bool FrameChannel::tryWrite(std::string& payload)
{
    bool startFlush = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closed && impl_->pendingBytes() > outboundHighMark) {
            return false;
        }
        startFlush = takeLocked(payload);
    }
    if (startFlush) {
        asio::co_spawn(impl_->strand, flushLoop(shared_from_this()), asio::detached);
    }
    return true;
}

std::optional<Awaitable<bool>> FrameChannel::roomToWrite()
{
    OneShot<void> room;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed || impl_->pendingBytes() <= outboundHighMark) {
            return std::nullopt;
        }
        impl_->roomWaiters.push_back(room);
    }
    return [](OneShot<void> room) -> Awaitable<bool> {
        try {
            co_await room.wait();
        } catch (const SocketError&) {
            co_return false;
        }
        co_return true;
    }(std::move(room));
}

Awaitable<void> FrameChannel::write(std::string payload)
{
    // The channel is held from here on, even when the write starts later.
    return writeFrame(shared_from_this(), std::move(payload));
}

Awaitable<void> FrameChannel::writeFrame(std::shared_ptr<FrameChannel> self, std::string payload)
{
    Impl& impl = *self->impl_;
    std::optional<OneShot<void>> room; // only when the writer must wait
    bool startFlush = false;
    {
        std::lock_guard lock(impl.mutex);
        startFlush = self->takeLocked(payload);
        if (impl.pendingBytes() > outboundHighMark) {
            room.emplace();
            impl.roomWaiters.push_back(*room);
        }
    }
    if (startFlush) {
        asio::co_spawn(impl.strand, flushLoop(self), asio::detached);
    }
    if (room) {
        co_await room->wait();
    }
}

Awaitable<void> FrameChannel::flushLoop(std::shared_ptr<FrameChannel> self)
{
    Impl& impl = *self->impl_;
    for (;;) {
        auto [waitError] = co_await impl.socket.async_wait(asio::socket_base::wait_write, awaitTuple);
        std::vector<OneShot<void>> released;
        std::exception_ptr failure;
        bool done = false;
        {
            std::lock_guard lock(impl.mutex);
            if (impl.closed) {
                co_return; // close() failed the waiting writers
            }
            int error = waitError ? waitError.value() : 0;
            if (!error) {
                const ssize_t written = ::send(impl.fd, impl.pending.data() + impl.pendingOffset, impl.pendingBytes(),
                    MSG_NOSIGNAL | MSG_DONTWAIT);
                if (written >= 0) {
                    impl.pendingOffset += static_cast<std::size_t>(written);
                } else if (errno != EINTR && !wouldBlock(errno)) {
                    error = errno;
                }
            }
            if (error) {
                failure = std::make_exception_ptr(SocketError::syscallFailed("send", error));
                released = impl.markClosed();
                done = true;
            } else if (impl.pendingBytes() == 0) {
                impl.pending.clear();
                impl.pendingOffset = 0;
                impl.flushing = false;
                released = std::exchange(impl.roomWaiters, {});
                done = true;
            } else {
                if (impl.pendingBytes() < outboundLowMark) {
                    released = std::exchange(impl.roomWaiters, {});
                }
                if (impl.pendingOffset > outboundLowMark && impl.pendingOffset * 2 > impl.pending.size()) {
                    impl.pending.erase(0, impl.pendingOffset);
                    impl.pendingOffset = 0;
                }
            }
        }
        for (auto& writer : released) {
            if (failure) {
                writer.setError(failure);
            } else {
                writer.setValue();
            }
        }
        if (done) {
            co_return;
        }
    }
}

} // namespace mirvalo
