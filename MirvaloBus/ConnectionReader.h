#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloBus/FrameChannel.h"
#include "MirvaloBus/RPCConnection.h"

namespace mirvalo {

// Reads one bus connection into its endpoint: every frame goes from the socket read straight
// to RPCConnection::receiveFrame() on the connection's strand, and `onEnd` learns, once, that
// reading has ended (nullptr at the end of input, else the failure that ended it).
class ConnectionReader final : public FrameChannel::Receiver {
public:
    using OnEnd = std::function<void(std::exception_ptr failure)>;

    // Whether reading waits while the connection's answers wait to be written: a peer that does
    // not read what it asked for is not read either, so what it keeps asking does not pile up
    // as answers. Only one side of a connection may wait so, or two peers that each write more
    // than the other reads would wait for each other.
    enum class Pacing { free, byAnswers };

    // Starts reading `channel` into `rpc`.
    static void start(const std::shared_ptr<FrameChannel>& channel, std::shared_ptr<RPCConnection> rpc, OnEnd onEnd,
        Pacing pacing = Pacing::free);

    ConnectionReader(std::shared_ptr<RPCConnection> rpc, OnEnd onEnd, std::weak_ptr<FrameChannel> pacedBy = {});

    std::optional<Awaitable<bool>> receiveFrame(std::string payload) override;
    void inboundEnded(std::exception_ptr failure) override;

private:
    std::shared_ptr<RPCConnection> rpc_;
    OnEnd onEnd_;
    std::weak_ptr<FrameChannel> pacedBy_; // none: Pacing::free
};

} // namespace mirvalo
