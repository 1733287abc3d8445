/*
 * Keeps recent service output and forwards new lines to followers. Each public method passes its
 * arguments by value into a private coroutine and hands that to serialized, so the shared lines,
 * followers and pusher are touched only by the private ones. An append stores first and pushes
 * afterwards, so a line can be read back whatever becomes of its pushes.
 */
#include "mirvalo_agentd/supervision/LogBuffer.h"

#include "MirvaloRuntime/CancelledError.h"

#include <algorithm>
#include <exception>

namespace mirvalo {

Awaitable<void> LogBuffer::setPusher(Pusher pusher)
{
    return serialized(doSetPusher(std::move(pusher)));
}

Awaitable<void> LogBuffer::doSetPusher(Pusher pusher)
{
    // Until a pusher is set, or after an empty one is, lines are stored but not pushed.
    pusher_ = std::move(pusher);
    co_return;
}

Awaitable<void> LogBuffer::append(std::string serviceId, std::string stream, std::string line)
{
    return serialized(doAppend(std::move(serviceId), std::move(stream), std::move(line)));
}

Awaitable<void> LogBuffer::doAppend(std::string serviceId, std::string stream, std::string line)
{
    const std::string stored = "[" + stream + "] " + line;
    std::deque<std::string>& kept = lines_[serviceId];
    kept.push_back(stored);
    while (kept.size() > linesPerService) kept.pop_front();

    // A copy, because follow and unfollow may change the list while a push is awaited. A client
    // removed meanwhile is still sent this line.
    const auto snapshot = followers_;
    for (const auto& [clientId, followed] : snapshot) {
        if (followed != serviceId || !pusher_) continue;
        // Copied so that a setPusher during the await does not destroy the function being run.
        Pusher push = pusher_;
        try {
            co_await push(clientId, stored);
        } catch (const CancelledError&) {
            // Cancellation ends the append instead of counting as one failed push.
            throw;
        } catch (const std::exception&) {
            // A client that cannot be reached misses this line; the others still get it.
        }
    }
}

Awaitable<std::vector<std::string>> LogBuffer::recent(std::string serviceId, std::int64_t count)
{
    return serialized(doRecent(std::move(serviceId), count));
}

Awaitable<std::vector<std::string>> LogBuffer::doRecent(std::string serviceId, std::int64_t count)
{
    const auto found = lines_.find(serviceId);
    // The sign is checked before the cast below, where -1 would become a huge number and return
    // everything. Using find leaves no empty entry for an unknown service.
    if (found == lines_.end() || count <= 0) co_return std::vector<std::string>{};
    const std::deque<std::string>& kept = found->second;
    const std::size_t taken = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(count));
    co_return std::vector<std::string>(kept.end() - static_cast<std::ptrdiff_t>(taken), kept.end());
}

Awaitable<void> LogBuffer::follow(std::string clientId, std::string serviceId)
{
    return serialized(doFollow(std::move(clientId), std::move(serviceId)));
}

Awaitable<void> LogBuffer::doFollow(std::string clientId, std::string serviceId)
{
    followers_.emplace_back(std::move(clientId), std::move(serviceId));
    co_return;
}

Awaitable<void> LogBuffer::unfollow(std::string clientId)
{
    return serialized(doUnfollow(std::move(clientId)));
}

Awaitable<void> LogBuffer::doUnfollow(std::string clientId)
{
    // Matches on the client alone, so its follows of different services all go; an unknown client
    // changes nothing.
    std::erase_if(followers_, [&](const auto& follower) { return follower.first == clientId; });
    co_return;
}

} // namespace mirvalo
