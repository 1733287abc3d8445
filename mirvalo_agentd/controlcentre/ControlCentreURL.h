#pragma once

#include <string_view>

#include "MirvaloRuntime/Logger.h"

namespace mirvalo::ControlCentreURL {

// True for a host on this machine: 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackHost(std::string_view host);

// Before an exchange that carries a token to the control centre: outside development mode, an
// "http" URL whose host is not on this machine logs the warning "el CC se alcanza sin TLS:
// <url> — el token viaja sin cifrar", the URL shown without credentials or query. The exchange
// then goes ahead as usual.
void warnWhenTokenTravelsInClear(const Logger& logger, std::string_view url, bool developmentMode);

} // namespace mirvalo::ControlCentreURL
