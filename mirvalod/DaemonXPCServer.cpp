#include "mirvalod/DaemonXPCServer.h"

#include <optional>
#include <utility>

#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloXPC/DaemonWire.h"

namespace mirvalo {

namespace {

Logger listenerLogger()
{
    return Logger("net.kelvandor.mirvalo.daemon", "DaemonXPCServer");
}

// Sends the reply with whatever bytes there are, empty included; a peer that has gone away
// never sees it.
void sendReply(XPCPeerConnection& remote, XPCReply& reply, std::string response) noexcept
{
    try {
        reply.dictionary.setData(DaemonWire::responseKey, std::move(response));
        remote.send(reply);
    } catch (...) {
        // The memory ran out; nothing else is left to try.
    }
}

// One request's task. It holds the message's token, so the request counts as running on its
// connection until the reply has been sent.
Awaitable<void> answer(std::shared_ptr<const DaemonCore> core, std::string request, DaemonPeerVerdict verdict,
                       XPCReply reply, std::shared_ptr<XPCPeerConnection> remote, std::shared_ptr<const void> inFlight)
{
    std::string response;
    try {
        response = co_await core->handleEncoded(std::move(request), std::move(verdict));
    } catch (...) {
        // The core answers every failure itself; the caller still gets a reply.
    }
    sendReply(*remote, reply, std::move(response));
}

} // namespace

DaemonXPCServer::DaemonXPCServer(std::string machServiceName, std::shared_ptr<const DaemonCore> core,
                                 std::shared_ptr<const DaemonPeerGate> gate, XPCListener::Configuration configuration)
    : core_(std::move(core)), gate_(std::move(gate)),
      listener_(std::move(machServiceName),
                [core = core_, gate = gate_](const std::shared_ptr<XPCPeerConnection>&) { return serve(core, gate); },
                configuration, listenerLogger())
{
}

void DaemonXPCServer::start()
{
    listener_.start();
}

XPCPeerConnection::MessageHandler DaemonXPCServer::serve(std::shared_ptr<const DaemonCore> core,
                                                         std::shared_ptr<const DaemonPeerGate> gate)
{
    // The quick part, on the listener's pool thread; it never throws, since a throw would end
    // the connection.
    return [core = std::move(core), gate = std::move(gate)](XPCMessage message) {
        std::optional<XPCReply> reply = message.createReply();
        if (!reply) return;
        const std::shared_ptr<XPCPeerConnection> remote = message.remoteConnection();
        if (!remote) return;
        try {
            DaemonPeerVerdict verdict = gate->verdict(message);
            const std::string* request = message.dictionary().data(DaemonWire::requestKey);
            startInPlace(makeStrand(remote->eventLoop()), answer(core, request ? *request : std::string(), std::move(verdict),
                                                  std::move(*reply), remote, message.inFlight()));
        } catch (...) {
            // The memory ran out before the task could start: the caller is answered at once
            // with empty bytes rather than left waiting.
            sendReply(*remote, *reply, {});
        }
    };
}

} // namespace mirvalo
