/*
 * Checks how the records exchanged with the Control Centre are read from JSON and written back,
 * and which bytes a command's signature covers. Commands are decoded from loosely written text and
 * their signing payload is compared with fixed golden texts; one test then signs such a text and
 * verifies it after a trip through the encoder. Acks, heartbeats and events are decoded, encoded
 * again and compared, and bad input is checked by the path of the member at fault. Expected texts
 * have their members in alphabetical order, since that is how the encoder writes them.
 */
#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/CCCommand.h"
#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "RecordTestSupport.h"
#include "TestSigner.h"

using namespace mirvalo;
using namespace std::chrono;
using mirvalo::testing::decodeText;
using mirvalo::testing::failurePath;

namespace {

// Decodes a T and encodes it again. Text already in the encoder's own form comes back byte for
// byte; other text comes back with its members reordered and null optionals gone.
template <typename T>
std::string reencoded(std::string_view text)
{
    return MirvaloJSON::encode(decodeText<T>(text).toJSON());
}

// The exact bytes that get signed for the sample command: sorted members, no spaces, no "sig".
// Other tests cut off its closing brace to append further members.
constexpr std::string_view golden =
    R"({"cmdId":"c-1","deadline":"2025-01-01T00:00:00Z","issuedBy":"ops","method":"platform.disable","target":"platform"})";
constexpr std::string_view goldenDual =
    R"({"cmdId":"c-1","deadline":"2025-01-01T00:00:00Z","dualControl":{"approvedBy":"b","required":true},)"
    R"("issuedBy":"ops","method":"platform.disable","target":"platform"})";

} // namespace

TEST(CCCommand, GoldenSigningPayloads)
{
    // Member order, spacing, a null "params", unknown members and "sig" play no part.
    const CCCommand plain = decodeText<CCCommand>(R"({ "target" : "platform", "sig": "AAAA", "issuedBy": "ops",
        "params": null, "method": "platform.disable", "deadline": "2025-01-01T00:00:00Z", "cmdId": "c-1", "extra": [1] })");
    // A null member reads as absent, which is why the payload below has no "params".
    EXPECT_FALSE(plain.params);
    EXPECT_EQ(plain.deadline, sys_days(2025y / January / 1));
    EXPECT_EQ(plain.signingPayload(), golden);
    // The lengths guard the literals themselves, so a stray character in a golden text is noticed
    // even if the code changes along with it.
    EXPECT_EQ(golden.size(), 114u);

    // Works on a copy, as plain is encoded again at the end. The new sig must leave the payload
    // alone, while dualControl must appear in it.
    CCCommand dual = plain;
    dual.dualControl = DualControl{true, "b"};
    dual.sig = "something else";
    EXPECT_EQ(dual.signingPayload(), goldenDual);
    EXPECT_EQ(goldenDual.size(), 163u);

    // Everything but the signature is written back; unknown members are lost.
    EXPECT_EQ(MirvaloJSON::encode(plain.toJSON()),
              R"({"cmdId":"c-1","deadline":"2025-01-01T00:00:00Z","issuedBy":"ops","method":"platform.disable",)"
              R"("sig":"AAAA","target":"platform"})");
}

TEST(CCCommand, PayloadIsRecomputedFromTheDecodedValues)
{
    // The two texts differ in member order, in number spelling (1.0 and 1, 2.5 and 2.50), in
    // escapes and in sig, yet hold the same values. The payload settles on one spelling: 1.0
    // becomes 1, the slash is written escaped and ñ stays as it is. Any drift in these choices
    // would break signatures made elsewhere over the same command.
    const CCCommand a = decodeText<CCCommand>(
        R"({"cmdId":"c-2","target":"svc.a","method":"config.apply","deadline":"2030-02-03T04:05:06Z","issuedBy":"ops",)"
        R"("params":{"z":1.0,"a":{"y":"ñ/x","b":[2.5,null]}},"sig":"x"})");
    const CCCommand b = decodeText<CCCommand>(
        R"({"sig":"y","params":{"a":{"b":[2.50,null],"y":"\u00f1\/x"},"z":1},"issuedBy":"ops","deadline":"2030-02-03T04:05:06Z",)"
        R"("method":"config.apply","target":"svc.a","cmdId":"c-2"})");
    EXPECT_EQ(a.signingPayload(), b.signingPayload());
    EXPECT_EQ(a.signingPayload(),
              R"({"cmdId":"c-2","deadline":"2030-02-03T04:05:06Z","issuedBy":"ops","method":"config.apply",)"
              R"("params":{"a":{"b":[2.5,null],"y":"ñ\/x"},"z":1},"target":"svc.a"})");
}

