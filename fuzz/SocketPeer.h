#pragma once

// The far end of a socket in the socket targets: it writes the fuzzed bytes as a peer would,
// reads whatever comes back meanwhile (so that the side under test never blocks on a full
// socket), then ends its writing and reads on until the other side closes. A side that never
// closes is a hang: the run stops with a message.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "fuzz/FuzzSupport.h"

namespace mirvalo::fuzz {

// A generous bound for each wait: a clean exchange takes a few milliseconds under the
// sanitizers, one of 64 KiB of tiny frames up to a few seconds on a loaded machine. (libFuzzer's
// own time-out, 10 s in scripts/fuzz.sh, bounds the whole input.)
inline constexpr std::chrono::seconds hangLimit{8};

// Writes `bytes` to `fd` and returns everything read from it up to the end of the stream.
inline std::string exchange(int fd, std::string_view bytes)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + hangLimit;
    std::string received;
    std::size_t written = 0;
    bool writing = true;
    char buffer[65536];
    for (;;) {
        if (writing && written == bytes.size()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("el otro extremo no cerró la conexión");
        pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            fail("poll falló", std::strerror(errno));
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (errno == ECONNRESET) {
                break; // the other side closed with our bytes unread
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                fail("recv falló", std::strerror(errno));
            }
        }
        if (writing && (entry.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                writing = false; // the other side stopped reading: what is left is never read
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                fail("send falló", std::strerror(errno));
            }
        }
    }
    return received;
}

// The byte stream a bus peer writes, from a fuzz input: a first byte with its lowest bit clear
// takes the rest as the raw stream; with it set, the rest is a list of payloads separated by
// the byte 0x1e, each sent as one well-formed frame (so that mutations of a message do not
// have to keep its length header right). The first byte's next bit asks for a peer that
// drops the connection (see writeAndDrop) instead of closing it in order.
inline std::string busStream(std::string_view input)
{
    if (input.empty()) return {};
    const bool framed = input.front() & 1;
    input.remove_prefix(1);
    if (!framed) return std::string(input);
    std::string stream;
    for (const std::string_view payload : split(input, "\x1e")) {
        const auto length = static_cast<std::uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>((length >> shift) & 0xff));
        stream.append(payload);
    }
    return stream;
}

inline bool dropsConnection(std::string_view input)
{
    return !input.empty() && (input.front() & 2);
}

// The requests of a bus byte stream as a connection reads them, in order: the whole frames up
// to the first oversized header, those that decode as requests.
inline std::vector<JSONRPCMessage::Request> busRequests(std::string_view stream)
{
    std::vector<JSONRPCMessage::Request> requests;
    for (std::size_t at = 0; stream.size() - at >= 4;) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const std::uint64_t length =
            (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) | (std::uint64_t{bytes[2]} << 8) | bytes[3];
        if (length > Framing::defaultMaxFrameLength || stream.size() - at - 4 < length) break;
        const std::string_view frame = stream.substr(at + 4, length);
        if (auto message = attempt([&] { return JSONRPCMessage::decode(frame); }); message && message->asRequest())
            requests.push_back(*message->asRequest());
        at += 4 + length;
    }
    return requests;
}

// Writes what the socket takes of `bytes` at once and closes it, reading nothing: a peer that
// goes away with answers unread and requests half sent.
inline void writeAndDrop(int fd, std::string_view bytes)
{
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A connected stream socket to `path`; stops the run when nothing listens there.
inline int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket falló");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fail("connect falló", std::strerror(errno));
    return fd;
}

// Waits until `done` holds; taking longer than the hang limit stops the run with `what`.
template <typename Condition>
void waitUntil(Condition done, const char* what)
{
    const auto deadline = std::chrono::steady_clock::now() + hangLimit;
    for (unsigned spins = 0; !done(); ++spins) {
        if (std::chrono::steady_clock::now() > deadline) fail(what);
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

// Lets the loop's thread run what the input's last steps left queued on it (a task's final
// release, a frame freed after its coroutine ended): a few rounds of a marker posted behind it.
// Memory freed after the input has ended would look like a leak to libFuzzer's per-input
// check, which then runs the costly full leak scan.
inline void settle(boost::asio::io_context& context)
{
    for (int round = 0; round < 3; ++round) {
        std::promise<void> reached;
        boost::asio::post(context, [&reached] { reached.set_value(); });
        if (reached.get_future().wait_for(hangLimit) != std::future_status::ready) fail("el bucle no avanza");
    }
}

} // namespace mirvalo::fuzz
