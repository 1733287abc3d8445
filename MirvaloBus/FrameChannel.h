#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MirvaloBus/SocketDescriptor.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// One framed bus connection over a connected Unix-domain stream socket: the inbound frame
// stage feeds an asynchronous stream of frame payloads, the outbound stage frames each
// payload handed to write(). Every socket operation runs on the channel's own strand of the
// event loop; write() and close() may be called from any thread.
class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
public:
    // Inbound back-pressure: reading from the socket pauses once this many decoded frames
    // wait unread, and goes on once fewer than `inboundLowMark` wait.
    static constexpr std::size_t inboundHighMark = 10;
    static constexpr std::size_t inboundLowMark = 2;

    // Adopts an accepted, connected descriptor; it is closed when adoption fails. Throws
    // SocketError.
    static std::shared_ptr<FrameChannel> adopt(SocketDescriptor fd, const Executor& executor,
        std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength);

    // Connects to the socket at `path` (close-on-exec). A path of 104 bytes or more fails
    // before anything is opened. Throws SocketError.
    static std::shared_ptr<FrameChannel> connect(const std::string& path, const Executor& executor,
        std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength);

    ~FrameChannel();
    FrameChannel(const FrameChannel&) = delete;
    FrameChannel& operator=(const FrameChannel&) = delete;

    // Where the channel's socket work runs; its owner runs its reading task here too, so
    // that frames pass from the socket to the reader without a thread hop.
    const Strand& strand() const noexcept;

    // Starts reading and returns the stream of inbound frame payloads, in arrival order.
    // It finishes at the end of input (after the whole frames still buffered; an incomplete
    // tail is dropped) and fails with FramingError for a frame above the maximum, or with
    // SocketError for a read error. Call it once.
    AsyncStream<std::string> inbound();

    // Hands one payload to the outbound stage. Returns once the connection has taken it:
    // at once while little waits to be written, else once the backlog has drained. Fails
    // with SocketError (closed, or the failed send) once the connection is closed.
    Awaitable<void> write(std::string payload);

    // The same without waiting, from any thread: false, and nothing taken, while the
    // backlog is over its mark; true once the payload was taken (moved from). Throws as
    // write() fails.
    bool tryWrite(std::string& payload);

    // Closes the connection from this side: the peer sees the end at once, writes fail from
    // now on and the inbound stream finishes. Idempotent; any thread.
    void close();
    bool isClosed() const;

    // For tests: true while reading is paused because the reader fell behind.
    bool isReadingPaused() const;

private:
    struct Impl;
    explicit FrameChannel(std::unique_ptr<Impl> impl);
    static Awaitable<void> readLoop(std::shared_ptr<FrameChannel> self, AsyncStream<std::string>::Producer producer);
    bool takeLocked(std::string& payload);
    static Awaitable<void> writeFrame(std::shared_ptr<FrameChannel> self, std::string payload);
    static Awaitable<void> flushLoop(std::shared_ptr<FrameChannel> self);

    std::unique_ptr<Impl> impl_;
};

} // namespace mirvalo
