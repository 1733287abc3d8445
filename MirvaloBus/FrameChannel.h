#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloBus/SocketDescriptor.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// One framed bus connection over a connected Unix-domain stream socket: the inbound frame
// stage hands each frame payload to a receiver (or feeds an asynchronous stream of them), the
// outbound stage frames each payload handed to write(). The channel lives on one event loop,
// the one of the executor it is made with; its reading runs on its own strand there, and
// write() and close() may be called from any thread.
//
// Reading waits for the socket to become readable, then reads until a read comes back short
// (the kernel had nothing more), and hands every whole frame on at once: one read per message,
// no read that only finds the socket empty, and no hop between the read and the receiver.
// This relies on the loop being run by one thread (EventLoop's loops are).
class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
public:
    // What takes the inbound frames as they are read, on the channel's strand.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // One frame payload, in arrival order. Nothing when the frame is taken; otherwise an
        // operation the channel awaits before it goes on: true to go on reading, false to stop.
        virtual std::optional<Awaitable<bool>> receiveFrame(std::string payload) = 0;
        // Reading has ended, once: at the end of input (nullptr; after the whole frames still
        // buffered, an incomplete tail dropped; also when the receiver stopped it), or with
        // FramingError for a frame above the maximum, or SocketError for a failed read.
        virtual void inboundEnded(std::exception_ptr failure) = 0;
    };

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

    // Where the channel's socket work runs, and where its receiver is called.
    const Strand& strand() const noexcept;

    // Starts reading into `receiver`, which the channel holds until reading has ended. Call
    // this or inbound(), once.
    void startReading(std::shared_ptr<Receiver> receiver);

    // Starts reading and returns the stream of inbound frame payloads, in arrival order, with
    // the marks below. It finishes at the end of input (after the whole frames still buffered;
    // an incomplete tail is dropped) and fails with FramingError for a frame above the
    // maximum, or with SocketError for a read error.
    AsyncStream<std::string> inbound();

    // Hands one payload to the outbound stage. Returns once the connection has taken it:
    // at once while little waits to be written, else once the backlog has drained. Fails
    // with SocketError (closed, or the failed send) once the connection is closed.
    Awaitable<void> write(std::string payload);

    // The same without waiting, from any thread: false, and nothing taken, while the
    // backlog is over its mark; true once the payload was taken (moved from). Throws as
    // write() fails.
    bool tryWrite(std::string& payload);

    // Nothing while the backlog is under its mark; else a wait that ends once it has drained
    // (true) or the connection has closed (false).
    std::optional<Awaitable<bool>> roomToWrite();

    // Closes the connection from this side: the peer sees the end at once, writes fail from
    // now on and the inbound stream finishes. Idempotent; any thread.
    void close();
    bool isClosed() const;

    // For tests: true while reading is paused because the receiver (or the stream's reader)
    // fell behind.
    bool isReadingPaused() const;

private:
    struct Impl;
    class StreamReceiver;
    explicit FrameChannel(std::unique_ptr<Impl> impl);
    static Awaitable<void> readLoop(std::shared_ptr<FrameChannel> self, std::shared_ptr<Receiver> receiver);
    static Awaitable<void> readFrames(FrameChannel& self, Receiver& receiver);
    static Awaitable<bool> pause(Impl& impl, Awaitable<bool> wait);
    bool takeLocked(std::string& payload);
    static Awaitable<void> writeFrame(std::shared_ptr<FrameChannel> self, std::string payload);
    static Awaitable<void> flushLoop(std::shared_ptr<FrameChannel> self);

    std::unique_ptr<Impl> impl_;
};

} // namespace mirvalo
