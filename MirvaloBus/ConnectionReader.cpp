/*
 * Passes each inbound frame to the RPC endpoint and turns the outcome into what the channel's read
 * loop must await: nothing, or an operation whose false result ends reading.
 */
#include "MirvaloBus/ConnectionReader.h"

namespace mirvalo {

namespace {

Awaitable<bool> goOnAfter(Awaitable<void> rest, std::shared_ptr<FrameChannel> pacedBy)
{
    // The backlog is looked at only after the rest has finished, so answers written meanwhile
    // count towards the wait.
    co_await std::move(rest);
    if (pacedBy) {
        if (auto room = pacedBy->roomToWrite()) {
            co_return co_await std::move(*room);
        }
    }
    co_return true;
}

} // namespace

void ConnectionReader::start(const std::shared_ptr<FrameChannel>& channel, std::shared_ptr<RPCConnection> rpc,
    OnEnd onEnd, Pacing pacing)
{
    std::weak_ptr<FrameChannel> pacedBy;
    if (pacing == Pacing::byAnswers) {
        pacedBy = channel;
    }
    channel->startReading(std::make_shared<ConnectionReader>(std::move(rpc), std::move(onEnd), std::move(pacedBy)));
}

ConnectionReader::ConnectionReader(std::shared_ptr<RPCConnection> rpc, OnEnd onEnd, std::weak_ptr<FrameChannel> pacedBy)
    : rpc_(std::move(rpc)), onEnd_(std::move(onEnd)), pacedBy_(std::move(pacedBy))
{
}

std::optional<Awaitable<bool>> ConnectionReader::receiveFrame(std::string payload)
{
    auto rest = rpc_->receiveFrame(std::move(payload));
    // Locks to null when reading is unpaced or the channel is gone; either way no wait for room
    // follows.
    std::shared_ptr<FrameChannel> pacedBy = pacedBy_.lock();
    if (rest) {
        return goOnAfter(std::move(*rest), std::move(pacedBy));
    }
    // Checked after every frame, without a coroutine unless the answers do wait.
    if (pacedBy) {
        return pacedBy->roomToWrite();
    }
    return std::nullopt;
}

void ConnectionReader::inboundEnded(std::exception_ptr failure)
{
    // Emptying onEnd_ before the call means a second call finds nothing to report.
    if (auto onEnd = std::exchange(onEnd_, nullptr)) {
        onEnd(std::move(failure));
    }
}

} // namespace mirvalo
