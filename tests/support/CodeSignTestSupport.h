#pragma once

// Signed programs for the tests of code signing: a trust file of anchors in a folder that
// belongs to root, signing keys, signed copies of real programs, and running children.
// Shared by the tests of several modules.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace mirvalo {

// Statuses print as their numbers in test failures.
inline void PrintTo(CodeSignStatus status, std::ostream* out)
{
    *out << static_cast<std::int32_t>(status);
}

} // namespace mirvalo

namespace mirvalo::testsupport {

// Real compiled programs that tests sign copies of.
inline const std::filesystem::path echoProgram = "/bin/echo";
inline const std::filesystem::path sleepProgram = "/bin/sleep";

// A test of signature checks. The trust file of the anchors must belong to root, so these
// tests are skipped for any other user.
class RootTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
    }
};

inline CodeSigner signerOf(const Ed25519PrivateKey& key)
{
    return [key](std::span<const std::uint8_t> message) { return key.sign(message); };
}

// A temporary folder with "trust/anchors.json" (folder 0755, file 0644, both root's),
// trusting `anchor`; `team` signs programs under certificates that `anchor` issues.
class CodeSignWorld {
public:
    CodeSignWorld()
    {
        std::filesystem::create_directory(trustFolder());
        std::filesystem::permissions(trustFolder(), std::filesystem::perms(0755));
        trustAnchors({&anchor});
    }

    std::filesystem::path trustFolder() const { return folder / "trust"; }
    std::filesystem::path anchorsFile() const { return trustFolder() / "anchors.json"; }

    void writeAnchors(std::string_view text) const
    {
        writeFile(anchorsFile(), text);
        std::filesystem::permissions(anchorsFile(), std::filesystem::perms(0644));
    }
    void trustAnchors(std::initializer_list<const Ed25519PrivateKey*> keys) const
    {
        std::string text = R"({"anchors": [)";
        for (const Ed25519PrivateKey* key : keys) {
            if (key != *keys.begin()) text += ", ";
            text += "\"" + Base64::encode(key->publicKey()) + "\"";
        }
        writeAnchors(text + "]}");
    }

    TeamCertificate certificate(std::optional<std::string> teamIdentifier, const Ed25519PrivateKey& teamKey,
                                const Ed25519PrivateKey& anchorKey) const
    {
        return TeamCertificate::issue(std::move(teamIdentifier), teamKey.publicKey(), anchorKey.publicKey(),
                                      signerOf(anchorKey));
    }

    // A copy of `program` in the folder, under `name`.
    std::filesystem::path copyOf(const std::filesystem::path& program, const std::string& name) const
    {
        const std::filesystem::path copy = folder / name;
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }
    void sign(const std::filesystem::path& file, const Ed25519PrivateKey& key,
              const std::optional<TeamCertificate>& certificate) const
    {
        signFile(file, key.publicKey(), signerOf(key), certificate);
    }
    // A copy of `program` signed by `team` under a certificate for `teamIdentifier` from `anchor`.
    std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& name,
                                     const std::string& teamIdentifier) const
    {
        const std::filesystem::path copy = copyOf(program, name);
        sign(copy, team, certificate(teamIdentifier, team, anchor));
        return copy;
    }

    TemporaryFolder folder;
    Ed25519PrivateKey anchor = Ed25519PrivateKey::generate();
    Ed25519PrivateKey team = Ed25519PrivateKey::generate();
    CodeSigning signing{anchorsFile(), std::make_shared<Ed25519Algorithm>()};
};

// A program started with `posix_spawn`; killed and reaped at the end of the test.
class ChildProcess {
public:
    // `arguments` starts with argv[0].
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn " + program.string());
    }
    // Adopts a child started otherwise.
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the child and waits until it has ended, leaving it a zombie: its pid stays taken.
    void killLeavingZombie()
    {
        ::kill(pid_, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    void reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace mirvalo::testsupport
