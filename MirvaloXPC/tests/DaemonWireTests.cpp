/*
 * Fixes the exact text that the daemon and its callers exchange: key names, error codes and
 * messages, and the JSON of requests and responses. Two small helpers take records to text and
 * back through the real encoder and parser, so the tests cover the whole path and not just the
 * JSON tree. Expected texts are written out literally, which makes any change to the wire format
 * fail here.
 */
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloXPC/DaemonRequest.h"
#include "MirvaloXPC/DaemonResponse.h"
#include "MirvaloXPC/DaemonWire.h"
#include "MirvaloXPC/DaemonWireError.h"

namespace mirvalo {
namespace {

template <typename Record>
std::string encoded(const Record& record)
{
    return MirvaloJSON::encode(record.toJSON());
}

// `Record` cannot be deduced from the text, so callers name it, as in decoded<DaemonRequest>(...).
template <typename Record>
Record decoded(std::string_view text)
{
    return Record::decode(MirvaloJSON::parse(text));
}

TEST(DaemonWire, Names)
{
    // Literals are repeated on purpose: comparing the constants with themselves would not notice a
    // rename.
    EXPECT_STREQ(DaemonWire::requestKey, "request");
    EXPECT_STREQ(DaemonWire::responseKey, "response");
    EXPECT_STREQ(DaemonWire::machServiceName, "net.kelvandor.mirvalo.daemon");
}

TEST(DaemonWireError, EveryConstructorGivesItsCodeAndText)
{
    // Covers the edge texts too: an empty violation list, an empty detail and an absent service,
    // which reads "ninguno".
    const struct {
        DaemonWireError error;
        const char* code;
        const char* message;
    } cases[] = {
        {DaemonWireError::unknownOp("fs.format"), "unknownOp", "op fuera del catálogo: fs.format"},
        {DaemonWireError::malformedRequest("falta op"), "malformedRequest", "falta op"},
        {DaemonWireError::unauthorizedClient("gate SO: sin Team ID (¿ad-hoc?) en cliente xpc"), "unauthorizedClient",
         "cliente XPC rechazado: gate SO: sin Team ID (¿ad-hoc?) en cliente xpc"},
        {DaemonWireError::invalidArgs({"path: falta", "mode: no es texto"}), "invalidArgs",
         "args fuera del schema: path: falta; mode: no es texto"},
        {DaemonWireError::invalidArgs({}), "invalidArgs", "args fuera del schema: "},
        {DaemonWireError::opFailed("platform.applyUpdate", "sin espacio"), "opFailed",
         "platform.applyUpdate falló: sin espacio"},
        {DaemonWireError::opFailed("daemon.info", ""), "opFailed", "daemon.info falló: "},
        {DaemonWireError::notGranted("fs.readProtectedPath", std::nullopt), "notGranted",
         "sin concesión para fs.readProtectedPath (servicio: ninguno)"},
        {DaemonWireError::notGranted("fs.readProtectedPath", std::string("com.acme.vpn")), "notGranted",
         "sin concesión para fs.readProtectedPath (servicio: com.acme.vpn)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.message, c.message);
        // The round trip also shows that accented and other non-ASCII characters survive encoding
        // and parsing.
        EXPECT_EQ(decoded<DaemonWireError>(encoded(c.error)), c.error) << c.code;
    }
}

TEST(DaemonRequest, AbsentMembersAreLeftOutAndArgsIsAlwaysWritten)
{
    EXPECT_EQ(encoded(DaemonRequest("daemon.info", {})), R"({"args":{},"op":"daemon.info"})");
    const DaemonRequest full("fs.readProtectedPath", {{"path", "/etc/x"}}, std::string("c-1"), std::string("com.acme"));
    // The encoder writes members in alphabetical order and escapes each slash. In a raw string
    // "\/" is two real characters, so "/etc/x" is expected as "\/etc\/x".
    EXPECT_EQ(encoded(full), R"({"args":{"path":"\/etc\/x"},"correlationId":"c-1","op":"fs.readProtectedPath","serviceId":"com.acme"})");
    EXPECT_EQ(decoded<DaemonRequest>(encoded(full)), full);
}

TEST(DaemonRequest, DecodingIgnoresOtherMembersAndTakesNullAsAbsent)
{
    const DaemonRequest request =
        decoded<DaemonRequest>(R"({"op":"daemon.info","args":{"n":1},"correlationId":null,"extra":[1]})");
    // Equality compares all four members, so the null "correlationId" must have become an empty
    // optional, and "extra" must have left no trace.
    EXPECT_EQ(request, DaemonRequest("daemon.info", {{"n", 1}}));

    // Each text breaks one rule: a required member missing, "args" as an array or null, "op" as a
    // number, or a top level that is not an object. The "serviceId" of 7 shows that an optional
    // member may be absent but not of the wrong type.
    for (const char* text : {R"({"args":{}})", R"({"op":"x"})", R"({"op":"x","args":[]})", R"({"op":"x","args":null})",
                             R"({"op":1,"args":{}})", R"({"op":"x","args":{},"serviceId":7})", R"([])"}) {
        EXPECT_THROW(decoded<DaemonRequest>(text), DecodingError) << text;
    }
}

TEST(DaemonResponse, ConstructorsAndTheirJSON)
{
    JSONValue::Object info;
    info.emplace("version", "0.1.0");
    const DaemonResponse success = DaemonResponse::success(JSONValue(std::move(info)));
    // The text has no "error" member at all, rather than a null one; the failure below likewise
    // has no "result".
    EXPECT_EQ(encoded(success), R"({"ok":true,"result":{"version":"0.1.0"}})");
    const DaemonResponse failure = DaemonResponse::failure(DaemonWireError::unknownOp("x"));
    EXPECT_EQ(encoded(failure), R"({"error":{"code":"unknownOp","message":"op fuera del catálogo: x"},"ok":false})");
    EXPECT_EQ(decoded<DaemonResponse>(encoded(success)), success);
    EXPECT_EQ(decoded<DaemonResponse>(encoded(failure)), failure);
}

TEST(DaemonResponse, NullMembersCountAsAbsent)
{
    // A failure without an error is accepted, since only "ok" is required.
    const DaemonResponse bare = decoded<DaemonResponse>(R"({"ok":false})");
    EXPECT_FALSE(bare.ok);
    EXPECT_FALSE(bare.result);
    EXPECT_FALSE(bare.error);

    const DaemonResponse nulls = decoded<DaemonResponse>(R"({"ok":true,"result":null,"error":null,"other":1})");
    EXPECT_TRUE(nulls.ok);
    EXPECT_FALSE(nulls.result);
    EXPECT_FALSE(nulls.error);

    // The string "true" is not converted to a boolean. An "error" that is present must be a
    // complete object: leaving out its code or its message makes the whole response fail to
    // decode.
    for (const char* text : {R"({})", R"({"ok":"true"})", R"({"ok":false,"error":{"code":"opFailed"}})",
                             R"({"ok":false,"error":{"message":"m"}})", R"({"ok":false,"error":"opFailed"})"}) {
        EXPECT_THROW(decoded<DaemonResponse>(text), DecodingError) << text;
    }
}

} // namespace
} // namespace mirvalo