TEST(CCCommand, SignatureOverThePayloadVerifies)
{
    const mirvalo::testing::TestSigner controlCentre(7);
    CCCommand command = decodeText<CCCommand>(
        R"({"cmdId":"c-1","target":"platform","method":"platform.disable","deadline":"2025-01-01T00:00:00Z","issuedBy":"ops","sig":""})");
    // Signs the golden literal and not command.signingPayload(), so verification succeeds only if
    // the receiver rebuilds exactly these bytes.
    command.sig = controlCentre.signBase64(golden);

    // Sends the command through text, as a receiver would get it, so the payload checked below
    // comes from decoded members.
    const CCCommand received = decodeText<CCCommand>(MirvaloJSON::encode(command.toJSON()));
    const auto signature = Base64::decode(received.sig);
    ASSERT_TRUE(signature);
    const mirvalo::testing::OpenSSLEd25519 ed25519;
    EXPECT_TRUE(ed25519.verify(*signature, byteSpan(received.signingPayload()), controlCentre.publicKey()));
    CCCommand altered = received;
    // Changing one signed member changes the payload, and the unchanged signature must no longer
    // match.
    altered.issuedBy = "someone";
    EXPECT_FALSE(ed25519.verify(*signature, byteSpan(altered.signingPayload()), controlCentre.publicKey()));
}

TEST(CCCommand, PayloadPassesOnTheEncoderFailure)
{
    // golden without its closing brace, plus a sig: decoding requires that member, and the signing
    // payload leaves it out.
    CCCommand command = decodeText<CCCommand>(std::string(golden.substr(0, golden.size() - 1)) + R"(,"sig":"s"})");
    // NaN has no JSON form. It sits inside an array to show that the failure also comes out of
    // nested values.
    command.params = JSONValue(JSONValue::Array{JSONValue(std::numeric_limits<double>::quiet_NaN())});
    EXPECT_THROW(command.signingPayload(), EncodingError);
    // A params member holding null itself is written as null.
    command.params = JSONValue();
    // Here the optional is set and holds null, unlike an empty optional, which leaves the member
    // out. Decoding a null "params" gives the empty one.
    EXPECT_NE(command.signingPayload().find(R"("params":null)"), std::string::npos);
}

TEST(CCCommand, DualControlAndRequiredMembers)
{
    // Left without a closing brace on purpose; each use below adds a tail that closes the object.
    const std::string base = std::string(golden.substr(0, golden.size() - 1)) + R"(,"sig":"s")";
    const CCCommand command = decodeText<CCCommand>(base + R"(,"dualControl":{"required":true}})");
    ASSERT_TRUE(command.dualControl);
    EXPECT_FALSE(command.dualControl->approvedBy);
    // The missing approvedBy is left out and not written as null.
    EXPECT_EQ(MirvaloJSON::encode(command.dualControl->toJSON()), R"({"required":true})");

    // The path joins nested members with a dot, so it names the inner member and not just
    // dualControl.
    EXPECT_EQ(failurePath<CCCommand>(base + R"(,"dualControl":{"approvedBy":"b"}})"), "dualControl.required");
    EXPECT_EQ(failurePath<CCCommand>(std::string(golden)), "sig");
    // For a required member null counts as a failure, whereas for an optional one it means absent.
    EXPECT_EQ(failurePath<CCCommand>(R"({"cmdId":null,"target":"t","method":"m","deadline":"2025-01-01T00:00:00Z","issuedBy":"o","sig":"s"})"),
              "cmdId");
    // Fractions of a second are refused in a deadline, even though the rest of the timestamp is
    // well formed.
    EXPECT_EQ(failurePath<CCCommand>(R"({"cmdId":"c","target":"t","method":"m","deadline":"2025-01-01T00:00:00.5Z","issuedBy":"o","sig":"s"})"),
              "deadline");
}

