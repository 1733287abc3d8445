/*
 * Checks the messages that open a connection and the rule that decides whether two protocol
 * versions can talk. Hello requests and responses go from text through the tree parser into
 * records and back, with failures compared by their full message, path included. The compatibility
 * test runs client versions against the protocol's own version, which the last test pins together
 * with the capability names.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

namespace {

// Gives the path and message of a decoding failure. Other exceptions pass through and fail the
// test.
template <typename Record>
std::string failureOf(std::string_view text)
{
    try {
        readJSON<Record>(MirvaloJSON::parse(text));
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    }
    // Equals no expected message, so input that decodes by mistake shows up as a plain mismatch.
    return "(decoded)";
}

// The result need not equal the input: members come back sorted, null ones disappear and
// capabilities is written even when it was missing.
template <typename Record>
std::string roundTrip(std::string_view text)
{
    return MirvaloJSON::encode(readJSON<Record>(MirvaloJSON::parse(text)).toJSON());
}

} // namespace

TEST(HelloRequest, DecodesAndEncodes)
{
    // The unknown member "x" is ignored rather than refused.
    const HelloRequest full = readJSON<HelloRequest>(MirvaloJSON::parse(
        R"({"clientId":"mirvaloctl-7","protocolVersion":"1.1.0","capabilities":["ui-push"],"sessionId":"s1","x":0})"));
    EXPECT_EQ(full, (HelloRequest{"mirvaloctl-7", "1.1.0", {"ui-push"}, "s1"}));

    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {
        // Missing or null capabilities give the empty list, written back as [].
        {R"({"clientId":"svc","protocolVersion":"1.0.0"})", R"({"capabilities":[],"clientId":"svc","protocolVersion":"1.0.0"})"},
        {R"({"clientId":"svc","protocolVersion":"1.0.0","capabilities":null,"sessionId":null})",
         R"({"capabilities":[],"clientId":"svc","protocolVersion":"1.0.0"})"},
        {R"({"clientId":"a","protocolVersion":"2","capabilities":["traces","ui-push"],"sessionId":"s"})",
         R"({"capabilities":["traces","ui-push"],"clientId":"a","protocolVersion":"2","sessionId":"s"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(roundTrip<HelloRequest>(c.text), c.encoded);
    }
}

TEST(HelloRequest, DecodingFailures)
{
    struct Case {
        const char* text;
        const char* failure;
    };
    // A path names the member, with a position counted from 0 inside a list: in ["a",2] the number
    // is capabilities[1]. The last case fails at the root, so its message has no path in front.
    const Case cases[] = {
        {R"({"protocolVersion":"1.1.0"})", "clientId: falta el campo obligatorio"},
        {R"({"clientId":"a","protocolVersion":1})", "protocolVersion: se esperaba un texto"},
        {R"({"clientId":"a"})", "protocolVersion: falta el campo obligatorio"},
        {R"({"clientId":"a","protocolVersion":"1.1.0","capabilities":"traces"})", "capabilities: se esperaba una lista"},
        {R"({"clientId":"a","protocolVersion":"1.1.0","capabilities":["a",2]})", "capabilities[1]: se esperaba un texto"},
        {R"({"clientId":"a","protocolVersion":"1.1.0","sessionId":5})", "sessionId: se esperaba un texto"},
        {R"([])", "se esperaba un objeto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failureOf<HelloRequest>(c.text), c.failure);
    }
}

TEST(HelloResponse, DecodesAndEncodes)
{
    // Capabilities may be missing here too and read as the empty list.
    const HelloResponse minimal = readJSON<HelloResponse>(MirvaloJSON::parse(R"({"accepted":true,"protocolVersion":"1.1.0"})"));
    EXPECT_EQ(minimal, (HelloResponse{true, "1.1.0", {}, std::nullopt, std::nullopt}));

    // A refusal with a reason and no sessionId; the absent member is left out of the text.
    const HelloResponse refusal{false, "1.1.0", {"traces"}, std::nullopt, "versión incompatible"};
    EXPECT_EQ(MirvaloJSON::encode(refusal.toJSON()),
              R"({"accepted":false,"capabilities":["traces"],"protocolVersion":"1.1.0","reason":"versión incompatible"})");
    // Reads the record straight from the tree that toJSON builds, without going through text.
    EXPECT_EQ(readJSON<HelloResponse>(refusal.toJSON()), refusal);

    const HelloResponse acceptance{true, "1.1.0", {"traces"}, "s9", std::nullopt};
    EXPECT_EQ(MirvaloJSON::encode(acceptance.toJSON()),
              R"({"accepted":true,"capabilities":["traces"],"protocolVersion":"1.1.0","sessionId":"s9"})");
    EXPECT_EQ(readJSON<HelloResponse>(acceptance.toJSON()), acceptance);

    // The verdict must be present and a real boolean: a missing accepted is not taken as false,
    // nor "yes" as true.
    EXPECT_EQ(failureOf<HelloResponse>(R"({"protocolVersion":"1.1.0"})"), "accepted: falta el campo obligatorio");
    EXPECT_EQ(failureOf<HelloResponse>(R"({"accepted":"yes","protocolVersion":"1.1.0"})"),
              "accepted: se esperaba un booleano");
}

TEST(ProtocolCompatibility, ComparesMajorNumbersOfParsedVersions)
{
    struct Case {
        const char* client;
        bool compatible;
    };
    // The protocol's version is 1.1.0, so major 1 decides: 1.9.3 passes although it is newer, and
    // 0.9.0 fails. The parser takes a leading zero or plus sign and a pre-release suffix, but
    // wants three parts and refuses a "+b7" suffix, leading spaces and a negative major.
    const Case cases[] = {
        {"1.1.0", true},  {"1.0.0", true},  {"1.5.2", true},  {"1.9.3", true},
        {"1.2.0-beta", true}, {"01.0.0", true}, {"+1.0.0", true},
        {"2.0.0", false}, {"0.1.0", false}, {"0.9.0", false},
        // Texts that are not versions are never compatible.
        {"1.1", false}, {"1", false}, {"uno", false}, {"", false}, {" 1.1.0", false}, {"1.1.0+b7", false},
        {"-1.0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(ProtocolCompatibility::isCompatible(c.client, MirvaloProtocolInfo::protocolVersion), c.compatible);
    }
    // Already parsed versions use the same rule: minor, patch and the pre-release label play no
    // part.
    EXPECT_TRUE(ProtocolCompatibility::isCompatible(SemVer{1, 0, 0, "rc.1"}, SemVer{1, 9, 9, std::nullopt}));
    // Equal minor and patch numbers do not make up for different majors.
    EXPECT_FALSE(ProtocolCompatibility::isCompatible(SemVer{2, 1, 0, std::nullopt}, SemVer{1, 1, 0, std::nullopt}));
    // The second text must be a version as well; otherwise the answer is false and not an
    // exception.
    EXPECT_FALSE(ProtocolCompatibility::isCompatible("1.1.0", "platform"));
}

TEST(MirvaloProtocolInfo, VersionAndCapabilities)
{
    // The table of client versions above depends on this value: with another major its expected
    // answers would no longer hold.
    EXPECT_EQ(MirvaloProtocolInfo::protocolVersion, "1.1.0");
    // Peers exchange these names as text in the capabilities list, so they are compared with
    // literals.
    EXPECT_EQ(CapabilityName::events, "events");
    EXPECT_EQ(CapabilityName::store, "store");
    EXPECT_EQ(CapabilityName::largePayloads, "large-payloads");
    EXPECT_EQ(CapabilityName::traces, "traces");
    EXPECT_EQ(CapabilityName::uiPush, "ui-push");
}
