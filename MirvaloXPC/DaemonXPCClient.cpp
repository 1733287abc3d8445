/*
 * Carries one request to the daemon as JSON bytes in an XPC message and turns the reply's bytes
 * back into a response.
 */
#include "MirvaloXPC/DaemonXPCClient.h"

#include <boost/json/value.hpp>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloXPC/DaemonWire.h"

namespace mirvalo {

DaemonXPCClient::DaemonXPCClient(std::string machServiceName, std::optional<Timeout> replyTimeout)
    : connection_(std::move(machServiceName)), replyTimeout_(replyTimeout)
{
}

DaemonResponse DaemonXPCClient::request(const DaemonRequest& request)
{
    XPCDictionary message;
    message.setData(DaemonWire::requestKey, MirvaloJSON::encode(request.toJSON()));
    XPCDictionary reply;
    // Only the send is inside the try, so encoding and decoding errors reach the caller as they
    // are. `reply` is declared outside because its payload is read afterwards.
    try {
        reply = connection_.sendMessageWithReplySync(message, replyTimeout_);
    } catch (const XPCError& error) {
        throw DaemonClientError::transport(error.description());
    }
    const std::string* payload = reply.data(DaemonWire::responseKey);
    if (!payload) throw DaemonClientError::transport("reply sin payload de respuesta");
    return DaemonResponse::decode(MirvaloJSON::parse(*payload));
}

void DaemonXPCClient::close()
{
    connection_.cancel();
}

} // namespace mirvalo
