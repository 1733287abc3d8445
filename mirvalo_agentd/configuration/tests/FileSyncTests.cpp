// Checks the order in which files reach the disk: this test program puts its own fsync()
// and rename() in front of the C library's, and records what they were called on.

#include <gtest/gtest.h>

#include "MirvaloPlatform/AtomicFile.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::mutex recordMutex;
bool recording = false;
std::vector<std::string> recorded;

void record(std::string event)
{
    std::lock_guard lock(recordMutex);
    if (recording) recorded.push_back(std::move(event));
}

std::string pathOf(int fd)
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "?" : path.string();
}

class Recording {
public:
    Recording()
    {
        std::lock_guard lock(recordMutex);
        recorded.clear();
        recording = true;
    }
    ~Recording()
    {
        std::lock_guard lock(recordMutex);
        recording = false;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(recordMutex);
        return recorded;
    }
};

} // namespace

extern "C" int fsync(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    record("fsync " + pathOf(fd));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    record(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}

using namespace mirvalo;
namespace fs = std::filesystem;

TEST(FileSync, AtomicFileSyncsTheFileBeforeTheRenameAndTheFolderAfter)
{
    testsupport::TemporaryFolder folder;
    const fs::path root = fs::canonical(folder.path());
    const fs::path target = root / "control.json";
    testsupport::writeFile(target, "old");
    Recording recording;
    AtomicFile::write("new", target);
    const std::vector<std::string> expected{
        "fsync " + (root / ".control.json.tmp").string(),
        "rename " + (root / ".control.json.tmp").string() + " -> " + target.string(),
        "fsync " + root.string(),
    };
    EXPECT_EQ(recording.events(), expected);
}

TEST(FileSync, SecretsAreSyncedBeforeTheyReplaceTheOldValue)
{
    testsupport::TemporaryFolder folder;
    const fs::path root = fs::canonical(folder.path());
    FileSecretsStore store(root / "secrets");
    const std::vector<std::uint8_t> token{'t', 'o', 'k'};
    Recording recording;
    store.set("device/token", token);
    const fs::path secrets = root / "secrets";
    const std::vector<std::string> expected{
        "fsync " + (secrets / ".device_token.tmp").string(),
        "rename " + (secrets / ".device_token.tmp").string() + " -> " + (secrets / "device_token").string(),
        "fsync " + secrets.string(),
    };
    EXPECT_EQ(recording.events(), expected);
}
