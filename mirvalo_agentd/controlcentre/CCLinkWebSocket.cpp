// The link's socket in the agent: a WebSocketClient. Kept apart from the link itself, so that what tests the
// link with sockets of its own does not take in the WebSocket stack.

#include "mirvalo_agentd/controlcentre/CCLink.h"

namespace mirvalo {

namespace {

class WebSocketConnection final : public CCLink::Socket {
public:
    explicit WebSocketConnection(WebSocketClient::Request request) : client_(WebSocketClient::make(std::move(request)))
    {
    }

    Awaitable<void> open() override { return client_->open(); }
    Awaitable<void> sendText(std::string text) override { return client_->sendText(std::move(text)); }
    Awaitable<WebSocketClient::Message> receive() override { return client_->receive(); }
    void close() override { client_->close(); }

private:
    std::shared_ptr<WebSocketClient> client_;
};

} // namespace

CCLink::Connector CCLink::webSocketConnector()
{
    return [](WebSocketClient::Request request) -> std::shared_ptr<CCLink::Socket> {
        return std::make_shared<WebSocketConnection>(std::move(request));
    };
}

} // namespace mirvalo
