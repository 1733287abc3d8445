// Zip archives through the real zip and unzip programs.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MirvaloPlatform/SystemError.h"
#include "mirvalo_agentd/diagnostics/Archiver.h"
#include "mirvalo_agentd/diagnostics/tests/DiagTestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::entries;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable of this process for the length of a test.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

// A zip archive of stored (uncompressed) entries, written byte by byte, so that a test can hold what the zip
// program never makes: the same name twice.
class StoredZip {
public:
    void add(const std::string& name, const std::string& content)
    {
        const std::uint32_t crc = crc32(content);
        std::string local;
        put(local, 0x04034b50, 4);
        put(local, 10, 2); // version needed
        put(local, 0, 2);  // flags
        put(local, 0, 2);  // stored
        put(local, 0, 2);  // time
        put(local, 0x21, 2); // 1980-01-01
        put(local, crc, 4);
        put(local, content.size(), 4);
        put(local, content.size(), 4);
        put(local, name.size(), 2);
        put(local, 0, 2);
        local += name;
        local += content;

        put(central_, 0x02014b50, 4);
        put(central_, 0x031e, 2); // made by: Unix
        put(central_, 10, 2);
        put(central_, 0, 2);
        put(central_, 0, 2);
        put(central_, 0, 2);
        put(central_, 0x21, 2);
        put(central_, crc, 4);
        put(central_, content.size(), 4);
        put(central_, content.size(), 4);
        put(central_, name.size(), 2);
        put(central_, 0, 2); // extra
        put(central_, 0, 2); // comment
        put(central_, 0, 2); // disk
        put(central_, 0, 2); // internal attributes
        put(central_, 0100644u << 16, 4);
        put(central_, body_.size(), 4);
        central_ += name;

        body_ += local;
        ++count_;
    }

    std::string bytes() const
    {
        std::string out = body_ + central_;
        put(out, 0x06054b50, 4);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, count_, 2);
        put(out, count_, 2);
        put(out, central_.size(), 4);
        put(out, body_.size(), 4);
        put(out, 0, 2);
        return out;
    }

private:
    static void put(std::string& out, std::uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }

    static std::uint32_t crc32(const std::string& data)
    {
        std::uint32_t crc = 0xffffffffu;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }

    std::string body_;
    std::string central_;
    std::size_t count_ = 0;
};

class ArchiverTest : public ::testing::Test {
protected:
    // A folder with one file and one subfolder with one file.
    fs::path packable(const std::string& name = "bundle")
    {
        writeFile(folder / name / "a.txt", "uno");
        writeFile(folder / name / "sub" / "b.txt", "dos");
        return folder / name;
    }

    // A fake program: a shell script with this body.
    fs::path script(const std::string& name, const std::string& body)
    {
        writeFile(folder / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(folder / name, fs::perms::owner_all);
        return folder / name;
    }

    TemporaryFolder folder;
};

} // namespace

TEST_F(ArchiverTest, ZipPacksTheFolderContentIntoAFreshPrivateArchive)
{
    // Options handed through the environment would change the entries (-j keeps no folders).
    const ScopedVariable zipOptions("ZIPOPT", "-j");
    const ScopedVariable zipArguments("ZIP", "-j");
    const fs::path archive = folder / "out" / "bundle.zip";
    fs::create_directory(folder / "out");
    Archiver::zip(packable(), archive);

    EXPECT_EQ(entries(archive), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
    EXPECT_EQ(testsupport::modeOf(archive), 0600u);
    // Only the archive is left beside it.
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"bundle.zip"});

    // Packing another folder to the same path replaces the archive whole instead of adding to it.
    writeFile(folder / "other" / "c.txt", "tres");
    Archiver::zip(folder / "other", archive);
    EXPECT_EQ(entries(archive), std::set<std::string>{"c.txt"});
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"bundle.zip"});

    // A relative archive path counts from where the caller stands, not from the packed folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    Archiver::zip(folder / "bundle", "relative.zip");
    fs::current_path(previous);
    EXPECT_EQ(entries(folder / "relative.zip"), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}

