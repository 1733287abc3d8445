#pragma once

#include <memory>
#include <string>

#include "MirvaloPlatform/XPCListener.h"
#include "mirvalod/DaemonCore.h"
#include "mirvalod/DaemonPeerGate.h"

namespace mirvalo {

// The daemon's only door: the listener of its XPC service. For every message that wants a
// reply it judges the sender with the caller gate and reads the request's bytes, on the pool
// thread that the listener gives the message, then starts the request's task on the event
// loop of the message's connection: the task awaits the core's answer and sends it as the
// reply to that very message, so replies leave in any order and each reaches its own request,
// and a request and its reply never cross to another loop on the way. It adds no policy of its own: a rejected caller is answered by the core like
// any other. A message that wants no reply is dropped before the gate sees it.
//
// A request counts among its connection's running messages until its reply is sent, so one
// connection has at most XPCPeerConnection::maxRunningMessages requests in flight and its
// reading waits meanwhile. The server is never stopped while the daemon runs; destroying it
// stops the listener, which waits for the requests in flight.
class DaemonXPCServer {
public:
    // Serves `machServiceName` (see XPCEndpoint for its socket) with `core` behind `gate`.
    // Nothing is received before `start()`.
    DaemonXPCServer(std::string machServiceName, std::shared_ptr<const DaemonCore> core,
                    std::shared_ptr<const DaemonPeerGate> gate, XPCListener::Configuration configuration = {});

    DaemonXPCServer(const DaemonXPCServer&) = delete;
    DaemonXPCServer& operator=(const DaemonXPCServer&) = delete;

    // Opens the socket and starts serving. Throws XPCError::listenFailed.
    void start();

    const std::string& socketPath() const noexcept { return listener_.socketPath(); }

private:
    // The message handler of one accepted connection.
    static XPCPeerConnection::MessageHandler serve(std::shared_ptr<const DaemonCore> core,
                                                   std::shared_ptr<const DaemonPeerGate> gate);

    std::shared_ptr<const DaemonCore> core_;
    std::shared_ptr<const DaemonPeerGate> gate_;
    XPCListener listener_; // last: stopped first, while what the requests use still lives
};

} // namespace mirvalo
