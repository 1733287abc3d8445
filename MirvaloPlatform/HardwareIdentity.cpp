/*
 * Reads the machine's identifier from a file and turns a read failure into an empty result.
 */
#include "MirvaloPlatform/HardwareIdentity.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo::HardwareIdentity {

std::optional<std::string> machineId(const std::filesystem::path& file)
{
    std::string text;
    try {
        text = readWholeFile(file);
    } catch (const SystemError&) {
        return std::nullopt;
    }
    // Just one line end is removed; a file holding only that counts as empty.
    if (text.ends_with('\n')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace mirvalo::HardwareIdentity
