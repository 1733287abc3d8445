#include "MirvaloBus/ConnectionReader.h"

namespace mirvalo {

namespace {

Awaitable<bool> goOnAfter(Awaitable<void> rest)
{
    co_await std::move(rest);
    co_return true;
}

} // namespace

void ConnectionReader::start(const std::shared_ptr<FrameChannel>& channel, std::shared_ptr<RPCConnection> rpc,
    OnEnd onEnd)
{
    channel->startReading(std::make_shared<ConnectionReader>(std::move(rpc), std::move(onEnd)));
}

ConnectionReader::ConnectionReader(std::shared_ptr<RPCConnection> rpc, OnEnd onEnd)
    : rpc_(std::move(rpc)), onEnd_(std::move(onEnd))
{
}

std::optional<Awaitable<bool>> ConnectionReader::receiveFrame(std::string payload)
{
    if (auto rest = rpc_->receiveFrame(std::move(payload))) {
        return goOnAfter(std::move(*rest));
    }
    return std::nullopt;
}

void ConnectionReader::inboundEnded(std::exception_ptr failure)
{
    if (auto onEnd = std::exchange(onEnd_, nullptr)) {
        onEnd(std::move(failure));
    }
}

} // namespace mirvalo
