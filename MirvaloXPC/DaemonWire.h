#pragma once

// The names of the wire between the privileged daemon and its callers.
namespace mirvalo::DaemonWire {

// Key of the request's JSON bytes in the request message.
inline constexpr const char* requestKey = "request";
// Key of the response's JSON bytes in the reply message.
inline constexpr const char* responseKey = "response";
// The daemon's default service name.
inline constexpr const char* machServiceName = "net.kelvandor.mirvalo.daemon";

} // namespace mirvalo::DaemonWire
