#pragma once

// A fresh folder for one test, removed with everything in it when the test ends, and the two
// whole-file helpers the tests use around it.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirvalo::testsupport {

class TemporaryFolder {
public:
    // A folder named `prefix` and six random characters, made in `parent` (the system's
    // temporary folder unless a test needs a shorter path, for sockets).
    explicit TemporaryFolder(std::string_view prefix = "mirvalo-test",
        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    // Gives the owner back every permission on the folder first, so that a test that took
    // them away still leaves nothing behind.
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }
    // The same path as text, for the interfaces that take one.
    std::string file(const std::filesystem::path& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

// Writes `contents` to `path`, creating the missing folders on the way.
void writeFile(const std::filesystem::path& path, std::string_view contents);

std::string readFile(const std::filesystem::path& path);

} // namespace mirvalo::testsupport
