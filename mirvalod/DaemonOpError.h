#pragma once

#include <string>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// An operation's own refusal; its description is the text given, which the caller receives
// after "<operation> falló: ".
class DaemonOpError : public Error {
public:
    explicit DaemonOpError(std::string description) : Error(std::move(description)) {}
};

} // namespace mirvalo
