#pragma once

// Signed programs for the tests of code signing: a trust file of anchors in a folder that
// belongs to root, signing keys and signed copies of real programs.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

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

} // namespace mirvalo::testsupport
