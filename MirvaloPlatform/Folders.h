#pragma once

#include <filesystem>
#include <sys/types.h>

namespace mirvalo::Folders {

// Creates `folder`, and every missing folder above it, with exactly `mode`. A folder that
// exists already is no error and keeps its mode. Fails with SystemError ("no se pudo crear
// la carpeta") for the first folder that cannot be created; the ones made before it stay.
void create(const std::filesystem::path& folder, mode_t mode);

} // namespace mirvalo::Folders
