#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloPlatform/XPCMessage.h"

// The byte form of the XPC stand-in's messages and the socket calls that move them.
//
// A frame is a 4-byte big-endian body length followed by the body:
//   kind (1 byte: 1 message, 2 message expecting a reply, 3 reply)
//   id (8 bytes, big-endian; a reply carries the id of its message)
//   entry count (4 bytes, big-endian)
//   per entry: key length (4 bytes), key bytes, value length (4 bytes), value bytes
// Every number is big-endian. A body is at most `maxBodySize` bytes; a larger one is never
// sent, and a receiver that sees its length ends the connection without reading it.
namespace mirvalo::XPCFrame {

inline constexpr std::size_t maxBodySize = 16777216;
inline constexpr std::size_t headerSize = 4;

enum class Kind : std::uint8_t { message = 1, request = 2, reply = 3 };

struct Frame {
    Kind kind = Kind::message;
    std::uint64_t id = 0;
    XPCDictionary dictionary;
};

// The whole frame, length prefix included. Throws XPCError::messageTooLarge.
std::string encode(Kind kind, std::uint64_t id, const XPCDictionary& dictionary);
// Puts another id into an encoded frame.
void setId(std::string& frame, std::uint64_t id);

// Rebuilds frames from the chunks a stream socket delivers, with the sender of each frame.
// All bytes of one frame must come from one sender; bytes of another sender arriving in the
// middle of a frame break the stream.
class Assembler {
public:
    enum class Status { frame, needMore, broken };

    // Adds received bytes; `sender` is what the kernel said of them (nothing on a connection
    // that does not collect credentials). False when they break the stream. Take every whole
    // frame with `next` before adding more: what is left then is the frame in progress.
    bool append(std::string_view bytes, std::optional<XPCCredentials> sender);
    // The next whole frame, if there is one. `broken` for an oversized or malformed frame:
    // the connection must end.
    Status next(Frame& frame, XPCCredentials& sender);

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<XPCCredentials> sender_;
};

// ---- Socket calls ---------------------------------------------------------------------------

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class WriteResult {
    written,   // every byte
    failed,    // the socket failed (peer gone, shut down): the stream is over
    timedOut,  // the deadline passed; `written` tells how much went out
};
struct WriteOutcome {
    WriteResult result;
    std::size_t written;
};

// Writes every byte, waiting for room until the deadline (none: for ever). Never raises
// SIGPIPE.
WriteOutcome writeAll(int fd, std::string_view bytes, Deadline deadline);

// One write without waiting: the number of bytes taken (0 when none fit), or -1 when the
// socket failed. Never raises SIGPIPE.
long writeSome(int fd, std::string_view bytes);

// One receive into `buffer`: the byte count, 0 at the end of the stream, -1 on failure
// (errno set; EAGAIN with `dontWait` when nothing is there). With `sender`, the kernel's
// credentials of these bytes are stored there (nothing when it sent none); descriptors a
// peer passes along are closed. Descriptors received are close-on-exec.
long receive(int fd, char* buffer, std::size_t capacity, bool dontWait, std::optional<XPCCredentials>* sender);

// Asks the kernel to attach credentials (and, where it can, a pidfd) to every message that
// arrives on `fd` and on the sockets accepted from it; tells which of the two it granted.
struct CredentialOptions {
    bool credentials = false;
    bool pidfds = false;
};
CredentialOptions enableCredentials(int fd);

// The process at the other end of a connected socket (SO_PEERCRED) and, where the kernel
// offers it, its pidfd (SO_PEERPIDFD).
std::optional<XPCCredentials> connectingProcess(int fd);

// Milliseconds left until the deadline for poll(): -1 without one, 0 once passed.
int pollTimeout(Deadline deadline);

} // namespace mirvalo::XPCFrame
