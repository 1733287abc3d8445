#pragma once

#include <string>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// The daemon client's failures. One kind, `transport`: what went wrong on the way to the
// daemon or back; described "daemon no disponible: <detail>".
class DaemonClientError : public Error {
public:
    enum class Kind { transport };

    static DaemonClientError transport(std::string detail)
    {
        return DaemonClientError(Kind::transport, "daemon no disponible: " + detail, detail);
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    DaemonClientError(Kind kind, std::string description, std::string detail)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail))
    {
    }

    Kind kind_;
    std::string detail_;
};

} // namespace mirvalo
