/*
 * Makes a uniquely named folder that its object owns and removes, and reads and writes whole files
 * as unchanged bytes, throwing when a file cannot be opened.
 */
#include "tests/support/TemporaryFolder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mirvalo::testsupport {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(std::string_view prefix, const fs::path& parent)
{
    // `mkdtemp` overwrites the six X in place, so `pattern` holds the real name afterwards, such
    // as `mirvalo-test-a1B2c3` in `parent`.
    std::string pattern = (parent / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // The `error_code` overloads report failures without throwing, which a destructor must not do.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, std::string_view contents)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Only a failed open throws; an empty file gives an empty string.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace mirvalo::testsupport
