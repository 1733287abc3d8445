/*
 * Checks how wire messages turn into JSON text and back. Messages built in code must survive
 * encoding and decoding unchanged, fixed texts must come out of the encoder exactly as written,
 * and malformed texts must be refused. Refusals are compared by the path a DecodingError carries,
 * not by its wording, so messages can be reworded without touching these tests.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/WireMessage.h"

using namespace mirvalo;
using namespace std::chrono;

namespace {

// Whole seconds only: the same instant is written as 2025-03-04T05:06:07Z in the texts below, and
// a fraction such as .250 is refused.
const Date ts = sys_days(2025y / March / 4) + 5h + 6min + 7s;

// Accepted text yields a marker that is no path, so it cannot pass for a failure at the root,
// whose path is empty. Other exception types escape and fail the test.
std::string failurePath(std::string_view text)
{
    try {
        WireMessage::decode(text);
    } catch (const DecodingError& error) {
        return error.path();
    }
    return "<decoded>";
}

} // namespace

TEST(WireMessage, EveryKindRoundTrips)
{
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the
    // equality check also proves that integers never pass through floating point.
    const std::pair<WireMessage, const char*> cases[] = {
        {Heartbeat{"d", "s", true, "1.1.0", ts, {{"a", "1", ServiceState::running, 2, std::nullopt, 3.5}}, {{"platform", 9007199254740993}}, DeviceMetrics{}},
         "heartbeat"},
        {CCEvent{"E-1", "d", ts, "service.crashed", JSONValue(JSONValue::Object{{"id", JSONValue("a")}})}, "event"},
        {CCAck{"c-1", CCAck::Status::nacked, std::nullopt, JSONRPCError(-32003, "vencido"), 9007199254740993}, "ack"},
        {CCCommand{"c-1", "platform", "platform.disable", std::nullopt, ts, "ops", DualControl{true, "b"}, "c2ln"}, "command"},
        {WireMessage::eventAck("E-1"), "event-ack"},
        {AuditAnchorReport{"d", 9007199254740993, "ab12", ts}, "audit-anchor"},
    };
    for (const auto& [message, type] : cases) {
        SCOPED_TRACE(type);
        EXPECT_STREQ(WireMessage::text(message.kind()), type);
        const std::string text = message.encodedString();
        const boost::json::value tree = MirvaloJSON::parse(text);
        // Exactly "type" and "data": a further top-level member would fail here even though
        // decoding ignores it.
        EXPECT_EQ(tree.as_object().size(), 2u);
        EXPECT_EQ(tree.at("type"), type);
        EXPECT_EQ(WireMessage::decode(text), message);
    }
}

TEST(WireMessage, EventAckAndAuditAnchorForms)
{
    const WireMessage ack = WireMessage::decode(R"({"data":{"eventId":"E-9"},"type":"event-ack"})");
    ASSERT_EQ(ack.kind(), WireMessage::Kind::eventAck);
    EXPECT_EQ(ack.as<WireMessage::EventAck>()->eventId, "E-9");
    EXPECT_EQ(ack.encodedString(), R"({"data":{"eventId":"E-9"},"type":"event-ack"})");

    constexpr std::string_view anchor =
        R"({"data":{"deviceId":"d","head":"ab","sequence":9223372036854775807,"ts":"2025-03-04T05:06:07Z"},"type":"audit-anchor"})";
    // The sequence is the largest signed 64-bit value. The texts match byte for byte because the
    // literal already has its members in the encoder's order.
    EXPECT_EQ(WireMessage::decode(anchor).encodedString(), anchor);
    EXPECT_EQ(failurePath(R"({"type":"audit-anchor","data":{"deviceId":"d","sequence":1,"ts":"2025-03-04T05:06:07Z"}})"),
              "data.head");
}

TEST(WireMessage, RefusedTexts)
{
    struct Case {
        const char* text;
        const char* path;
    };
    // Type names must match exactly, including case and hyphen. A null "data" is reported like a
    // missing one, list positions count from 0, and an array at the root or unparsable text gives
    // the empty path.
    const Case cases[] = {
        {R"({"type":"Event-ack","data":{"eventId":"e"}})", "type"},
        {R"({"type":"event_ack","data":{"eventId":"e"}})", "type"},
        {R"({"type":"eventAck","data":{"eventId":"e"}})", "type"},
        {R"({"type":"HEARTBEAT","data":{}})", "type"},
        {R"({"type":5,"data":{}})", "type"},
        {R"({"data":{"eventId":"e"}})", "type"},
        {R"({"type":"heartbeat"})", "data"},
        {R"({"type":"command","data":null})", "data"},
        {R"({"type":"event-ack","data":{}})", "data.eventId"},
        {R"({"type":"event-ack","data":"e"})", "data"},
        {R"({"type":"heartbeat","data":{"deviceId":"d","primary":true,"platformVersion":"1","ts":"2025-03-04T05:06:07Z",)"
         R"("configEpochs":{},"services":[{"id":"a","version":"1","state":"up","recentRestarts":0}]}})",
         "data.services[0].state"},
        {R"({"type":"event","data":{"eventId":"e","deviceId":"d","type":"t","ts":"2025-03-04T05:06:07.250Z"}})", "data.ts"},
        {R"([{"type":"event-ack","data":{"eventId":"e"}}])", ""},
        {"not json", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failurePath(c.text), c.path) << c.text;
}

TEST(WireMessage, IgnoresFurtherMembers)
{
    // One unknown member sits beside "data" and another inside it; both are dropped, and "type"
    // may come last.
    const WireMessage message =
        WireMessage::decode(R"({"id":7,"data":{"cmdId":"c","status":"acked","extra":true},"type":"ack"})");
    EXPECT_EQ(message, WireMessage(CCAck{"c", CCAck::Status::acked, std::nullopt, std::nullopt, std::nullopt}));
}
