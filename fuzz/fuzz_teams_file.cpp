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

fs::path* root = nullptr;

void removeRoot()
{
    std::error_code ignored;
    if (root) fs::remove_all(*root, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/mirvalo-fuzz-teams-XXXXXX";
    if (!::mkdtemp(folder)) fuzz::fail("no se pudo crear la carpeta temporal");
    root = new fs::path(folder);
    fs::create_directories(*root / "vendor");
    std::atexit(removeRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::asText(data, size);
    {
        std::ofstream out(*root / "vendor" / TeamTrust::teamsFile, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) fuzz::fail("no se pudo escribir vendor/teams.json");
    }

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
