#include <gtest/gtest.h>

#include <functional>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

ProgramResult tool(const std::vector<std::string>& arguments)
{
    return runProgram(MIRVALO_CODESIGN_TOOL, arguments, {});
}

class CodeSignToolTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder / name; }

    TemporaryFolder folder;
};

} // namespace

TEST_F(CodeSignToolTest, KeysAreNewPrivateAndPrinted)
{
    const ProgramResult made = tool({"make-key", "--out", path("team.key")});
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(fs::status(path("team.key")).permissions(), fs::perms(0600));
    std::string text = readFile(path("team.key"));
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    const Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(Base64::decode(text).value());
    EXPECT_EQ(made.output, Base64::encode(key.publicKey()) + "\n");

    // An existing key is never replaced.
    const std::string before = readFile(path("team.key"));
    EXPECT_EQ(tool({"make-key", "--out", path("team.key")}).status, 1);
    EXPECT_EQ(readFile(path("team.key")), before);
}

TEST_F(CodeSignToolTest, AnchorsAreAddedToTheTrustFile)
{
    writeFile(path("anchors.json"), R"({"anchors": [], "note": "kept"})");
    const ProgramResult first = tool({"make-anchor", "--key", path("a.key"), "--anchors", path("anchors.json")});
    const ProgramResult second = tool({"make-anchor", "--key", path("b.key"), "--anchors", path("anchors.json")});
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    const auto trimmed = [](std::string text) { return text.substr(0, text.size() - 1); };
    EXPECT_EQ(MirvaloJSON::decode(readFile(path("anchors.json"))),
              MirvaloJSON::decode(R"({"anchors": [")" + trimmed(first.output) + R"(", ")" + trimmed(second.output) +
                                  R"("], "note": "kept"})"));
    EXPECT_EQ(fs::status(path("anchors.json")).permissions(), fs::perms(0644));

    // A trust file that cannot be read or written leaves no anchor key behind.
    EXPECT_EQ(tool({"make-anchor", "--key", path("c.key"), "--anchors", path("new/anchors.json")}).status, 1);
    EXPECT_FALSE(fs::exists(path("c.key")));
    writeFile(path("broken.json"), R"({"anchors": "x"})");
    EXPECT_EQ(tool({"make-anchor", "--key", path("d.key"), "--anchors", path("broken.json")}).status, 1);
    EXPECT_EQ(readFile(path("broken.json")), R"({"anchors": "x"})");
    EXPECT_FALSE(fs::exists(path("d.key")));
}

TEST_F(CodeSignToolTest, RefusalsLeaveTheFilesAlone)
{
    ASSERT_EQ(tool({"make-key", "--out", path("anchor.key")}).status, 0);
    ASSERT_EQ(tool({"make-key", "--out", path("team.key")}).status, 0);
    ASSERT_EQ(tool({"make-key", "--out", path("other.key")}).status, 0);
    ASSERT_EQ(tool({"issue", "--anchor-key", path("anchor.key"), "--key", path("team.key"), "--team-id", "TEAMA",
                    "--out", path("team.cert")})
                  .status,
              0);
    std::string forged = readFile(path("team.cert"));
    forged.replace(forged.find("TEAMA"), 5, "TEAMB");
    writeFile(path("forged.cert"), forged);
    writeFile(path("program"), "bytes");
    writeFile(path("not-a-key"), "c2hvcnQ=\n");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"a certificate of another key", {"sign", "--key", path("other.key"), "--certificate", path("team.cert"), path("program")}, 1},
        {"a certificate whose Team ID was changed", {"sign", "--key", path("team.key"), "--certificate", path("forged.cert"), path("program")}, 1},
        {"a key file that holds no key", {"sign", "--key", path("not-a-key"), path("program")}, 1},
        {"a missing file", {"sign", "--key", path("team.key"), path("absent")}, 1},
        {"an invalid Team ID", {"issue", "--anchor-key", path("anchor.key"), "--key", path("team.key"), "--team-id", "TEAM A", "--out", path("bad.cert")}, 1},
        {"no file to sign", {"sign", "--key", path("team.key")}, 64},
        {"no command", {}, 64},
        {"an unknown option", {"make-key", "--out", path("x.key"), "--force"}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool(c.arguments).status, c.status);
        EXPECT_EQ(readFile(path("program")), "bytes");
        EXPECT_FALSE(fs::exists(path("bad.cert")));
        EXPECT_FALSE(fs::exists(path("x.key")));
    }
    EXPECT_EQ(tool({"--help"}).status, 0);
}
