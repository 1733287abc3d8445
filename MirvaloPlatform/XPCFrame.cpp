/*
 * Converts messages to and from their byte form and wraps the socket calls that carry those bytes.
 * On the way out, encode builds one string that writeAll or writeSome sends. On the way in,
 * receive fetches a chunk with its sender's credentials, Assembler::append stores it, and
 * Assembler::next cuts off whole frames and decodes them. Malformed input is reported through
 * return values, while an oversized outgoing message throws. The descriptors passed in stay the
 * caller's to close.
 */
#include "MirvaloPlatform/XPCFrame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "MirvaloPlatform/XPCError.h"

// Kernels from 6.5 on; older C libraries do not name them.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace mirvalo::XPCFrame {
namespace {

// Writes the highest byte first: 300 in 4 bytes becomes 00 00 01 2c. Higher bits that do not fit
// are dropped, so callers must pass a value within the width.
void putNumber(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The caller must have checked that `count` bytes exist from `at` on. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
std::uint64_t getNumber(std::string_view bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Reads the body of one frame; nothing when it is malformed.
std::optional<Frame> decodeBody(std::string_view body)
{
    // Kind, id and entry count: 13 bytes, which is also the whole body of an empty dictionary.
    constexpr std::size_t fixed = 1 + 8 + 4;
    if (body.size() < fixed) return std::nullopt;
    const auto kind = static_cast<unsigned char>(body[0]);
    if (kind < 1 || kind > 3) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Kind>(kind);
    frame.id = getNumber(body, 1, 8);
    std::uint64_t count = getNumber(body, 9, 4);
    std::size_t at = fixed;
    std::set<std::string_view> seen;
    // `at` never passes the end of the body, so the subtractions cannot wrap. Comparing the length
    // with what is left, instead of adding it to `at`, keeps a huge length from overflowing.
    auto takeField = [&](std::string_view& field) {
        if (body.size() - at < 4) return false;
        const std::uint64_t length = getNumber(body, at, 4);
        at += 4;
        if (body.size() - at < length) return false;
        field = body.substr(at, length);
        at += length;
        return true;
    };
    // The count is not used to reserve memory: one larger than the real number of entries fails at
    // the first missing field.
    for (; count > 0; --count) {
        std::string_view key, value;
        if (!takeField(key) || !takeField(value)) return std::nullopt;
        if (!seen.insert(key).second) return std::nullopt; // a key twice
        frame.dictionary.setData(std::string(key), std::string(value));
    }
    // Bytes left over after the last entry make the frame malformed too.
    if (at != body.size()) return std::nullopt;
    return frame;
}

} // namespace

std::string encode(Kind kind, std::uint64_t id, const XPCDictionary& dictionary)
{
    // Each entry costs 8 bytes for its two lengths. One entry "a" = "bc" gives 13 + 8 + 3 = 24,
    // and a frame of 28 with the prefix.
    std::size_t size = 1 + 8 + 4;
    for (const auto& [key, value] : dictionary.entries()) size += 8 + key.size() + value.size();
    // Checked before anything is allocated; it also guarantees that every length below fits its 4
    // bytes.
    if (size > maxBodySize) throw XPCError::messageTooLarge(size);
    std::string out;
    out.reserve(headerSize + size);
    putNumber(out, size, 4);
    out.push_back(static_cast<char>(kind));
    putNumber(out, id, 8);
    putNumber(out, dictionary.entries().size(), 4);
    for (const auto& [key, value] : dictionary.entries()) {
        putNumber(out, key.size(), 4);
        out.append(key);
        putNumber(out, value.size(), 4);
        out.append(value);
    }
    return out;
}

void setId(std::string& frame, std::uint64_t id)
{
    // The id follows the 4-byte length and the kind, so it fills bytes 5 to 12. The frame must be
    // one that encode made; its size does not change.
    for (int i = 0; i < 8; ++i) frame[headerSize + 1 + i] = static_cast<char>((id >> (56 - 8 * i)) & 0xff);
}

bool Assembler::append(std::string_view bytes, std::optional<XPCCredentials> sender)
{
    if (bytes.empty()) return true;
    if (start_ == buffer_.size()) {
        // A new frame begins with these bytes: they name its sender.
        buffer_.clear();
        start_ = 0;
        sender_ = std::move(sender);
    } else if (sender_.has_value() != sender.has_value() || (sender && !sender->sameSender(*sender_))) {
        // Credentials on one side only count as a change of sender as well.
        return false;
    }
    buffer_.append(bytes);
    return true;
}

Assembler::Status Assembler::next(Frame& frame, XPCCredentials& sender)
{
    const std::size_t available = buffer_.size() - start_;
    if (available < headerSize) return Status::needMore;
    const std::uint64_t length = getNumber(buffer_, start_, 4);
    // Judged as soon as the prefix is in, so an oversized body is never waited for.
    if (length > maxBodySize) return Status::broken;
    if (available - headerSize < length) return Status::needMore;
    auto decoded = decodeBody(std::string_view(buffer_).substr(start_ + headerSize, length));
    if (!decoded) return Status::broken;
    frame = std::move(*decoded);
    // A stream without credentials yields default ones. `sender_` is kept, because further frames
    // in the buffer came from the same sender.
    sender = sender_.value_or(XPCCredentials());
    start_ += headerSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ > buffer_.size() / 2) {
        // The consumed part goes only when it is over 64 KiB and more than half the buffer, so
        // each erase moves fewer bytes than it frees: with 70000 of 100000 consumed, 30000 move.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Status::frame;
}

int pollTimeout(Deadline deadline)
{
    if (!deadline) return -1;
    // Rounded up, so that 0.3 ms left gives 1 and not the 0 that means the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // The cap keeps the value within int; a caller with a later deadline must poll again, as
    // writeAll does.
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

long writeSome(int fd, std::string_view bytes)
{
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // A full socket buffer is not a failure: 0 tells the caller to wait for room.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

WriteOutcome writeAll(int fd, std::string_view bytes, Deadline deadline)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Sending comes before the deadline check, so bytes that fit at once go out even when the
        // deadline has already passed.
        const long n = writeSome(fd, bytes.substr(done));
        if (n < 0) return {WriteResult::failed, done};
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int timeout = pollTimeout(deadline);
        if (timeout == 0) return {WriteResult::timedOut, done};
        // A poll that runs out is not treated apart: the loop tries one more send, and then
        // pollTimeout returns 0.
        if (::poll(&entry, 1, timeout) < 0 && errno != EINTR) return {WriteResult::failed, done};
        // Readiness, an error or a hang-up: the next send tells which.
    }
    return {WriteResult::written, done};
}

long receive(int fd, char* buffer, std::size_t capacity, bool dontWait, std::optional<XPCCredentials>* sender)
{
    const int flags = MSG_CMSG_CLOEXEC | (dontWait ? MSG_DONTWAIT : 0);
    if (!sender) {
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, capacity, flags);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    iovec vector{buffer, capacity};
    // Room for the credentials, a pidfd and a few descriptors that a peer might push on us
    // (those are closed below).
    union {
        // Never read; this member gives the byte array the alignment that control headers need.
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(8 * sizeof(int))];
    } control;
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &header, flags);
    } while (n < 0 && errno == EINTR);
    // Cleared on failure too, so credentials from an earlier receive are not taken for those of
    // this one.
    sender->reset();
    if (n < 0) return n;
    std::optional<ucred> credentials;
    int pidfd = -1;
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET) continue;
        // cmsg_len counts the header as well; without it, what remains is the size of the data.
        const std::size_t payload = message->cmsg_len - CMSG_LEN(0);
        if (message->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
            ucred value;
            std::memcpy(&value, CMSG_DATA(message), sizeof value);
            credentials = value;
        } else if (message->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
            int value;
            std::memcpy(&value, CMSG_DATA(message), sizeof value);
            // A negative value is the kernel's failure to make one (the sender is gone).
            if (value >= 0) {
                // At most one pidfd is kept; an earlier one is closed so that it does not leak.
                if (pidfd >= 0) ::close(pidfd);
                pidfd = value;
            }
        } else if (message->cmsg_type == SCM_RIGHTS) {
            for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(message) + i, sizeof passed);
                ::close(passed);
            }
        }
    }
    if (credentials) {
        std::optional<pid_t> pid;
        // The kernel reports 0 for a process it cannot show in this pid namespace; the pid is then
        // left empty.
        if (credentials->pid > 0) pid = credentials->pid;
        sender->emplace(pid, credentials->uid, credentials->gid, pidfd);
    } else if (pidfd >= 0) {
        ::close(pidfd);
    }
    return n;
}

CredentialOptions enableCredentials(int fd)
{
    CredentialOptions options;
    const int on = 1;
    options.credentials = ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    // Pidfds are asked for only once credentials are granted. A kernel that does not know the
    // option just leaves `pidfds` false.
    options.pidfds = options.credentials && ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
    return options;
}

std::optional<XPCCredentials> connectingProcess(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // These credentials date from when the connection was made, unlike those that receive collects
    // with the data.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    // The pidfd is optional: when the kernel gives none, the credentials are still returned, with
    // -1 in its place.
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || length != sizeof pidfd || pidfd < 0)
        pidfd = -1;
    else
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    std::optional<pid_t> pid;
    if (credentials.pid > 0) pid = credentials.pid;
    return XPCCredentials(pid, credentials.uid, credentials.gid, pidfd);
}

} // namespace mirvalo::XPCFrame
