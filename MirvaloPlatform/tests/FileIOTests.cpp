#include <gtest/gtest.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mirvalo;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

using Name = TemporarySibling::Name;

// What `action` threw, as the user reads it; "" when it did not throw.
std::string failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const SystemError& error) {
        return error.description();
    }
    return "";
}

std::vector<fs::path> entriesOf(const fs::path& folder)
{
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

TEST(FileIO, ReadWholeFile)
{
    testsupport::TemporaryFolder root;
    std::string large(300000, 'x');
    large[12345] = '\0';
    writeFile(root / "f", large);
    EXPECT_EQ(readWholeFile(root / "f"), large);
    writeFile(root / "empty", "");
    EXPECT_EQ(readWholeFile(root / "empty"), "");

    try {
        readWholeFile(root / "missing");
        FAIL() << "no error";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(error.description(),
                  "no se pudo leer " + (root / "missing").string() + ": No such file or directory (errno 2)");
    }
    EXPECT_THROW(readWholeFile(root.path()), SystemError); // a folder: EISDIR
}

TEST(FileIO, EachFailureNamesThePathItWasGiven)
{
    testsupport::TemporaryFolder root;
    writeFile(root / "f", "x");
    const FileDescriptor readOnly(::open((root / "f").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor writeOnly(::open((root / "f").c_str(), O_WRONLY | O_CLOEXEC));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const FileDescriptor pipeIn(pipeEnds[0]);
    const FileDescriptor pipeOut(pipeEnds[1]);

    struct Case {
        const char* what;
        std::function<void()> action;
        std::string expected;
    };
    const Case cases[] = {
        {"reading a folder", [&] { readWholeFile(root.path()); },
         "no se pudo leer " + root.path().string() + ": Is a directory (errno 21)"},
        {"reading a descriptor open for writing", [&] { readWholeFile(writeOnly.get(), "/shown/file"); },
         "no se pudo leer /shown/file: Bad file descriptor (errno 9)"},
        {"writing a descriptor open for reading", [&] { writeAll(readOnly.get(), "bytes", "/shown/out"); },
         "no se pudo escribir /shown/out: Bad file descriptor (errno 9)"},
        {"syncing a pipe", [&] { syncFile(pipeOut.get(), "the pipe"); },
         "no se pudo escribir the pipe: Invalid argument (errno 22)"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.action), c.expected) << c.what;
    // Nothing to write touches nothing, even a descriptor that cannot be written.
    EXPECT_EQ(failureOf([&] { writeAll(readOnly.get(), "", "/shown/out"); }), "");
}

namespace {

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

} // namespace

TEST(FileIO, WriteAllPushesALargeBufferThroughAPipeDespiteSignals)
{
    // A handler without SA_RESTART: a signal that lands while the write waits for room ends it
    // early, with part of the bytes taken or with EINTR.
    struct sigaction interrupt {};
    interrupt.sa_handler = countInterruption;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &interrupt, &previous), 0);
    // Should the reader stop early, the writer fails with EPIPE rather than ending the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    FileDescriptor reading(pipeEnds[0]);
    FileDescriptor writing(pipeEnds[1]);

    std::string sent(8 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 65536);

    std::string failure = "not finished";
    std::thread thread([&] {
        try {
            writeAll(writing.get(), sent, "the pipe");
            failure.clear();
        } catch (const SystemError& error) {
            failure = error.description();
        }
        writing.reset();
    });
    const pthread_t writer = thread.native_handle();

    // The reader takes small pieces and signals the writer before each, so the writer is
    // interrupted again and again while the pipe is full.
    std::string received;
    char buffer[4096];
    for (;;) {
        ::pthread_kill(writer, SIGUSR2);
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            EXPECT_EQ(got, 0) << systemErrorText(errno);
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    reading.reset();
    thread.join();
    ::sigaction(SIGUSR2, &previous, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

TEST(FileIO, TemporarySiblingNotCommittedIsRemovedAndTheTargetUntouched)
{
    for (const Name name : {Name::fixed, Name::unique}) {
        SCOPED_TRACE(name == Name::fixed ? "fixed" : "unique");
        testsupport::TemporaryFolder folder;
        const fs::path target = folder / "state.json";
        writeFile(target, "old");
        fs::path made;
        {
            TemporarySibling sibling(target, name);
            made = sibling.path();
            EXPECT_EQ(made.parent_path(), folder.path());
            const std::string shown = made.filename().string();
            if (name == Name::fixed) {
                EXPECT_EQ(shown, ".state.json.tmp");
            } else {
                EXPECT_EQ(shown.rfind(".state.json.tmp-", 0), 0u) << shown;
                EXPECT_EQ(shown.size(), std::string(".state.json.tmp-XXXXXX").size()) << shown;
            }
            EXPECT_TRUE(::fcntl(sibling.fd(), F_GETFD) & FD_CLOEXEC);
            sibling.write("new and unfinished");
            sibling.sync();
            EXPECT_EQ(readFile(made), "new and unfinished");
            EXPECT_EQ(readFile(target), "old");
        }
        EXPECT_FALSE(fs::exists(made));
        EXPECT_EQ(entriesOf(folder.path()), std::vector<fs::path>{"state.json"});
        EXPECT_EQ(readFile(target), "old");
    }
}

TEST(FileIO, CommittedSiblingReplacesTheTargetWholeWithExactlyItsMode)
{
    struct Case {
        Name name;
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {
        {Name::fixed, 0022, 0600}, {Name::fixed, 0077, 0644}, {Name::fixed, 0, 0640},
        {Name::unique, 0022, 0600}, {Name::unique, 0077, 0644}, {Name::unique, 0, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.name == Name::fixed ? "fixed" : "unique") << " umask " << std::oct
                                          << c.umask << " mode " << c.mode);
        testsupport::TemporaryFolder folder;
        const fs::path target = folder / "token";
        writeFile(target, "old content");
        fs::permissions(target, fs::perms(0666));
        // A temporary file a crash left behind, readable by everyone and longer than the new content.
        writeFile(folder / ".token.tmp", "stale and longer than the new one");
        fs::permissions(folder / ".token.tmp", fs::perms(0666));
        // A reader that holds the old file keeps seeing it whole.
        const FileDescriptor oldReader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(oldReader);

        const mode_t previousUmask = ::umask(c.umask);
        {
            TemporarySibling sibling(target, c.name, c.mode);
            ::umask(previousUmask);
            EXPECT_EQ(modeOf(sibling.path()), c.mode) << "before any byte is written";
            sibling.write("new");
            sibling.sync();
            sibling.commit();
            EXPECT_FALSE(fs::exists(sibling.path()));
        }
        EXPECT_EQ(readFile(target), "new");
        EXPECT_EQ(modeOf(target), c.mode);
        EXPECT_EQ(readWholeFile(oldReader.get(), "old"), "old content");
        std::vector<fs::path> expected{"token"};
        if (c.name == Name::unique) expected.insert(expected.begin(), ".token.tmp"); // not its to remove
        EXPECT_EQ(entriesOf(folder.path()), expected);
    }
}

TEST(FileIO, AFixedSiblingLeftBehindIsReplacedWithTheDefaultMode)
{
    testsupport::TemporaryFolder folder;
    const fs::path target = folder / "grants.json";
    // A crash left the temporary behind, with a mode the default would not give.
    writeFile(folder / ".grants.json.tmp", "stale");
    fs::permissions(folder / ".grants.json.tmp", fs::perms(0600));
    const mode_t previousUmask = ::umask(0022);
    {
        TemporarySibling sibling(target, TemporarySibling::Name::fixed);
        ::umask(previousUmask);
        EXPECT_EQ(modeOf(sibling.path()), 0644u);
        sibling.write("{}");
        sibling.commit();
    }
    EXPECT_EQ(readFile(target), "{}");
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST(FileIO, TemporarySiblingFailuresNameThePathAndLeaveNothingBehind)
{
    testsupport::TemporaryFolder folder;
    const fs::path target = folder / "record";
    writeFile(target, "kept");
    // Where the fixed sibling goes stands something that cannot be opened for writing.
    fs::create_directory(folder / ".record.tmp");
    const fs::path missing = folder / "missing" / "record";

    struct Case {
        const char* what;
        std::function<void()> action;
        std::string expected;
    };
    const Case cases[] = {
        {"fixed name taken by a folder", [&] { TemporarySibling(target, Name::fixed); },
         "no se pudo escribir " + (folder / ".record.tmp").string() + ": Is a directory (errno 21)"},
        {"fixed name in a missing folder", [&] { TemporarySibling(missing, Name::fixed); },
         "no se pudo escribir " + (folder / "missing" / ".record.tmp").string() +
             ": No such file or directory (errno 2)"},
        {"unique name in a missing folder", [&] { TemporarySibling(missing, Name::unique); },
         "no se pudo crear un archivo temporal junto a " + missing.string() + ": No such file or directory (errno 2)"},
        {"rename over a folder",
         [&] {
             writeFile(folder / "busy" / "inside", "x");
             TemporarySibling sibling(folder / "busy", Name::unique, 0600);
             sibling.write("never placed");
             sibling.commit();
         },
         "no se pudo reemplazar " + (folder / "busy").string() + ": Is a directory (errno 21)"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.action), c.expected) << c.what;
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_EQ(entriesOf(folder.path()), (std::vector<fs::path>{".record.tmp", "busy", "record"}));
    EXPECT_EQ(entriesOf(folder / "busy"), std::vector<fs::path>{"inside"});
}
