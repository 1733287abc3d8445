// The agent's life as a user sees it: start-up on a temporary root, the files it leaves, the
// stop on SIGTERM or SIGINT, and how it treats signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::RunningProgram;
using testsupport::TemporaryFolder;
using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readIfPresent;
namespace fs = std::filesystem;

namespace {

// The value of one "Name:\t<hex>" signal mask of /proc/<pid>/status.
std::uint64_t signalMask(pid_t pid, const std::string& name)
{
    // When the process is gone the stream fails to open, the loop reads nothing and the result is
    // 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 matches only at the start of the line. stoull skips the tab after
        // the colon and reads base 16, so "SigCgt:\t0000000000004002" gives 0x4002.
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    return 0;
}

bool inMask(std::uint64_t mask, int signal)
{
    // Signal n is bit n - 1, as signals count from 1: SIGTERM (15) is bit 14, so it is in 0x4002,
    // and so is SIGINT (2) through bit 1. A signal of 0 would make the shift count negative, which
    // is undefined.
    return (mask >> (signal - 1)) & 1u;
}

// The pids the test service wrote to "starts.log", one per start.
std::vector<pid_t> startsOf(const fs::path& bundle)
{
    // A log that does not exist yet reads as empty text and gives no pids, so tests can poll this
    // before the first start.
    std::vector<pid_t> pids;
    std::istringstream lines(readIfPresent(bundle / "bin/starts.log"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return pids;
}

bool processExists(pid_t pid)
{
    // Signal 0 checks for the process without sending anything. A process that ended but was not
    // reaped still counts as existing, so a false result after a stop also shows that the service
    // was reaped.
    return ::kill(pid, 0) == 0;
}

// A bus client by hand: a connection to the socket at `path`, that sends one frame and reads
// the answer's payload (nothing when the connection ends or stays silent for a minute).
class RawBusClient {
public:
    // A failed connect does not throw; it is kept in connected_, which tests assert before the
    // first exchange.
    explicit RawBusClient(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most size - 1 bytes are copied into the zeroed address, so the path stays terminated.
        // A longer path would be cut and would name another socket.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The timeout holds for each recv call and turns a silent agent into a failed read instead
        // of a test that hangs.
        const timeval patience{60, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool connected() const { return connected_; }

    std::optional<std::string> exchange(std::string_view payload)
    {
        const std::string frame = Framing::encode(payload);
        // MSG_NOSIGNAL makes a connection closed by the agent an error here; otherwise SIGPIPE
        // could end the whole test program. A partial send counts as a failure too.
        if (::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return std::nullopt;
        unsigned char header[4];
        if (!readExactly(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
        // The length comes first, most significant byte first: 00 00 01 02 means 258 bytes. The
        // first byte is widened before its shift, since a value of 128 or more shifted by 24 would
        // not fit a 32-bit int.
        std::string answer((std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3], '\0');
        // A length of zero needs no recv and gives an empty string, which callers can tell from
        // the nullopt of a failed read.
        if (!readExactly(answer.data(), answer.size())) return std::nullopt;
        return answer;
    }

private:
    bool readExactly(char* into, std::size_t count)
    {
        // A stream socket may deliver a frame in pieces, so the loop goes on until the count is
        // reached.
        while (count > 0) {
            const ssize_t got = ::recv(fd_.get(), into, count, 0);
            // Zero means that the other side closed the connection; a negative value is an error
            // or the receive timeout. Bytes already read are given up in both cases.
            if (got <= 0) return false;
            into += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

    FileDescriptor fd_;
    bool connected_ = false;
};

// Gives each test a fresh home and root. Tests hold the agent in a local variable, so it is killed
// and reaped, if still running, before the fixture's folder object is destroyed.
class AgentLife : public ::testing::Test {
protected:
    Environment environment() const
    {
        return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"XDG_DATA_HOME", (home / "data").string()}};
    }

    // `stderrFD` is lent, not taken over: the caller still closes its own copy. With it set,
    // errors() on the result stays empty, because the capture file receives nothing.
    std::unique_ptr<RunningProgram> startAgent(std::vector<std::string> arguments,
        std::optional<int> stderrFD = std::nullopt, const Environment& extra = {}) const
    {
        Environment all = environment();
        // Entries of `extra` replace those of the same name in the base environment.
        for (const auto& [name, value] : extra) all[name] = value;
        return std::make_unique<RunningProgram>(MIRVALO_AGENTD, arguments, all, home.path(), stderrFD);
    }

    // A bundle of the scriptable test service under "services", acting as `behaviour` says.
    fs::path installTestService(const std::string& id, const std::string& behaviour = "{}") const
    {
        const fs::path bundle = root / "services" / (id + ".mirvaloservice");
        testsupport::writeFile(bundle / "manifest.json", R"({"id": ")" + id +
            R"(", "version": "1.0.0", "displayName": "Prueba", "executables": {"linux-x86_64": "bin/service"}})");
        testsupport::writeFile(bundle / "bin/behaviour.json", behaviour);
        // copy_file creates no folders, so it relies on "bin" being there from the file written
        // just before. It also fails when the target exists, so an id can be installed once per
        // test.
        fs::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
        return bundle;
    }

    std::unique_ptr<RunningProgram> startDev() const
    {
        return startAgent({"--dev", "--root", root.string()});
    }

    // Up: "plataforma arriba" logged and, right after it, the health file written.
    bool waitUntilUp(const RunningProgram& agent) const
    {
        // The health file is polled once the log line has been seen. Waiting for the log line
        // alone would let a test read the health file before it exists.
        return agent.waitForError("plataforma arriba") &&
               eventually([&] { return fs::exists(root / "run/platform-health"); });
    }

    TemporaryFolder home;
    // Initialised from `home`, so it has to stay declared after it.
    fs::path root = home / "root";
};

} // namespace

TEST_F(AgentLife, DevStartUpAnnouncesItselfAndWritesItsFiles)
{
    installTestService("net.example.uno");
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    const std::string errors = agent->errors();

    const auto starting = errors.find("mirvalo-agentd (dev) arrancando");
    ASSERT_NE(starting, std::string::npos) << errors;
    // Offsets in the captured text stand for order in time: the announcement comes before the line
    // that says the platform is up.
    EXPECT_LT(starting, errors.find("plataforma arriba"));
    EXPECT_NE(errors.find("protocol=1.1.0 root=" + root.string() + " tccDisclaim=false"), std::string::npos) << errors;
    const auto running = errors.find("id=net.example.uno [mirvalo_agentd] running");
    ASSERT_NE(running, std::string::npos) << errors;
    // The service has to be reported running before the agent calls itself up, so start-up
    // includes the services.
    EXPECT_LT(running, errors.find("services=1 [mirvalo_agentd] plataforma arriba")) << errors;
    // Development without trust files logs no gate at all.
    EXPECT_EQ(errors.find("gate"), std::string::npos) << errors;

    const std::string pid = std::to_string(agent->pid());
    // The file holds the bare digits; a trailing newline would fail the comparison.
    EXPECT_EQ(testsupport::readFile(root / "run/agentd.pid"), pid);
    const std::string health = testsupport::readFile(root / "run/platform-health");
    // MatchesRegex has to match the whole text, so nothing may follow the final Z, not even a
    // newline.
    EXPECT_THAT(health, ::testing::MatchesRegex(pid + " [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_TRUE(fs::exists(root / "run/audit.sqlite"));
    EXPECT_TRUE(fs::is_socket(root / "run/bus.sock"));
    EXPECT_TRUE(fs::is_directory(root / "secrets"));
}

// A number below the 64-bit range must never come back as another number: such an id, or
// such an error code, makes the frame undecodable, while the smallest 64-bit id itself is
// answered under that very id.
TEST_F(AgentLife, TheBusRefusesNumbersBelowThe64BitRange)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    RawBusClient client(root / "run/bus.sock");
    ASSERT_TRUE(client.connected());

    // The answer carries no "id", since none could be read from the request.
    const std::string idRefused =
        R"({"error":{"code":-32700,"message":"mensaje no decodificable: id: id debe ser número o string"},"jsonrpc":"2.0"})";
    struct Case {
        const char* sent;
        std::string answer;
    };
    // The first two ids are 1 and 1024 below the smallest 64-bit integer. As doubles both round to
    // exactly -9223372036854775808, so a decoder that went through floating point would answer
    // under the id of the last case. That last one decodes, and so gets as far as the demand for
    // service.hello.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"m"})", idRefused},
        {R"({"jsonrpc":"2.0","id":-9223372036854776832,"method":"m"})", idRefused},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-9223372036854775809,"message":"x"}})",
         R"({"error":{"code":-32700,"message":"mensaje no decodificable: error.code: se esperaba un entero de 64 bits"},)"
         R"("jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m"})",
         R"({"error":{"code":-32600,"message":"service.hello es obligatorio antes de cualquier otro método"},)"
         R"("id":-9223372036854775808,"jsonrpc":"2.0"})"},
    };
    // All cases share one connection, so this also shows that an undecodable frame is answered
    // without closing it.
    for (const Case& c : cases) EXPECT_EQ(client.exchange(c.sent), c.answer) << c.sent;
}

// The ids under which the agent itself calls tools are nobody's to claim, development included;
// the connection stays behind the gate.
TEST_F(AgentLife, DevelopmentRefusesTheReservedClientIds)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    for (const std::string id : {"platform", "cc"}) {
        SCOPED_TRACE(id);
        RawBusClient client(root / "run/bus.sock");
        ASSERT_TRUE(client.connected());
        const auto hello = client.exchange(R"({"jsonrpc":"2.0","id":1,"method":"service.hello","params":{"clientId":")"
            + id + R"(","protocolVersion":"1.1.0"}})");
        ASSERT_TRUE(hello);
        const JSONValue answer = MirvaloJSON::decode(*hello);
        // The refusal arrives as an ordinary result with "accepted" false and a reason, not as a
        // JSON-RPC error.
        EXPECT_EQ(*answer.find("result")->find("accepted"), JSONValue(false)) << *hello;
        EXPECT_EQ(*answer.find("result")->find("reason"), JSONValue("id de cliente reservado: " + id)) << *hello;
        // Sent on the same connection, which still counts as one that has not said hello: a
        // refused hello opens nothing.
        EXPECT_EQ(client.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools.list"})"),
            R"({"error":{"code":-32600,"message":"service.hello es obligatorio antes de cualquier otro método"},)"
            R"("id":2,"jsonrpc":"2.0"})");
    }
    EXPECT_EQ(agent->errors().find("solo log"), std::string::npos) << agent->errors();
}

