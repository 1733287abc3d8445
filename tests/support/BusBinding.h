#pragma once

// A hello check for tests of bus methods: the capability a client asks for says how its connection is bound.

#include <algorithm>

#include "MirvaloBus/BusServer.h"

namespace mirvalo::testsupport {

// "local" binds the connection as a local program, "genuine" as a service; anything else binds nothing.
inline Awaitable<BusServer::IdentityDecision> bindByCapability(const BusServer::CallerContext& caller)
{
    auto asks = [&](const char* name) {
        return std::find(caller.capabilities.begin(), caller.capabilities.end(), name) != caller.capabilities.end();
    };
    BusServer::Binding binding = BusServer::Binding::none;
    if (asks("local")) binding = BusServer::Binding::localProgram;
    if (asks("genuine")) binding = BusServer::Binding::service;
    co_return BusServer::IdentityDecision::accept(binding);
}

} // namespace mirvalo::testsupport
