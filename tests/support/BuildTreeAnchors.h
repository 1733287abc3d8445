#pragma once

// The trust file of anchors that the programs of a test build tree read (the build setting
// MIRVALO_CODESIGN_ANCHORS_FILE, which scripts/test.sh points into the tree), written by a test
// that runs them signed. Needs root: the file and its folder must be root's.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

// Why the tree's own trust file cannot be used here, or nothing when it can.
inline std::optional<std::string> buildTreeAnchorsUnusable(const std::filesystem::path& trustFile)
{
    const std::string tree = MIRVALO_BINARY_DIR;
    if (trustFile.string().rfind(tree + "/", 0) != 0) {
        return "the build tree's trust file (" + trustFile.string() + ") is not its own; configure it with " +
               "-DMIRVALO_CODESIGN_ANCHORS_FILE=" + tree + "/codesign-trust/anchors.json";
    }
    return std::nullopt;
}

// Puts a trust file that lists `anchor` at `trustFile`, and puts back what was there (or nothing)
// when it goes. Tests of different programs may do so at once: each holds a lock beside the file
// for as long as its own stands there.
class BuildTreeAnchors {
public:
    BuildTreeAnchors(std::filesystem::path trustFile, const Ed25519PrivateKey& anchor)
        : trustFile_(std::move(trustFile))
    {
        std::filesystem::create_directories(trustFile_.parent_path());
        std::filesystem::permissions(trustFile_.parent_path(), std::filesystem::perms(0755));
        const std::string lockFile = trustFile_.string() + ".lock";
        lock_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        if (std::filesystem::exists(trustFile_)) previous_ = readFile(trustFile_);
        writeFile(trustFile_, R"({"anchors": [")" + Base64::encode(anchor.publicKey()) + "\"]}");
        std::filesystem::permissions(trustFile_, std::filesystem::perms(0644));
    }
    ~BuildTreeAnchors()
    {
        if (previous_) {
            writeFile(trustFile_, *previous_);
        } else {
            std::filesystem::remove(trustFile_);
        }
        if (lock_ >= 0) ::close(lock_);
    }
    BuildTreeAnchors(const BuildTreeAnchors&) = delete;
    BuildTreeAnchors& operator=(const BuildTreeAnchors&) = delete;

private:
    std::filesystem::path trustFile_;
    std::optional<std::string> previous_;
    int lock_ = -1;
};

} // namespace mirvalo::testsupport
