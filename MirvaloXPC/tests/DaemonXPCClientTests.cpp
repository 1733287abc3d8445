/*
 * Drives a real DaemonXPCClient against a scriptable daemon running as a separate process on a
 * Unix socket. Each test takes its socket path from the fixture, and most start a TestDaemon
 * there, which returns from its constructor only once the daemon has reported that it accepts
 * clients. The operation name in a request picks the daemon's behaviour, and the test checks
 * either the decoded response or the kind and text of the exception. The last test opens raw
 * sockets beside the client and compares the daemon's /proc figures before and after.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloXPC/DaemonXPCClient.h"
#include "tests/support/TemporaryFolder.h"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace mirvalo {
namespace {

using namespace std::chrono_literals;

// The scriptable daemon (tests/daemon/XPCTestDaemon.cpp) in a process of its own.
class TestDaemon {
public:
    // `connectionsPerUser`: the daemon's bound on the connections one user holds open.
    explicit TestDaemon(const std::string& socketPath, std::optional<std::size_t> connectionsPerUser = std::nullopt)
    {
        int output[2];
        // Close-on-exec keeps both pipe ends out of the daemon; the copy made by adddup2 on its
        // standard output does not carry the flag and survives the exec.
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const char* program = MIRVALO_XPC_TEST_DAEMON;
        // Must outlive the spawn, since argv points into its buffer. Without a bound the third
        // argv slot is null and ends the list early, so the daemon sees only the socket path.
        const std::string bound = connectionsPerUser ? std::to_string(*connectionsPerUser) : std::string();
        char* const argv[] = {const_cast<char*>(program), const_cast<char*>(socketPath.c_str()),
                              connectionsPerUser ? const_cast<char*>(bound.c_str()) : nullptr, nullptr};
        const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        if (spawned != 0) {
            ::close(output[0]);
            throw std::runtime_error("posix_spawn");
        }
        // It says "listo" once it accepts clients.
        std::string said;
        pollfd ready{output[0], POLLIN, 0};
        char buffer[64];
        // One read may bring only part of the line, so pieces are gathered until the newline. The
        // 60 seconds apply to each poll, not to the loop as a whole.
        while (said.find('\n') == std::string::npos && ::poll(&ready, 1, 60000) == 1) {
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(output[0]);
        if (said != "listo\n") {
            // The destructor does not run when a constructor throws, so the child has to be killed
            // and reaped here.
            stop();
            throw std::runtime_error("the test daemon did not start: '" + said + "'");
        }
    }
    ~TestDaemon() { stop(); }

    pid_t pid() const { return pid_; }

    // Waits for the process to end by itself; its exit status.
    int waitForExit()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the pid may be given to another process; -1 keeps the destructor from
        // signalling it.
        pid_ = -1;
        return status;
    }

private:
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Positive while there is a child to reap, -1 otherwise.
    pid_t pid_ = -1;
};

// What /proc says of a process: its threads, resident memory and open descriptors.
struct ProcessFigures {
    long threads = -1;
    long residentKiB = -1;
    std::size_t descriptors = 0;
};

// Reads a live snapshot, so two calls can differ. Figures that cannot be read keep their defaults:
// -1 for threads and memory, 0 for descriptors.
ProcessFigures figuresOf(pid_t pid)
{
    ProcessFigures figures;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offsets are the label lengths, and std::stol skips leading blanks and stops at the
        // unit: "VmRSS:   5124 kB" gives 5124.
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) figures.residentKiB = std::stol(line.substr(6));
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder + "/fd", error); !error && it != decltype(it)();
         it.increment(error))
        ++figures.descriptors;
    return figures;
}

// A bare socket connected to `path`; invalid when nothing accepts.
FileDescriptor connectRaw(const std::string& path)
{
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the zeroed array keeps the terminating null; a longer
    // path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

class DaemonXPCClientTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    // Initialised after the folder it depends on, so the two members must stay in this order. Each
    // test gets a fresh fixture and thus its own path.
    std::string path = folder.file("daemon.sock");
};

// Returns the description so that callers can compare the whole text. When the request succeeds,
// the fallback string makes that comparison fail; other exception types pass through to the test.
std::string transportFailure(DaemonXPCClient& client, const DaemonRequest& request)
{
    try {
        client.request(request);
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.kind(), DaemonClientError::Kind::transport);
        return error.description();
    }
    return "no transport error";
}

// Gives -1 when the result, the member or its numeric value is missing, which no real pid or
// request count equals.
double resultNumber(const DaemonResponse& response, std::string_view key)
{
    const JSONValue* member = response.result ? response.result->find(key) : nullptr;
    return member && member->numberValue() ? *member->numberValue() : -1;
}

TEST_F(DaemonXPCClientTest, TheDaemonSeesTheCallersRealPidAndUid)
{
    TestDaemon daemon(path);
    DaemonXPCClient client(path);
    const DaemonResponse response = client.request(DaemonRequest("echo", {{"path", "/var/x"}}));
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(resultNumber(response, "pid"), ::getpid());
    EXPECT_EQ(resultNumber(response, "uid"), ::getuid());
    EXPECT_EQ(*response.result->find("args"), JSONValue(JSONValue::Object{{"path", "/var/x"}}));
}

TEST_F(DaemonXPCClientTest, ARefusalIsAResponseNotAFailure)
{
    TestDaemon daemon(path);
    DaemonXPCClient client(path);
    const DaemonResponse response = client.request(DaemonRequest("notGranted", {}));
    EXPECT_FALSE(response.ok);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(*response.error, DaemonWireError::notGranted("fs.readProtectedPath", std::nullopt));
}

TEST_F(DaemonXPCClientTest, RequestsAnsweredInReverseOrderEachGetTheirOwnResponse)
{
    TestDaemon daemon(path);
    DaemonXPCClient client(path);
    // The daemon holds "hold" until "release" arrives, and answers "release" first.
    auto hold = std::async(std::launch::async, [&] { return client.request(DaemonRequest("hold", {})); });
    // Either request may arrive first: the daemon's "release" handler waits up to 60 seconds for a
    // held message. Both calls block until answered, hence a thread for each.
    auto release = std::async(std::launch::async, [&] { return client.request(DaemonRequest("release", {})); });
    EXPECT_EQ(release.get().result, JSONValue("release"));
    EXPECT_EQ(hold.get().result, JSONValue("hold"));
}

TEST_F(DaemonXPCClientTest, TransportFailuresSayTheDaemonIsUnavailable)
{
    // Making a client for a name nobody serves succeeds; the failure shows at the request.
    DaemonXPCClient absent(path);
    EXPECT_EQ(transportFailure(absent, DaemonRequest("echo", {})),
              "daemon no disponible: conexión XPC inválida: nadie escucha en " + path);

    TestDaemon daemon(path);
    // A reply without payload is told apart whatever the machine's load; only the silent daemon
    // needs the short time-out.
    DaemonXPCClient client(path);
    EXPECT_EQ(transportFailure(client, DaemonRequest("noPayload", {})), "daemon no disponible: reply sin payload de respuesta");
    DaemonXPCClient impatient(path, 200ms);
    EXPECT_EQ(transportFailure(impatient, DaemonRequest("silent", {})), "daemon no disponible: tiempo de espera agotado");
}

TEST_F(DaemonXPCClientTest, AResponseThatDoesNotDecodeThrowsTheDecodersError)
{
    TestDaemon daemon(path);
    DaemonXPCClient client(path);
    EXPECT_THROW(client.request(DaemonRequest("notJSON", {})), DecodingError);
}

TEST_F(DaemonXPCClientTest, ARequestThatCannotBeEncodedIsNotSent)
{
    DaemonXPCClient client(path); // nothing listens: a send would fail otherwise
    // NaN has no JSON form. Expecting EncodingError shows that encoding comes before the
    // connection, as trying to connect first would give a transport error.
    EXPECT_THROW(client.request(DaemonRequest("echo", {{"n", std::numeric_limits<double>::quiet_NaN()}})), EncodingError);
}

TEST_F(DaemonXPCClientTest, ADaemonThatExitsFailsTheRequestInFlightAndTheNextOneReconnects)
{
    // Declared outside the block so that the same client outlives the first daemon and has to
    // connect anew to the second.
    DaemonXPCClient client(path);
    {
        TestDaemon daemon(path);
        EXPECT_TRUE(client.request(DaemonRequest("echo", {})).ok);
        EXPECT_EQ(transportFailure(client, DaemonRequest("exit", {})), "daemon no disponible: conexión XPC interrumpida");
        // Waiting here makes sure the first process is gone before another starts on the same
        // path, and that it ended by its own exit with status 0.
        const int status = daemon.waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TestDaemon again(path); // it replaces the socket file the first one left behind
    const DaemonResponse response = client.request(DaemonRequest("echo", {}));
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(resultNumber(response, "pid"), ::getpid());
}

TEST_F(DaemonXPCClientTest, AfterCloseRequestsFailAndReachNothing)
{
    TestDaemon daemon(path);
    DaemonXPCClient client(path);
    EXPECT_EQ(resultNumber(client.request(DaemonRequest("count", {})), "requests"), 1);
    client.close();
    EXPECT_EQ(transportFailure(client, DaemonRequest("count", {})), "daemon no disponible: conexión XPC inválida: conexión cancelada");

    DaemonXPCClient another(path);
    // The counter belongs to the daemon process, not to a connection. The first client's request
    // made it 1 and this one makes it 2; a request that had slipped out after the close would make
    // it 3.
    EXPECT_EQ(resultNumber(another.request(DaemonRequest("count", {})), "requests"), 2);
}


// The daemon's socket is open to every local user. Thousands of idle connections from one
// client cost the daemon no thread each and a bounded amount of memory, while another
// client's requests are still answered.
TEST_F(DaemonXPCClientTest, ThousandsOfIdleConnectionsCostTheDaemonNoThreadEach)
{
    constexpr std::size_t idle = 3000;
    // Both ends of every connection are open in this process and, inherited, in the daemon.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // With 3000 idle connections this is 6256: two descriptors per connection plus 256 for
    // everything else.
    const rlim_t needed = 2 * idle + 256;
    if (original.rlim_max < needed) GTEST_SKIP() << "RLIMIT_NOFILE below " << needed;
    rlimit raised = original;
    raised.rlim_cur = std::max(original.rlim_cur, needed);
    // Raised before the daemon is spawned, because a child inherits the limit in force at that
    // moment.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Puts the limit back on every way out of the test, including a failed ASSERT, which returns
    // early.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};

    // The bound of 3016 leaves room for the two clients, which count against the same user as the
    // idle connections.
    TestDaemon daemon(path, idle + 16);
    DaemonXPCClient client(path);
    ASSERT_TRUE(client.request(DaemonRequest("count", {})).ok); // every thread the daemon uses is up
    const ProcessFigures before = figuresOf(daemon.pid());

    std::vector<FileDescriptor> flood;
    flood.reserve(idle);
    for (std::size_t i = 0; i < idle; ++i) {
        flood.push_back(connectRaw(path));
        ASSERT_TRUE(flood.back()) << "connection " << i;
    }
    // Accepted, every one of them: the daemon holds their descriptors.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // A connect can succeed while the connection still sits in the listen queue, so the descriptor
    // count is what shows acceptance. If the deadline passes, the loop just ends and the
    // descriptor check below reports the shortfall.
    while (figuresOf(daemon.pid()).descriptors < before.descriptors + idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);

    // A new connection made while the idle ones are still open, so it tests accepting as well as
    // answering; the older client is asked next.
    DaemonXPCClient other(path);
    const DaemonResponse answered = other.request(DaemonRequest("echo", {}));
    EXPECT_TRUE(answered.ok);
    EXPECT_TRUE(client.request(DaemonRequest("count", {})).ok);

    const ProcessFigures after = figuresOf(daemon.pid());
    std::printf("%zu conexiones inactivas: hilos %ld -> %ld, RSS %ld KiB -> %ld KiB, descriptores %zu -> %zu\n", idle,
                before.threads, after.threads, before.residentKiB, after.residentKiB, before.descriptors,
                after.descriptors);
    EXPECT_GE(after.descriptors, before.descriptors + idle);
    // A margin of two threads in all, whereas a thread per connection would add 3000.
    EXPECT_LE(after.threads, before.threads + 2);
    // For 3000 connections the growth must stay below 48000 KiB.
    EXPECT_LT(after.residentKiB - before.residentKiB, static_cast<long>(idle * 16)); // under 16 KiB each
}

} // namespace
} // namespace mirvalo