TEST_F(AgentLife, ProductionWithoutVendorAllowlistStopsBeforeThePidFile)
{
    auto agent = startAgent({"--root", root.string()});
    EXPECT_EQ(agent->waitForExit(), 1);
    const std::string errors = agent->errors();
    // Two newlines mean two log lines in all, the announcement and the reason for stopping, both
    // checked below.
    EXPECT_EQ(occurrences(errors, "\n"), 2u) << errors;
    EXPECT_NE(errors.find("mirvalo-agentd (prod) arrancando"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" error net.kelvandor.mirvalo.agentd: [mirvalo_agentd] producción exige el gate vendor "
                          "provisionado (vendor/allowlist.json en el root o seed en el bundle)\n"),
        std::string::npos)
        << errors;
    // This stop is reported through the log, unlike the failures of the next test, which end in a
    // printed "Error: " line.
    EXPECT_EQ(errors.find("Error:"), std::string::npos) << errors;
    EXPECT_EQ(agent->output(), "");
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
    EXPECT_FALSE(fs::exists(root / "run/bus.sock"));
}

TEST_F(AgentLife, AFailureAfterThePidFileEndsStartUpWithItsText)
{
    struct Case {
        std::string what;
        fs::path root;
        std::function<void(const fs::path&)> prepare;
        std::string error; // the start of the printed line after "Error: "
    };
    // The 100-character name plus "/run/bus.sock" is already 113 characters, more than the 108
    // bytes of sun_path on Linux, however short the temporary path is. The name itself is still
    // valid for a folder.
    const fs::path deep = home / std::string(100, 'r');
    // Each case blocks a later step of start-up under its own root: a plain file where the secrets
    // folder belongs, a folder where the database file belongs, and a socket path that is too
    // long. The database case leaves its text open, so just the "Error: " prefix is checked.
    const Case cases[] = {
        {"secrets", home / "a", [](const fs::path& r) { testsupport::writeFile(r / "secrets", "x"); },
            "no se pudo crear la carpeta " + (home / "a/secrets").string()},
        {"database", home / "b", [](const fs::path& r) { fs::create_directories(r / "run/audit.sqlite"); }, ""},
        {"bus socket", deep, [](const fs::path&) {},
            "ruta de socket demasiado larga para sockaddr_un: " + (deep / "run/bus.sock").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare(c.root);
        auto agent = startAgent({"--dev", "--root", c.root.string()});
        EXPECT_EQ(agent->waitForExit(), 1);
        const std::string errors = agent->errors();
        // The leading newline demands that the message begins a line and that log output came
        // before it.
        const auto printed = errors.find("\nError: " + c.error);
        EXPECT_NE(printed, std::string::npos) << errors;
        // The search starts after the newline matched above, so it finds the end of the error
        // line, which has to be the last character of the output.
        EXPECT_EQ(errors.find('\n', printed + 1), errors.size() - 1) << "the error is the last line: " << errors;
        EXPECT_EQ(errors.find("plataforma arriba"), std::string::npos) << errors;
        // The pid file stays behind after such a failure, which also shows that the agent got past
        // writing it.
        EXPECT_TRUE(fs::exists(c.root / "run/agentd.pid"));
    }
}

TEST_F(AgentLife, SigtermStopsInOrderOnceWhateverFollows)
{
    const fs::path bundle = installTestService("net.example.uno");
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    ASSERT_EQ(startsOf(bundle).size(), 1u);
    // Kept to compare after the stop: the pid file and the socket are removed, while the health
    // file has to stay exactly as it was.
    const std::string health = testsupport::readFile(root / "run/platform-health");

    ASSERT_TRUE(agent->signal(SIGTERM));
    ASSERT_TRUE(agent->signal(SIGTERM));
    // Signals that arrive during the stop must neither start a second one nor cut the first short,
    // hence one announcement and status 0 below.
    ASSERT_TRUE(agent->signal(SIGINT));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();

    const std::string errors = agent->errors();
    EXPECT_EQ(occurrences(errors, "señal recibida — parada ordenada"), 1u) << errors;
    EXPECT_LT(errors.find("señal recibida"), errors.find("net.example.uno detenido (exit 0)")) << errors;
    EXPECT_FALSE(processExists(startsOf(bundle).front()));
    // Still a single start: the service's end during the stop must not be taken for a crash and
    // lead to a restart.
    EXPECT_EQ(startsOf(bundle).size(), 1u);
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
    EXPECT_FALSE(fs::exists(root / "run/bus.sock"));
    EXPECT_EQ(testsupport::readFile(root / "run/platform-health"), health);
}

TEST_F(AgentLife, CtrlCToTheProcessGroupStopsInOrder)
{
    const fs::path bundle = installTestService("net.example.uno");
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    // The signal goes to the negative pid, which works because the agent leads its own process
    // group.
    ASSERT_TRUE(agent->signalGroup(SIGINT));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    const std::string errors = agent->errors();
    EXPECT_EQ(occurrences(errors, "señal recibida — parada ordenada"), 1u) << errors;
    // The service's end has to be logged as part of the stop, even though the signal was sent to a
    // whole group and not just to the agent.
    EXPECT_EQ(errors.find("salió inesperadamente"), std::string::npos) << errors;
    EXPECT_NE(errors.find("net.example.uno detenido (exit 0)"), std::string::npos) << errors;
    EXPECT_FALSE(processExists(startsOf(bundle).front()));
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
}

TEST_F(AgentLife, ASignalDuringStartUpEndsTheAgentAtOnce)
{
    // The service never says hello, so start-up waits for it.
    const fs::path bundle = installTestService("net.example.mudo", R"({"hello": false})");
    // 600000 ms is ten minutes, far beyond the 60 seconds that the test waits, so the hello
    // timeout cannot end start-up first.
    auto agent = startAgent({"--dev", "--root", root.string()}, std::nullopt, {{"MIRVALO_HELLO_TIMEOUT_MS", "600000"}});
    // The service's first start shows that the agent has reached the wait for its hello; an
    // earlier signal would test another moment.
    ASSERT_TRUE(eventually([&] { return !startsOf(bundle).empty(); })) << agent->errors();
    const pid_t service = startsOf(bundle).front();

    ASSERT_TRUE(agent->signal(SIGTERM));
    // 143 for SIGTERM (15): the signal itself ended the agent, with no ordered stop, so the
    // service, the pid file and the socket are all left behind.
    EXPECT_EQ(agent->waitForExit(), 128 + SIGTERM);
    ::kill(service, SIGKILL); // left behind, as with any agent that was killed

    const std::string errors = agent->errors();
    EXPECT_EQ(errors.find("plataforma arriba"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("señal recibida"), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(root / "run/agentd.pid"));
    EXPECT_TRUE(fs::exists(root / "run/bus.sock"));
}

TEST_F(AgentLife, StopSignalsAreCaughtNeverIgnored)
{
    const fs::path bundle = installTestService("net.example.uno", R"({"record": true})");
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    // Read once the agent is up, because during start-up a stop signal still has its default
    // effect, as the previous test shows.
    const std::uint64_t caught = signalMask(agent->pid(), "SigCgt");
    const std::uint64_t ignored = signalMask(agent->pid(), "SigIgn");
    // The difference matters to the services: exec resets a caught signal to its default, but an
    // ignored one stays ignored in the new program. Catching SIGPIPE therefore protects the agent
    // without changing what its services inherit.
    for (int signal : {SIGTERM, SIGINT, SIGPIPE}) {
        EXPECT_TRUE(inMask(caught, signal)) << signal;
        EXPECT_FALSE(inMask(ignored, signal)) << signal;
    }
    // A service started by the agent ignores and blocks nothing.
    const JSONValue record = MirvaloJSON::decode(testsupport::readFile(bundle / "bin/record.json"));
    // Sixteen hex zeros are a 64-bit mask with no signal set.
    EXPECT_EQ(*record.find("sigIgn")->stringValue(), "0000000000000000");
    EXPECT_EQ(*record.find("sigBlk")->stringValue(), "0000000000000000");
}

TEST_F(AgentLife, ALostStandardErrorNeverEndsTheAgent)
{
    int pipeFDs[2];
    // O_CLOEXEC keeps the agent from inheriting the read end, which would leave the pipe with a
    // reader and defeat the test.
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    FileDescriptor reader(pipeFDs[0]);
    FileDescriptor writer(pipeFDs[1]);
    reader = FileDescriptor(); // every log line now meets a pipe without a reader

    auto agent = startAgent({"--dev", "--root", root.string()}, writer.get());
    writer = FileDescriptor();
    // The log cannot be watched here, so the health file shows that the agent is up. An early exit
    // ends the wait as well, to fail at the next check instead of after the full timeout.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root / "run/platform-health") || agent->waitForExit(std::chrono::milliseconds(0));
    }));
    // No result after 200 ms means that the agent is still running. Had it ended, the status is
    // kept, so the second call in the message returns the same one.
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(200))) << "ended with " << *agent->waitForExit();
    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitForExit(), 0);
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
}

TEST_F(AgentLife, WatchRestartsAServiceWhoseProgramChanged)
{
    const fs::path bundle = installTestService("net.example.uno");
    auto agent = startAgent({"--dev", "--watch", "--root", root.string()});
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();

    // Newer and newer dates until one falls after the watcher has first looked.
    auto date = fs::last_write_time(bundle / "bin/service");
    // Each round moves the date one second ahead of the last and then gives the watcher 200 ms to
    // notice. The log is checked before the next change, so the changes stop once a restart is
    // announced.
    ASSERT_TRUE(eventually([&] {
        if (agent->errors().find("hot-reload: net.example.uno recompilado — reiniciando") != std::string::npos) return true;
        date += std::chrono::seconds(1);
        fs::last_write_time(bundle / "bin/service", date);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << agent->errors();
    // At least two, not exactly two: several dates are set, and more than one of them may cause a
    // restart.
    EXPECT_TRUE(eventually([&] { return startsOf(bundle).size() >= 2; })) << agent->errors();
    // A new process alone is not enough; the agent also has to report the service as running a
    // second time.
    EXPECT_TRUE(eventually([&] { return occurrences(agent->errors(), "id=net.example.uno [mirvalo_agentd] running") >= 2; }))
        << agent->errors();

    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
}
