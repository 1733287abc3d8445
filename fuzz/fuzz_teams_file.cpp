// "vendor/teams.json", the Team ID allowlist of the code-signature gate, as the gate loads it:
// whatever the file holds, loading never fails; a file that decodes gives exactly its revision
// and Team IDs, any other gives the allowlist that admits nothing, after one critical line.
//
// Input: the bytes of the file. The decoder's own sources are built into this program (the
// code-signing library brings the whole async kit with it).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MirvaloCodeSign/TeamTrust.h"
#include "MirvaloRuntime/Logger.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

const fs::path* root = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    root = &fuzz::scratchFolder();
    fs::create_directories(*root / "vendor");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::asText(data, size);
    fuzz::writeFile(*root / "vendor" / TeamTrust::teamsFile, text);

    std::vector<std::string> lines;
    Logger logger("net.kelvandor.mirvalo.agentd", "TeamTrust");
    logger.setSink([&](std::string_view line) { lines.emplace_back(line); });

    const std::optional<TeamTrust> loaded = TeamTrust::loadIfProvisioned(*root, logger);
    fuzz::check(loaded.has_value(), "un archivo legible no provee el gate");
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    const std::optional<TeamTrust> decoded = tree ? fuzz::decodeRecord<TeamTrust>(*tree) : std::nullopt;
    if (decoded) {
        fuzz::check(*loaded == *decoded && lines.empty(), "un archivo válido no se carga tal cual");
    } else {
        fuzz::check(*loaded == TeamTrust{}, "un archivo inválido no da el gate que no admite a nadie");
        fuzz::check(lines.size() == 1 && lines[0].find(" critical ") != std::string::npos,
                    "un archivo inválido no deja una línea critical");
    }
    return 0;
}
