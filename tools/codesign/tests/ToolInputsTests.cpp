// The readers of the tool's own files, called directly: every refusal names the file, and
// what the tool writes reads back the same.

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/codesign/ToolInputs.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace {

const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Each reader must throw an Error whose description contains the path, since one command can take
// several files and the user has to learn which one was refused.
TEST(ToolInputs, RefusedFilesAreNamed)
{
    struct Case {
        const char* name;
        const char* text;
        // A plain function pointer lets readers with different results share one table. It works
        // only while the lambdas below capture nothing.
        void (*read)(const std::filesystem::path&);
    };
    const auto key = [](const std::filesystem::path& file) { ToolInputs::readKey(file); };
    const auto certificate = [](const std::filesystem::path& file) { ToolInputs::readCertificate(file); };
    const auto trust = [](const std::filesystem::path& file) { ToolInputs::readTrustFile(file); };
    // In Base64, 31 and 32 bytes both take 44 characters, so the first case can be told from a
    // whole key only by its padding or decoded length. The second shows that a line end is
    // accepted but a blank before it is not.
    const Case cases[] = {
        {"a key of 31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n", key},
        {"a key with a blank before its line end", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \n", key},
        {"a certificate that is not JSON", "{", certificate},
        {"a certificate with a short key",
         R"({"anchorPublicKey":"AAAA","signature":"AAAA","teamPublicKey":"AAAA"})", certificate},
        {"a certificate without a valid signature",
         R"({"anchorPublicKey":")" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" R"(","signature":")"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" R"(","teamPublicKey":")"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" R"("})", certificate},
        {"a trust file that is a list", R"(["x"])", trust},
        {"a trust file whose anchors are not texts", R"({"anchors":[1]})", trust},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = folder / "input";
        writeFile(file, c.text);
        try {
            c.read(file);
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_NE(error.description().find(file.string()), std::string::npos) << error.description();
        }
    }
}

TEST(ToolInputs, WrittenFilesReadBackTheSame)
{
    TemporaryFolder folder;
    const Ed25519PrivateKey anchor = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey team = Ed25519PrivateKey::generate();

    writeFile(folder / "team.key", ToolInputs::encodeKey(team));
    // The public key is derived from the private one, so equal public keys show that the private
    // key survived the round trip.
    EXPECT_EQ(ToolInputs::readKey(folder / "team.key").publicKey(), team.publicKey());

    // Signing is passed in as a callback, so issuing needs only the anchor's public key and the
    // private key stays with the caller.
    const TeamCertificate issued = TeamCertificate::issue(
        "TEAM.A-1", team.publicKey(), anchor.publicKey(), [&](std::span<const std::uint8_t> bytes) { return anchor.sign(bytes); });
    writeFile(folder / "team.cert", ToolInputs::encodeCertificate(issued));
    // The reader refuses a certificate without a valid signature, so returning at all already
    // shows that the signature still fits the written fields.
    const TeamCertificate read = ToolInputs::readCertificate(folder / "team.cert");
    EXPECT_EQ(read.teamIdentifier, issued.teamIdentifier);
    EXPECT_EQ(read.teamKey, issued.teamKey);
    EXPECT_EQ(read.signature, issued.signature);

    // A missing trust file reads as an empty one; other members survive an added anchor.
    EXPECT_EQ(MirvaloJSON::encode(ToolInputs::readTrustFile(folder / "absent.json")), R"({"anchors":[]})");
    // A null member has to behave like an empty list, so that adding an anchor gives a list of
    // one.
    writeFile(folder / "anchors.json", R"({"anchors":null,"note":"kept"})");
    CodeSignPublicKey key{};
    // The old file is read completely before the write starts, because the new text is an argument
    // of the call that replaces it.
    writeFile(folder / "anchors.json", ToolInputs::addAnchor(ToolInputs::readTrustFile(folder / "anchors.json"), key));
    EXPECT_EQ(MirvaloJSON::encode(ToolInputs::readTrustFile(folder / "anchors.json")),
              R"({"anchors":[")" + zeroKey + R"("],"note":"kept"})");
}

} // namespace
