#pragma once

#include <string>

#include "MirvaloBus/BusServer.h"

namespace mirvalo::LocalCaller {

// True when the hello identity check bound the caller as one of the platform's own local programs (the
// control tool, the tray application). The claimed id alone counts for nothing.
bool isBound(const BusServer::CallerContext& caller) noexcept;

// Registers a method only local programs may call. Every "ctl." method goes through here: any other caller is
// answered -32001 "solo una interfaz local (mirvaloctl o la app) puede invocar <method>" before its params
// are looked at.
void registerMethod(BusServer& bus, std::string method, BusServer::Handler handler);

} // namespace mirvalo::LocalCaller