TEST(CCAck, StatusTextsAreExact)
{
    for (const char* status : {"acked", "nacked"})
        EXPECT_EQ(reencoded<CCAck>(std::string(R"({"status":")") + status + R"(","cmdId":"c"})"),
                  std::string(R"({"cmdId":"c","status":")") + status + R"("})");
    // The entries bring their own quotes, so a number and a bare null can be tried beside wrong
    // texts. Case matters: "Acked" is refused.
    for (const char* status : {R"("Acked")", R"("NACKED")", R"("ok")", "1", "null"})
        EXPECT_EQ(failurePath<CCAck>(std::string(R"({"cmdId":"c","status":)") + status + "}"), "status") << status;
}

TEST(CCAck, OptionalMembers)
{
    // The epoch is the largest 64-bit signed integer, which a detour through double would round to
    // 2^63.
    const CCAck nacked = decodeText<CCAck>(
        R"({"cmdId":"c","status":"nacked","error":{"code":-32001,"message":"firma inválida","data":{"k":1}},)"
        R"("configEpoch":9223372036854775807,"result":null})");
    ASSERT_TRUE(nacked.error);
    EXPECT_EQ(*nacked.error, JSONRPCError(-32001, "firma inválida", JSONValue(JSONValue::Object{{"k", JSONValue(1)}})));
    EXPECT_EQ(nacked.configEpoch, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(nacked.result);
    // Compares records, not texts: the null result is dropped when encoding, so the text differs
    // from the input.
    EXPECT_EQ(decodeText<CCAck>(MirvaloJSON::encode(nacked.toJSON())), nacked);
    EXPECT_EQ(failurePath<CCAck>(R"({"cmdId":"c","status":"nacked","error":{"code":1}})"), "error.message");

    // A result holding null itself is written as null and reads back as absent.
    const CCAck acked{"c", CCAck::Status::acked, JSONValue(), std::nullopt, std::nullopt};
    const std::string text = MirvaloJSON::encode(acked.toJSON());
    EXPECT_EQ(text, R"({"cmdId":"c","result":null,"status":"acked"})");
    EXPECT_FALSE(decodeText<CCAck>(text).result);
}

TEST(Heartbeat, RoundTripKeepsLargeIntegers)
{
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold; it would turn into
    // 9007199254740992. The other large values are odd as well, and doubles of this size hold only
    // even integers, so any detour through double shows.
    constexpr std::string_view text =
        R"({"configEpochs":{"platform":9007199254740993,"svc.a":0},"deviceId":"d","metrics":{"uptimeSeconds":9007199254740995},)"
        R"("platformVersion":"1.1.0","primary":true,"services":[{"cpuPercent":1.5,"id":"svc.a","memoryMB":20,)"
        R"("recentRestarts":9007199254740997,"state":"quarantined","version":"2.0.0"}],"sessionId":"s","ts":"2025-03-04T05:06:07Z"})";
    const Heartbeat heartbeat = decodeText<Heartbeat>(text);
    EXPECT_EQ(heartbeat.configEpochs.at("platform"), 9007199254740993);
    EXPECT_EQ(heartbeat.metrics->uptimeSeconds, 9007199254740995);
    ASSERT_EQ(heartbeat.services.size(), 1u);
    EXPECT_EQ(heartbeat.services[0].recentRestarts, 9007199254740997);
    EXPECT_EQ(heartbeat.services[0].state, ServiceState::quarantined);
    EXPECT_EQ(MirvaloJSON::encode(heartbeat.toJSON()), text);
}

TEST(Heartbeat, RequiredAndOptionalMembers)
{
    // Holds the required members apart from services and configEpochs, and stays open: each tail
    // starts with a comma and closes the object.
    const std::string head = R"({"deviceId":"d","primary":false,"platformVersion":"1.1.0","ts":"2025-03-04T05:06:07Z")";
    const Heartbeat minimal = decodeText<Heartbeat>(head + R"(,"services":[],"configEpochs":{}})");
    EXPECT_FALSE(minimal.sessionId);
    EXPECT_FALSE(minimal.metrics);
    // Empty required containers are still written, while the absent sessionId and metrics are left
    // out.
    EXPECT_EQ(MirvaloJSON::encode(minimal.toJSON()),
              R"({"configEpochs":{},"deviceId":"d","platformVersion":"1.1.0","primary":false,"services":[],"ts":"2025-03-04T05:06:07Z"})");

    const std::string report = R"({"id":"a","version":"1","state":"running","recentRestarts":0})";
    struct Case {
        std::string tail, path;
    };
    // -9223372036854775809 is one below the smallest 64-bit integer, and 1.5 is no integer; both
    // fail at the map key. List positions count from 0, so a bad entry after a good report is
    // services[1].
    const Case cases[] = {
        {R"(,"configEpochs":{}})", "services"},
        {R"(,"services":[]})", "configEpochs"},
        {R"(,"services":[],"configEpochs":{"platform":1.5}})", "configEpochs.platform"},
        {R"(,"services":[],"configEpochs":{"platform":-9223372036854775809}})", "configEpochs.platform"},
        {R"(,"configEpochs":{},"services":[)" + report + R"(,{"id":"b","version":"1","state":"running"}]})",
         "services[1].recentRestarts"},
        {R"(,"configEpochs":{},"services":[{"id":"b","version":"1","state":"Running","recentRestarts":0}]})",
         "services[0].state"},
    };
    for (const Case& c : cases) EXPECT_EQ(failurePath<Heartbeat>(head + c.tail), c.path) << c.tail;

    // No member of the metrics is required, so an empty object decodes and comes back unchanged.
    EXPECT_EQ(reencoded<DeviceMetrics>("{}"), "{}");
    Heartbeat withNaN = minimal;
    // NaN can be stored in the record; it is refused only when the heartbeat is turned into text.
    withNaN.services.push_back({"a", "1", ServiceState::running, 0, std::nan(""), std::nullopt});
    EXPECT_THROW(MirvaloJSON::encode(withNaN.toJSON()), EncodingError);
}

TEST(CCEvent, AnyTypeTextAndFreePayload)
{
    // The type is free text, not a closed list as with an ack's status, and the payload's members
    // come back as they were.
    constexpr std::string_view text =
        R"({"deviceId":"d","eventId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","payload":{"reason":"uninstall"},)"
        R"("ts":"2025-03-04T05:06:07Z","type":"device.uninstalling"})";
    EXPECT_EQ(reencoded<CCEvent>(text), text);
    EXPECT_EQ(failurePath<CCEvent>(R"({"eventId":"e","deviceId":"d","type":"t"})"), "ts");
}
