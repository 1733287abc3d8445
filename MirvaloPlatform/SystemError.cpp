#include "MirvaloPlatform/SystemError.h"

#include <cstring>

#include <fmt/format.h>

namespace mirvalo {

std::string systemErrorText(int code)
{
    // strerrordesc_np gives the C locale's text and is thread-safe.
    if (const char* text = strerrordesc_np(code)) return text;
    return fmt::format("error desconocido {}", code);
}

SystemError::SystemError(int code, std::string_view action, const std::filesystem::path& path)
    : Error(fmt::format("{} {}: {} (errno {})", action, path.string(), systemErrorText(code), code)), code_(code)
{
}

} // namespace mirvalo
