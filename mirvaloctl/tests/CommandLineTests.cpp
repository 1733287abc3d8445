// The tool's command line, and its connection when no agent answers, seen as a user sees them.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "MirvaloBus/BusServer.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/Eventually.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::linesOf;
using testsupport::runCtl;
using testsupport::ScriptedPeer;
using testsupport::TemporaryFolder;

namespace {

// Where `names` appear in `text`, in order; -1 for a missing one.
std::vector<std::ptrdiff_t> positions(const std::string& text, const std::vector<std::string>& names)
{
    std::vector<std::ptrdiff_t> at;
    for (const std::string& name : names) {
        // The line break and two blanks before the name, and the blank after it, tie the match to
        // the start of a help row. Looking for "status" therefore skips "connect-status" and the
        // word inside a description.
        const auto found = text.find("\n  " + name + " ");
        // The position is that of the line break before the row, which is enough for comparing the
        // order of rows.
        at.push_back(found == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(found));
    }
    return at;
}

// A socket at `path` that accepts each connection and closes it at once, noting when.
class AcceptAndClose {
public:
    // The socket is bound and listening before the constructor returns, so a program started
    // afterwards can connect even if the thread has not reached accept4 yet.
    explicit AcceptAndClose(const std::filesystem::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // On Linux sun_path has 108 bytes, so the path must fit in 107. The address was zeroed
        // above, which leaves the last byte as the terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        // The thread starts after bind and listen, and uses fd_ without a lock because the
        // descriptor does not change until the thread has been joined.
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // A failing accept4 is the way out of the loop; the destructor brings it about by
                // shutting the socket down.
                if (connection < 0) return;
                {
                    // The lock covers the push alone, so a test can read the times while the
                    // thread waits for the next connection.
                    std::lock_guard lock(mutex_);
                    accepted_.push_back(std::chrono::steady_clock::now());
                }
                ::close(connection);
            }
        });
    }
    // The order matters: shutdown wakes the thread blocked in accept4, join waits for it to leave,
    // and then the descriptor is closed. Closing it earlier would let its number be reused while
    // the thread still holds it.
    ~AcceptAndClose()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Gives a copy made under the lock, so the caller can examine the times while the thread goes
    // on accepting.
    std::vector<std::chrono::steady_clock::time_point> accepted() const
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    // Mutable because accepted() is const and still has to lock it.
    mutable std::mutex mutex_;
    // The steady clock does not jump when the system time is set, so the differences between
    // entries are real waiting times.
    std::vector<std::chrono::steady_clock::time_point> accepted_;
};

} // namespace

TEST(CtlCommandLine, HelpOfTheRootAndOfEachCommand)
{
    // Run without arguments, the tool prints its help to standard output and succeeds; the text is
    // compared with that of --help further down.
    const auto root = runCtl({});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.errors, "");
    EXPECT_NE(root.output.find("Mirvalo — CLI de operación de la plataforma"), std::string::npos) << root.output;
    const std::vector<std::string> names{"status", "list", "start", "stop", "logs", "config", "tools", "enroll",
        "connect-account", "connect-status", "cc-status", "diag", "lint"};
    const auto at = positions(root.output, names);
    // A missing name has position -1 and fails the first check. Comparing each row with the one
    // before it is enough to prove the order of the whole list.
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << names[i] << "\n" << root.output;
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << names[i] << " out of order";
        }
    }
    for (const char* abstract : {"Estado de la plataforma y sus servicios", "Lista los servicios registrados",
             "Arranca un servicio", "Para un servicio (ordenado)", "Logs de un servicio",
             "Configuración por capas (get/patch/validate/effective)", "Catálogo de tools (list/call/audit/trace)",
             "Enrola este dispositivo contra un CC", "Conecta tu cuenta contra un CC vía device authorization flow",
             "Estado del wizard «Conecta tu cuenta» (device authorization flow)", "Estado del enlace con el CC",
             "Diagnóstico"})
        EXPECT_NE(root.output.find(abstract), std::string::npos) << abstract;
    EXPECT_EQ(runCtl({"--help"}).output, root.output);

    const struct {
        const char* command;
        std::vector<std::string> texts;
    } commands[] = {
        {"status",
            {"Uso: mirvaloctl status", "--root <root>",
                "Raíz de datos de la plataforma (la misma de mirvalo-agentd --root)."}},
        {"list", {"Uso: mirvaloctl list", "--root <root>"}},
        {"start", {"Uso: mirvaloctl start", "service-id", "Id del servicio"}},
        {"stop", {"Uso: mirvaloctl stop", "service-id", "Id del servicio"}},
        {"logs", {"Uso: mirvaloctl logs", "--lines <lines>", "Cuántas líneas recientes", "--follow", "Seguir en vivo"}},
    };
    for (const auto& c : commands) {
        const auto help = runCtl({c.command, "--help"});
        EXPECT_EQ(help.status, 0) << c.command;
        // These texts may appear anywhere in the help, in any order, unlike those of the groups in
        // the next test.
        for (const std::string& text : c.texts)
            EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
    }
}