TEST_F(ArchiverTest, ZipFailuresLeaveNothingNewAndKeepTheEarlierArchive)
{
    const fs::path archive = folder / "out" / "bundle.zip";
    writeFile(archive, "anterior");
    // A zip that writes half an archive where it was told to, then fails.
    const Archiver::Programs failing{.zip = script("zip", "echo parcial > \"$4\"; exit 12").string()};
    try {
        Archiver::zip(packable(), archive, failing);
        FAIL() << "no failure";
    } catch (const ArchiveError& error) {
        EXPECT_EQ(error.description(), "zip falló (diag 12)");
        EXPECT_EQ(error.status(), 12);
        EXPECT_EQ(error.program(), ArchiveError::Program::zip);
    }
    EXPECT_EQ(readFile(archive), "anterior");
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"bundle.zip"});

    // A program that cannot be started: the system's error.
    try {
        Archiver::zip(folder / "bundle", archive, {.zip = (folder / "ausente").string()});
        FAIL() << "no failure";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_TRUE(error.description().starts_with("no se pudo iniciar " + (folder / "ausente").string()))
            << error.description();
    }
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"bundle.zip"});
}

TEST_F(ArchiverTest, ExtractCreatesTheFolderAndReportsUnzipsStatus)
{
    const ScopedVariable unzipOptions("UNZIP", "-j");
    const ScopedVariable unzipMoreOptions("UNZIPOPT", "-j");
    Archiver::zip(packable(), folder / "bundle.zip");
    const fs::path destination = folder / "missing" / "nested" / "out";
    Archiver::extract(folder / "bundle.zip", destination);
    EXPECT_EQ(readFile(destination / "a.txt"), "uno");
    EXPECT_EQ(readFile(destination / "sub" / "b.txt"), "dos");

    // A file that is already there is kept.
    writeFile(destination / "a.txt", "propio");
    Archiver::extract(folder / "bundle.zip", destination);
    EXPECT_EQ(readFile(destination / "a.txt"), "propio");

    writeFile(folder / "not.zip", "esto no es un zip");
    try {
        Archiver::extract(folder / "not.zip", folder / "x");
        FAIL() << "no failure";
    } catch (const ArchiveError& error) {
        EXPECT_EQ(error.description(), "unzip falló (diag 9)");
        EXPECT_EQ(error.status(), 9);
        EXPECT_EQ(error.program(), ArchiveError::Program::unzip);
    }

    // A destination that cannot be made: the file-system error, and unzip never starts.
    const fs::path marker = folder / "started";
    const Archiver::Programs recording{.unzip = script("unzip", "touch " + marker.string()).string()};
    EXPECT_THROW(Archiver::extract(folder / "bundle.zip", folder / "not.zip" / "out", recording), SystemError);
    EXPECT_FALSE(fs::exists(marker));
}

// The programs read no terminal and no standard input: under a controlling terminal, an archive with a
// repeated entry extracts (the first copy stays) and one with a password fails, instead of either waiting for
// an answer for ever.
TEST_F(ArchiverTest, NoQuestionReachesATerminal)
{
    StoredZip repeated;
    repeated.add("a.txt", "primero");
    repeated.add("a.txt", "segundo");
    writeFile(folder / "repeated.zip", repeated.bytes());
    writeFile(folder / "plain" / "s.txt", "secreto");
    const testsupport::ProgramResult encrypted = testsupport::runProgram(
        "/usr/bin/zip", {"-q", "-P", "clave", (folder / "encrypted.zip").string(), "s.txt"}, {},
        {.workingDirectory = folder / "plain"});
    ASSERT_EQ(encrypted.status, 0) << encrypted.errors;

    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session led by this process, with the terminal as its controlling terminal.
        int outcome = 0;
        try {
            Archiver::extract(folder / "repeated.zip", folder / "one");
            outcome |= 1;
        } catch (...) {
        }
        try {
            Archiver::extract(folder / "encrypted.zip", folder / "two");
        } catch (const ArchiveError&) {
            outcome |= 2;
        } catch (...) {
        }
        ::_exit(outcome);
    }
    // Whatever the programs write to the terminal is read and dropped; a child that hangs is a failure.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{terminal, POLLIN, 0};
        if (::poll(&entry, 1, 50) > 0) {
            std::array<char, 256> drained{};
            (void)!::read(terminal, drained.data(), drained.size());
        }
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(terminal);
        FAIL() << "the extraction waited for the terminal";
    }
    ::close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(readFile(folder / "one" / "a.txt"), "primero");
    EXPECT_FALSE(fs::exists(folder / "two" / "s.txt"));
}
