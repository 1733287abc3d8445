#include "MirvaloPlatform/ProcessImage.h"

#include <string>
#include <system_error>

namespace mirvalo::ProcessImage {

std::optional<std::filesystem::path> executablePath(const ProcessHandle& process)
{
    std::error_code error;
    std::filesystem::path image =
        std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", error);
    if (error) return std::nullopt;
    if (!process.sendSignal(0)) return std::nullopt;
    return image;
}

} // namespace mirvalo::ProcessImage
