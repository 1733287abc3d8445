#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// A failure reported by the operating system for one file or folder, kept with its errno.
// Described as "<what was tried> <path>: <the system's text> (errno <n>)", for example
// "no se pudo abrir /x/y: No such file or directory (errno 2)".
class SystemError : public Error {
public:
    SystemError(int code, std::string_view action, const std::filesystem::path& path);

    int code() const noexcept { return code_; }

private:
    int code_;
};

// The system's own text for an errno value, independent of the locale.
std::string systemErrorText(int code);

} // namespace mirvalo
