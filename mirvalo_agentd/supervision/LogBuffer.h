#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MirvaloRuntime/SerialObject.h"

namespace mirvalo {

// The most recent output lines of every service, in memory only, and the clients that follow
// a service's log. A serial object: its operations run one at a time.
class LogBuffer : public SerialObject {
public:
    // Sends one stored line to one client.
    using Pusher = std::function<Awaitable<void>(std::string clientId, std::string line)>;

    static constexpr std::size_t linesPerService = 500;

    explicit LogBuffer(const Executor& executor) : SerialObject(executor) {}

    Awaitable<void> setPusher(Pusher pusher);

    // Stores "[" + stream + "] " + line (the newest 500 per service are kept), then pushes it to
    // each follower of the service in the order they asked, one after the other. A push that
    // fails is ignored. While a push is under way other operations may run; followers added
    // meanwhile get only later lines.
    Awaitable<void> append(std::string serviceId, std::string stream, std::string line);

    // The last `count` stored lines of the service, oldest first; fewer when fewer are
    // stored, none for a negative count.
    Awaitable<std::vector<std::string>> recent(std::string serviceId, std::int64_t count);

    // Adds a follower; a client that follows twice gets every line twice.
    Awaitable<void> follow(std::string clientId, std::string serviceId);

    // Removes every follow of the client (when it disconnects).
    Awaitable<void> unfollow(std::string clientId);

private:
    // The operations themselves, run on the strand.
    Awaitable<void> doSetPusher(Pusher pusher);
    Awaitable<void> doAppend(std::string serviceId, std::string stream, std::string line);
    Awaitable<std::vector<std::string>> doRecent(std::string serviceId, std::int64_t count);
    Awaitable<void> doFollow(std::string clientId, std::string serviceId);
    Awaitable<void> doUnfollow(std::string clientId);

    std::map<std::string, std::deque<std::string>, std::less<>> lines_;
    std::vector<std::pair<std::string, std::string>> followers_; // (client id, service id)
    Pusher pusher_;
};

} // namespace mirvalo