TEST(CtlCommandLine, HelpOfTheConfigAndToolsGroups)
{
    // The texts of a case are listed in the order in which the help has to show them. The groups
    // "config", "tools" and "diag" are run without --help and have to print their help all the
    // same.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> texts;
    } cases[] = {
        {{"config"},
            {"get", "Config efectiva de un sujeto", "patch", "Aplica un JSON Merge Patch", "validate",
                "Dry-run: veredicto + impacto, sin tocar nada", "effective",
                "Config efectiva con procedencia por valor"}},
        {{"tools"},
            {"list", "Tools visibles para el llamador", "call", "Invoca una tool", "audit",
                "Log de auditoría del broker", "trace", "Traza de una cadena de tools (correlation ID)"}},
        {{"config", "get", "--help"},
            {"Uso: mirvaloctl config get", "subject", "serviceId o 'platform'", "--root <root>"}},
        {{"config", "patch", "--help"}, {"Uso: mirvaloctl config patch", "patch", "Parche JSON (RFC 7386)"}},
        {{"config", "validate", "--help"}, {"Uso: mirvaloctl config validate", "Parche JSON (RFC 7386)"}},
        {{"config", "effective", "--help"}, {"--provenance", "Incluir capa de origen por valor"}},
        {{"tools", "call", "--help"},
            {"tool", "'<owner>/<tool>' o '<tool>'", "args", "Args JSON", "--correlation <correlation>",
                "Correlation ID para la traza"}},
        {{"tools", "audit", "--help"}, {"--limit <limit>"}},
        {{"tools", "trace", "--help"}, {"correlation-id", "Correlation ID"}},
        {{"enroll", "--help"},
            {"Uso: mirvaloctl enroll", "token", "Enrollment token emitido por el CC", "MIRVALO_ENROLL_TOKEN",
                "--url <url>", "URL base del CC (p. ej. https://cc.example.com)", "--cc-public-key <cc-public-key>",
                "Clave pública Ed25519 del CC (base64) para pinear"}},
        {{"connect-account", "--help"},
            {"Uso: mirvaloctl connect-account", "--url <url>", "URL base del CC (p. ej. https://cc.example.com)",
                "--cc-public-key <cc-public-key>", "Clave pública Ed25519 del CC (base64) para pinear",
                "--cc-key-id <cc-key-id>", "keyId de la clave de firma del CC del producto para pinear", "--no-follow",
                "No seguir el flujo: solo iniciar y devolver userCode/verificationUri."}},
        {{"connect-status", "--help"}, {"Uso: mirvaloctl connect-status", "--root <root>"}},
        {{"cc-status", "--help"}, {"Uso: mirvaloctl cc-status", "--root <root>"}},
        {{"diag"}, {"collect", "Genera el bundle de diagnóstico (zip, secretos redactados)"}},
    };
    for (const auto& c : cases) {
        const auto help = runCtl(c.arguments);
        EXPECT_EQ(help.status, 0) << c.arguments.front();
        EXPECT_EQ(help.errors, "");
        // Starts again at 0 for each case and moves forward with each text found, which is what
        // checks the order.
        std::size_t at = 0;
        for (const std::string& text : c.texts) {
            const auto found = help.output.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << help.output;
            // The next search begins at the start of this hit and not after it, so neighbouring
            // texts may overlap. A missing text leaves the position alone, so the texts after it
            // are still checked.
            if (found != std::string::npos) at = found;
        }
    }
    // `--limit` has no help text: its line ends with its name.
    const auto audit = runCtl({"tools", "audit", "--help"});
    const auto lines = linesOf(audit.output);
    const auto limit = std::find_if(
        lines.begin(), lines.end(), [](const std::string& line) { return line.find("--limit") != std::string::npos; });
    // An assertion that ends the test, since the iterator is dereferenced right below.
    ASSERT_NE(limit, lines.end()) << audit.output;
    // Blanks that pad the help's columns are cut off, so that the last visible word is compared.
    const std::string trimmed = limit->substr(0, limit->find_last_not_of(' ') + 1);
    // The trimmed line contains "--limit", which is seven characters long like "<limit>", so the
    // subtraction cannot go below zero.
    EXPECT_EQ(trimmed.substr(trimmed.size() - std::string("<limit>").size()), "<limit>") << *limit;
}

