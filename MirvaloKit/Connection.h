#pragma once

namespace mirvalo {

// The tray application's link to the agent, as its state model keeps it: trying to connect,
// connected (the snapshot came back), or without a connection until the next attempt.
enum class Connection { connecting, connected, disconnected };

} // namespace mirvalo
