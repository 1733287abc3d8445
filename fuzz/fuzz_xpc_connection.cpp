// Both ends of the XPC stand-in's connections as a hostile peer drives them, over a real
// socket. The service side: a listener that echoes every request (and cancels the connection
// for a message with the key "cancelar", and fails its handler for one with "fallar") reads a
// client's raw bytes; it must end the connection when the client closes or breaks the rules,
// and write back only whole replies to the requests it was sent. The client side: a
// connection sends a message and then a request to a service that answers with the raw
// bytes; the request must return the first reply to it in the stream, or fail as interrupted
// when the stream ends or breaks without one.
//
// Input: one byte whose lowest bit chooses the side (0: the service, 1: the client), then
// the peer's raw byte stream.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloPlatform/XPCConnection.h"
#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "MirvaloPlatform/XPCListener.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SocketPeer.h"

using namespace mirvalo;

namespace {

struct Fixture {
    std::unique_ptr<XPCListener> listener; // the service under test
    std::string servicePath;
    int fakeService = -1; // a listening socket that answers clients with the fuzzed bytes
    std::string fakeServicePath;
    std::uint64_t clients = 0;                  // served by the listener
    std::atomic<std::uint64_t> peersEnded{0};   // whose connection's thread has let go of its handler
};

Fixture& fixture();

// Held by a connection's handler: the thread that runs the connection releases it once the
// connection is over and its reading has unwound.
struct PeerEnd {
    ~PeerEnd() { ++fixture().peersEnded; }
};

XPCPeerConnection::MessageHandler echoHandler(const std::shared_ptr<XPCPeerConnection>&)
{
    return [end = std::make_shared<PeerEnd>()](XPCMessage message) {
        if (message.dictionary().data("fallar")) throw std::runtime_error("el manejador falla");
        if (message.dictionary().data("cancelar")) {
            message.remoteConnection()->cancel();
            return;
        }
        if (std::optional<XPCReply> reply = message.createReply()) {
            reply->dictionary = message.dictionary();
            message.remoteConnection()->send(*reply);
        }
    };
}

Fixture& fixture()
{
    static Fixture* made = [] {
        auto* setup = new Fixture;
        setup->servicePath = (fuzz::scratchFolder() / "service.sock").string();
        setup->listener = std::make_unique<XPCListener>(setup->servicePath, echoHandler);
        setup->listener->start();

        setup->fakeServicePath = (fuzz::scratchFolder() / "fake.sock").string();
        setup->fakeService = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, setup->fakeServicePath.data(), setup->fakeServicePath.size());
        fuzz::check(::bind(setup->fakeService, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                        && ::listen(setup->fakeService, 8) == 0,
                    "no se pudo escuchar en el socket del servicio falso");
        std::atexit([] { fixture().listener->stop(); });
        return setup;
    }();
    return *made;
}

// The frames of a stream as a receiver without credentials rebuilds them, up to where the
// stream breaks.
std::vector<XPCFrame::Frame> framesOf(std::string_view stream)
{
    XPCFrame::Assembler assembler;
    assembler.append(stream, std::nullopt);
    std::vector<XPCFrame::Frame> frames;
    XPCFrame::Frame frame;
    XPCCredentials sender;
    while (assembler.next(frame, sender) == XPCFrame::Assembler::Status::frame) frames.push_back(std::move(frame));
    return frames;
}

// The service side: a raw client writes the stream.
void driveService(std::string_view stream)
{
    Fixture& setup = fixture();
    const int fd = fuzz::connectTo(setup.servicePath);
    const std::string answers = fuzz::exchange(fd, stream);
    ::close(fd);
    // Nothing of the connection may still be running when the input ends: the leak check that
    // follows must not find its buffers in the middle of being released.
    const std::uint64_t expected = ++setup.clients;
    fuzz::waitUntil([&] { return setup.peersEnded.load() == expected; }, "el hilo de la conexión no terminó");

    // The requests the service may answer: those before the first frame that ends the
    // connection, by id (an id used twice may be answered with either).
    std::map<std::uint64_t, std::vector<XPCDictionary>> requests;
    for (const XPCFrame::Frame& frame : framesOf(stream)) {
        if (frame.kind == XPCFrame::Kind::reply) break;
        if (frame.kind == XPCFrame::Kind::request) requests[frame.id].push_back(frame.dictionary);
    }
    for (const XPCFrame::Frame& reply : framesOf(answers)) {
        fuzz::check(reply.kind == XPCFrame::Kind::reply, "el servicio envió algo que no es una respuesta");
        const auto found = requests.find(reply.id);
        fuzz::check(found != requests.end(), "el servicio respondió a un id que nadie pidió");
        bool matches = false;
        for (const XPCDictionary& dictionary : found->second) matches = matches || dictionary == reply.dictionary;
        fuzz::check(matches, "la respuesta del servicio no es el eco de su petición");
    }
}

// Reads exactly `count` bytes, or what comes before the end of the stream.
std::string readExactly(int fd, std::size_t count)
{
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(fuzz::hangLimit).count())) <= 0)
            fuzz::fail("el cliente no escribió sus mensajes");
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The client side: a service answers both messages with the stream.
void driveClient(std::string_view stream)
{
    Fixture& setup = fixture();
    XPCDictionary message;
    message.setData("mensaje", "uno");
    XPCDictionary request;
    request.setData("peticion", "dos");
    std::string expectedBytes = XPCFrame::encode(XPCFrame::Kind::message, 1, message);
    expectedBytes += XPCFrame::encode(XPCFrame::Kind::request, 2, request);

    std::string written;
    std::thread service([&] {
        const int fd = ::accept4(setup.fakeService, nullptr, nullptr, SOCK_CLOEXEC);
        fuzz::check(fd >= 0, "accept falló");
        // Only once both messages are there does the service answer: the stream's end then
        // reaches a connection that has a request waiting.
        written = readExactly(fd, expectedBytes.size());
        fuzz::exchange(fd, stream);
        ::close(fd);
    });

    // The first reply to the request in the stream, before the stream breaks.
    std::optional<XPCDictionary> expected;
    for (XPCFrame::Frame& frame : framesOf(stream)) {
        if (frame.kind == XPCFrame::Kind::reply && frame.id == 2) {
            expected = std::move(frame.dictionary);
            break;
        }
    }

    std::optional<XPCDictionary> reply;
    std::optional<XPCError> failure;
    {
        XPCConnection connection(setup.fakeServicePath);
        connection.sendMessage(message);
        try {
            reply = connection.sendMessageWithReplySync(request, fuzz::hangLimit);
        } catch (const XPCError& error) {
            failure = error;
        }
    }
    service.join();

    fuzz::check(written == expectedBytes, "el cliente escribió otros bytes que sus dos mensajes");
    fuzz::check(!failure || failure->kind() != XPCError::Kind::timedOut, "la petición no terminó con el flujo");
    if (expected) {
        fuzz::check(reply.has_value(), "la respuesta del flujo no llegó a la petición",
                    failure ? failure->description() : std::string());
        fuzz::check(*reply == *expected, "la petición recibió otra respuesta que la del flujo");
    } else {
        fuzz::check(failure && failure->kind() == XPCError::Kind::connectionInterrupted,
                    "sin respuesta en el flujo, la petición no falló como interrumpida");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::string_view stream = fuzz::asText(data + 1, size - 1);
    if (data[0] & 1) {
        driveClient(stream);
    } else {
        driveService(stream);
    }
    return 0;
}