TEST(CtlCommandLine, VersionIsTheProtocolVersion)
{
    const auto run = runCtl({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "1.1.0\n");
    EXPECT_EQ(run.errors, "");
}

TEST(CtlCommandLine, ErrorsOfTheCommandLineExitWith64BeforeAnyConnection)
{
    // The peer listens and has answers ready, so a command that got past the parser would leave a
    // hello or a request behind.
    ScriptedPeer peer;
    peer.answer("ctl.status", JSONValue(JSONValue::Object{}));
    peer.answer("ctl.logs", JSONValue(JSONValue::Array{}));
    const std::string root = peer.rootText();
    // The cases cover a missing option, a value of the wrong type, an unknown option, a missing
    // positional argument, an option without its value and an unknown command. In the last one the
    // whole rest of the line is reported as not recognised.
    const struct {
        std::vector<std::string> arguments;
        std::string firstLine;
        std::string usage;
    } cases[] = {
        {{"status"}, "Error: falta --root", "Uso: mirvaloctl status"},
        {{"logs", "web", "--root", root, "--lines", "abc"}, "Error: valor no válido: --lines = abc",
            "Uso: mirvaloctl logs"},
        {{"status", "--root", root, "--force"}, "Error: argumento no reconocido: --force", "Uso: mirvaloctl status"},
        {{"start", "--root", root}, "Error: falta service-id", "Uso: mirvaloctl start"},
        {{"status", "--root"}, "Error: falta el valor de --root", "Uso: mirvaloctl status"},
        {{"estado", "--root", root}, "Error: argumento no reconocido: estado --root " + root, "Uso: mirvaloctl"},
    };
    for (const auto& c : cases) {
        const auto run = runCtl(c.arguments);
        EXPECT_EQ(run.status, 64) << c.firstLine;
        // The message has to be the first line; the usage may follow anywhere after it.
        EXPECT_EQ(linesOf(run.errors).front(), c.firstLine);
        EXPECT_NE(run.errors.find(c.usage), std::string::npos) << run.errors;
        EXPECT_EQ(run.output, "");
    }
    // Both lists are checked because a connection that said hello and then sent nothing would show
    // in the second one alone.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(peer.hellos().empty());
}

TEST(CtlConnection, ThreeAttemptsSpreadOverTheBackoffThenTheSocketError)
{
    TemporaryFolder root("ctl-none");
    // The listener binds inside this folder, and bind does not create missing folders.
    std::filesystem::create_directories(root / "run");
    {
        // Connecting succeeds here but the hello gets no answer, so what is retried is the whole
        // attempt and not just the opening of the socket.
        AcceptAndClose listener(root / "run/bus.sock");
        const auto run = runCtl({"status", "--root", root.path().string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        ASSERT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
        // With 0 as its start, rfind can match at the beginning of the text and nowhere else.
        EXPECT_EQ(run.errors.rfind("Error: ", 0), 0u) << run.errors;
        const auto accepted = listener.accepted();
        // Must hold before the entries are indexed below.
        ASSERT_EQ(accepted.size(), 3u);
        // The first and the third attempt lie both pauses apart, 100 + 300 = 400 ms. There is no
        // upper bound, since a busy machine may take longer.
        EXPECT_GE(accepted[2] - accepted[0], 400ms);
    }
    // No socket file at all: the same three attempts, and the system's text for it.
    const auto started = std::chrono::steady_clock::now();
    // The folder "nada" was not created, so connecting fails at once and nearly all the measured
    // time is the pauses.
    const auto run = runCtl({"list", "--root", (root / "nada").string()});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
    // On Linux errno 2 is ENOENT. The text in the parentheses comes from the system and is left
    // out of the comparison.
    EXPECT_NE(run.errors.find("Error: connect falló: errno 2 ("), std::string::npos) << run.errors;
}

TEST(CtlConnection, EachRunSaysHelloWithAFreshIdAndNoCapabilities)
{
    ScriptedPeer peer;
    peer.answer("ctl.list", JSONValue(JSONValue::Array{}));
    // Two separate processes, so an id made once per process would still pass; an id that stays
    // the same across runs would not.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(runCtl({"list", "--root", peer.rootText()}).status, 0);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_TRUE(testsupport::isToolClientId(request.clientId)) << request.clientId;
        EXPECT_TRUE(request.capabilities.empty());
        // The list command passes nullopt, and the peer has to see the parameters absent rather
        // than as an empty object.
        EXPECT_FALSE(request.params.has_value());
    }
    // The ids come from 4294967295 possible numbers, so two runs draw the same one by chance about
    // once in 4.3 billion times.
    EXPECT_NE(requests[0].clientId, requests[1].clientId);
}

TEST(CtlConnection, ARefusedHelloIsNotTriedAgain)
{
    // A peer on another major version refuses the hello of protocol 1.1.0.
    ScriptedPeer peer("2.0.0");
    const auto run = runCtl({"status", "--root", peer.rootText()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    ASSERT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
    EXPECT_EQ(run.errors.rfind("Error: hello rechazado: ", 0), 0u) << run.errors;
    // The right side is the length of the prefix and the line break alone, so a longer output
    // shows that a reason follows the prefix.
    EXPECT_GT(run.errors.size(), std::string("Error: hello rechazado: \n").size());
    EXPECT_TRUE(peer.requests().empty());
    // One connection, and no second one after the first pause.
    EXPECT_TRUE(testsupport::eventually([&] { return peer.endedConnections() == 1; }));
    // A second attempt would be due 100 ms after the first and a third 300 ms later, so 500 ms
    // leaves time for both to show.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer.endedConnections(), 1);
}
