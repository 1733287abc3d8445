#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "MirvaloPlatform/XPCConnection.h"
#include "MirvaloXPC/DaemonClientError.h"
#include "MirvaloXPC/DaemonRequest.h"
#include "MirvaloXPC/DaemonResponse.h"

namespace mirvalo {

// Sends one request at a time to the privileged daemon's service and waits for its
// response. Thin: one connection, one synchronous exchange per call, no retry. Callers
// share it by reference (std::shared_ptr); any thread may call it, and concurrent requests
// each receive their own response.
class DaemonXPCClient {
public:
    using Timeout = std::chrono::milliseconds;

    // Names the service (normally DaemonWire::machServiceName); never fails and sends
    // nothing. Without `replyTimeout` a request waits for its reply as long as the connection
    // lives.
    explicit DaemonXPCClient(std::string machServiceName, std::optional<Timeout> replyTimeout = std::nullopt);

    // One exchange; blocks the calling thread. Returns the response whatever its `ok` says.
    // Throws EncodingError (nothing is sent), DaemonClientError::transport (no daemon, a
    // dropped or cancelled connection, no reply in time, a reply without the "response"
    // data) or the DecodingError of a response that does not decode, unwrapped.
    DaemonResponse request(const DaemonRequest& request);

    // Cancels the connection: every later request fails with a transport error.
    void close();

private:
    XPCConnection connection_;
    const std::optional<Timeout> replyTimeout_;
};

} // namespace mirvalo
