/*
 * Checks how a JSON-RPC 2.0 message travels between text, the JSONRPCMessage value and a
 * boost::json tree, and how its id and error parts behave alone. The larger tests are tables: a
 * row pairs an input with the expected message, canonical text or failure, and a loop runs it
 * under SCOPED_TRACE so that a failing row names itself. Two tables decode each row both from text
 * and from a tree. Failures in the tables are compared as whole strings with their path, so
 * wording and the order in which members are read are fixed here too.
 */
#include <unordered_map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {
// Readable failures: a message prints as its JSON text.
void PrintTo(const JSONRPCMessage& message, std::ostream* out) { *out << message.encode(); }
} // namespace mirvalo

using namespace mirvalo;

namespace {

// The failure of decoding `text` as a message, as "path: message".
std::string failureOf(std::string_view text)
{
    try {
        // The decoded message is dropped, since the helper serves for the failure alone. An
        // exception of another type is not caught here and fails the calling test.
        JSONRPCMessage::decode(text);
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    }
    // No expected failure in the table reads like this marker, so a text that decodes against
    // expectation shows up as a mismatch.
    return "(decoded)";
}

} // namespace

// The members present decide the kind. A method with a non-null id gives a request, and without
// one a notification. With no method, error comes before result: the row with id 4 carries both
// and decodes as an error response, its result 2 dropped.
TEST(JSONRPCMessage, DecodesEachKind)
{
    struct Case {
        const char* text;
        JSONRPCMessage expected;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ctl.status"})", JSONRPCMessage::request(7, "ctl.status")},
        {R"({"jsonrpc":"2.0","id":"7","method":"m","params":[1,"a"]})",
         JSONRPCMessage::request("7", "m", JSONValue(JSONValue::Array{1, "a"}))},
        // A null id makes a notification; null params count as absent.
        {R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})", JSONRPCMessage::notification("m")},
        {R"({"jsonrpc":"2.0","method":"tray.update","params":{"a":1}})",
         JSONRPCMessage::notification("tray.update", JSONValue(JSONValue::Object{{"a", 1}}))},
        // params need not be an object or an array.
        {R"({"jsonrpc":"2.0","method":"m","params":5})", JSONRPCMessage::notification("m", JSONValue(5))},
        // A null result is a result; params in an answer are dropped.
        {R"({"jsonrpc":"2.0","id":3,"result":null,"params":1})", JSONRPCMessage::response(3, JSONValue())},
        {R"({"jsonrpc":"2.0","id":"x","result":{"ok":true}})",
         JSONRPCMessage::response("x", JSONValue(JSONValue::Object{{"ok", true}}))},
        // An error response may lack its id; null data counts as absent.
        {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"JSON mal formado","data":null}})",
         JSONRPCMessage::errorResponse(std::nullopt, JSONRPCError(RPCErrorCode::parseError, "JSON mal formado"))},
        {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"no","data":{"k":[1]}},"result":2})",
         JSONRPCMessage::errorResponse(4, JSONRPCError(-32001, "no", JSONValue(JSONValue::Object{
                                                                         {"k", JSONValue(JSONValue::Array{1})}})))},
        // A method wins over a result; unknown members are ignored.
        {R"({"jsonrpc":"2.0","id":1,"method":"m","result":5,"extra":true})", JSONRPCMessage::request(1, "m")},
        // Ids at the edges of the 64-bit range keep every digit; an integral 7.0 is the number 7.
        {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m"})",
         JSONRPCMessage::request(INT64_MAX, "m")},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":1})", JSONRPCMessage::response(INT64_MIN, 1)},
        {R"({"jsonrpc":"2.0","id":7.0,"method":"m"})", JSONRPCMessage::request(7, "m")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text overload and the tree overload read the message in different ways, so a rule
        // changed in one of them alone makes just one of these two lines fail.
        EXPECT_EQ(JSONRPCMessage::decode(c.text), c.expected);
        EXPECT_EQ(JSONRPCMessage::decode(MirvaloJSON::parse(c.text)), c.expected);
    }
}

// The part before the first colon is the path to the offending member, with a dot between levels
// as in error.code; a root value of the wrong type has neither path nor colon. A message with none
// of method, result and error is reported at method. For a required member null equals absence, so
// "jsonrpc":null fails with the same words as no jsonrpc at all.
TEST(JSONRPCMessage, DecodingFailures)
{
    struct Case {
        const char* text;
        const char* failure;
    };
    // The ids just outside the 64-bit range need care because doubles are far apart there:
    // -9223372036854775809 and -9223372036854776832 both round to -2^63, which as a number is
    // INT64_MIN. A check on the double alone would accept them, so the refusal has to come from
    // the digits of the token.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0"})", "method: mensaje sin method, result ni error — no es JSON-RPC válido"},
        {R"({"jsonrpc":"2.0","id":1,"params":{}})", "method: mensaje sin method, result ni error — no es JSON-RPC válido"},
        {R"({"jsonrpc":"1.0","id":1,"method":"m"})", "jsonrpc: jsonrpc debe ser \"2.0\", llegó 1.0"},
        {R"({"jsonrpc":"2.0 ","id":1,"method":"m"})", "jsonrpc: jsonrpc debe ser \"2.0\", llegó 2.0 "},
        {R"({"id":1,"method":"m"})", "jsonrpc: falta el campo obligatorio"},
        {R"({"jsonrpc":null,"id":1,"method":"m"})", "jsonrpc: falta el campo obligatorio"},
        {R"({"jsonrpc":2.0,"id":1,"method":"m"})", "jsonrpc: se esperaba un texto"},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", "method: se esperaba un texto"},
        {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"m"})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":-9223372036854776832,"result":1})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":{},"result":1})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":true,"error":{"code":1,"message":"x"}})", "id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","result":1})", "id: una response exige id"},
        {R"({"jsonrpc":"2.0","id":null,"result":null})", "id: una response exige id"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "error.message: falta el campo obligatorio"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", "error.code: falta el campo obligatorio"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"x"}})", "error.code: se esperaba un entero de 64 bits"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-9223372036854775809,"message":"x"}})",
         "error.code: se esperaba un entero de 64 bits"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":7}})", "error.message: se esperaba un texto"},
        {R"({"jsonrpc":"2.0","id":1,"error":"fallo"})", "error: se esperaba un objeto"},
        // A batch is not a message.
        {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", "se esperaba un objeto"},
        {R"("hola")", "se esperaba un objeto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison is exact: the row with version "2.0 " expects the trailing space to come
        // back at the end of the failure, which trimming on either side would hide.
        EXPECT_EQ(failureOf(c.text), c.failure);
    }
    // Bytes that are not JSON fail in the parser.
    EXPECT_NE(failureOf(R"({"jsonrpc":"2.0",)").find("JSON mal formado"), std::string::npos);
    // Empty input is refused as malformed and not read as null. A substring is enough for these
    // two checks, since the parser may add a detail in parentheses, such as the "(syntax error)"
    // in the rows of BytesAndTreeReadAlike.
    EXPECT_NE(failureOf("").find("JSON mal formado"), std::string::npos);
}

// Canonical text has its keys in byte order at each level, no spaces, and a slash written as \/,
// so the id a/b comes out as "a\/b" and error stands before id and jsonrpc. An absent id, params
// or data is left out, but params built explicitly as null are written as null.
TEST(JSONRPCMessage, EncodesCanonicallyAndRoundTrips)
{
    struct Case {
        JSONRPCMessage message;
        const char* text;
    };
    const Case cases[] = {
        {JSONRPCMessage::request(1, "ctl.status"), R"({"id":1,"jsonrpc":"2.0","method":"ctl.status"})"},
        {JSONRPCMessage::request("a/b", "m", JSONValue(JSONValue::Object{{"z", 1}, {"a", 2.5}})),
         R"({"id":"a\/b","jsonrpc":"2.0","method":"m","params":{"a":2.5,"z":1}})"},
        {JSONRPCMessage::notification("m"), R"({"jsonrpc":"2.0","method":"m"})"},
        {JSONRPCMessage::notification("m", JSONValue()), R"({"jsonrpc":"2.0","method":"m","params":null})"},
        {JSONRPCMessage::response(3, JSONValue()), R"({"id":3,"jsonrpc":"2.0","result":null})"},
        {JSONRPCMessage::response(INT64_MIN, JSONValue(JSONValue::Array{})),
         R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":[]})"},
        {JSONRPCMessage::errorResponse(std::nullopt, JSONRPCError(-32700, "JSON mal formado")),
         R"({"error":{"code":-32700,"message":"JSON mal formado"},"jsonrpc":"2.0"})"},
        {JSONRPCMessage::errorResponse("q", JSONRPCError(-32602, "ñ", JSONValue("d"))),
         R"({"error":{"code":-32602,"data":"d","message":"ñ"},"id":"q","jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Bytes are compared here, not parsed values, so a changed key order or escape fails even
        // where both texts mean the same JSON.
        EXPECT_EQ(c.message.encode(), c.text);
        // The tree form writes the same bytes.
        EXPECT_EQ(MirvaloJSON::encode(c.message.toJSON()), c.text);
    }
    // A decoded message encodes back to an equal message; null params are not written back
    // (the explicit null params of the notification case above decode as absent).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The reference for the round trip is this decoded message and not c.message, which in the
        // explicit null params row still holds a null that decoding drops.
        const JSONRPCMessage decoded = JSONRPCMessage::decode(c.text);
        EXPECT_EQ(JSONRPCMessage::decode(decoded.encode()), decoded);
    }
    EXPECT_EQ(JSONRPCMessage::decode(R"({"jsonrpc":"2.0","method":"m","params":null})").encode(),
              R"({"jsonrpc":"2.0","method":"m"})");
}

TEST(JSONRPCMessage, EncodingFailsOnlyForUnwritableValues)
{
    // JSON has no token for infinity. The message can still be built and held with such a result,
    // and the failure comes out of encode(), so callers that send results computed as doubles must
    // expect it there.
    const JSONRPCMessage message = JSONRPCMessage::response(1, JSONValue(std::numeric_limits<double>::infinity()));
    EXPECT_THROW(message.encode(), EncodingError);
}

// A missing id is a null pointer from id(), both for a notification and for an error response
// without one, so callers must test the pointer first. A response has no method, and method() then
// gives empty text instead of failing.
TEST(JSONRPCMessage, Accessors)
{
    const JSONRPCMessage request = JSONRPCMessage::request(5, "m");
    EXPECT_EQ(request.kind(), JSONRPCMessage::Kind::request);
    EXPECT_EQ(request.method(), "m");
    // ASSERT and not EXPECT, because the next check dereferences the pointer and the test must
    // stop here if it is null.
    ASSERT_NE(request.id(), nullptr);
    EXPECT_EQ(*request.id(), JSONRPCID(5));
    EXPECT_EQ(JSONRPCMessage::notification("n").id(), nullptr);
    EXPECT_EQ(JSONRPCMessage::errorResponse(std::nullopt, JSONRPCError(1, "x")).id(), nullptr);
    EXPECT_EQ(JSONRPCMessage::response("r", 1).method(), "");
    // Kind and id are equal here, so the inequality shows that the result takes part in the
    // comparison.
    EXPECT_NE(JSONRPCMessage::response("r", 1), JSONRPCMessage::response("r", 2));
}

// The type belongs to an id's identity: 1 and "1" differ although description() prints both as 1.
// The description must therefore not be used as a key for matching answers to requests.
TEST(JSONRPCID, NumberAndTextAreDistinct)
{
    EXPECT_NE(JSONRPCID(1), JSONRPCID("1"));
    EXPECT_EQ(JSONRPCID(1).description(), "1");
    EXPECT_EQ(JSONRPCID("1").description(), "1");
    EXPECT_EQ(JSONRPCID(-42).description(), "-42");
    EXPECT_EQ(JSONRPCID(-42).numberValue(), -42);
    EXPECT_EQ(JSONRPCID("x").numberValue(), std::nullopt);

    // The map relies on the hash and the equality of JSONRPCID together. If equality ignored the
    // type, the second assignment could overwrite the first and leave one entry with the value 2.
    std::unordered_map<JSONRPCID, int> pending;
    pending[JSONRPCID(1)] = 1;
    pending[JSONRPCID("1")] = 2;
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.at(JSONRPCID(1)), 1);
    EXPECT_EQ(pending.at(JSONRPCID("1")), 2);

    // The JSON token picks the case, without conversion: a bare 12 becomes a number id, a quoted
    // 12 a text id.
    EXPECT_EQ(readJSON<JSONRPCID>(MirvaloJSON::parse("12")), JSONRPCID(12));
    EXPECT_EQ(readJSON<JSONRPCID>(MirvaloJSON::parse(R"("12")")), JSONRPCID("12"));
    try {
        readJSON<JSONRPCID>(MirvaloJSON::parse("false"));
        // Reached when false was accepted as an id; without this line the test would pass although
        // nothing was thrown.
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        // description() is the bare message. The "id: " in front of the same words in the tables
        // above comes from describeWithPath().
        EXPECT_EQ(error.description(), "id debe ser número o string");
    }
}

// The same type serves as the error member of a message and as an exception that can be caught as
// Error, so it needs both value equality and a polymorphic base.
TEST(JSONRPCError, IsARecordAndAFailure)
{
    const JSONRPCError error(RPCErrorCode::invalidRequest, "service.hello es obligatorio antes de cualquier otro método");
    EXPECT_EQ(error.description(), "service.hello es obligatorio antes de cualquier otro método");
    try {
        throw error;
    } catch (const Error& caught) {
        // The handler holds a reference to the base, so the cast can still reach the thrown
        // JSONRPCError with its code and data. Catching Error by value would keep the base part
        // alone, and the cast could not succeed.
        const auto* rpc = dynamic_cast<const JSONRPCError*>(&caught);
        ASSERT_NE(rpc, nullptr);
        EXPECT_EQ(*rpc, error);
    }
    // Equality takes all three fields.
    EXPECT_NE(JSONRPCError(1, "a"), JSONRPCError(2, "a"));
    EXPECT_NE(JSONRPCError(1, "a"), JSONRPCError(1, "b"));
    // In memory, data holding null differs from no data, even though the tree round trip below
    // makes the two equal.
    EXPECT_NE(JSONRPCError(1, "a"), JSONRPCError(1, "a", JSONValue()));

    // A tree round trip; an optional data holding null is written as null and reads back as absent.
    const JSONRPCError withData(-32007, "no válido", JSONValue(JSONValue::Array{1}));
    EXPECT_EQ(readJSON<JSONRPCError>(withData.toJSON()), withData);
    EXPECT_EQ(readJSON<JSONRPCError>(JSONRPCError(1, "a", JSONValue()).toJSON()), JSONRPCError(1, "a"));
}

// The literal numbers pin what goes over the wire. A peer sees the number and not the name, so a
// renumbered constant would change the protocol while code that uses the names still builds.
TEST(RPCErrorCode, Values)
{
    EXPECT_EQ(RPCErrorCode::parseError, -32700);
    EXPECT_EQ(RPCErrorCode::invalidRequest, -32600);
    EXPECT_EQ(RPCErrorCode::methodNotFound, -32601);
    EXPECT_EQ(RPCErrorCode::invalidParams, -32602);
    EXPECT_EQ(RPCErrorCode::internalError, -32603);
    EXPECT_EQ(RPCErrorCode::accessDenied, -32001);
    EXPECT_EQ(RPCErrorCode::serviceUnavailable, -32002);
    EXPECT_EQ(RPCErrorCode::timeout, -32003);
    EXPECT_EQ(RPCErrorCode::rateLimited, -32004);
    EXPECT_EQ(RPCErrorCode::payloadTooLarge, -32005);
    EXPECT_EQ(RPCErrorCode::incompatibleProtocol, -32006);
    EXPECT_EQ(RPCErrorCode::validationFailed, -32007);
    EXPECT_EQ(JSONRPC::version, "2.0");
}

namespace {

// What a decode gives: the message's canonical text, or "!" and the failure with its path.
template <typename Decode>
std::string outcomeOf(Decode decode)
{
    // Folds success and failure into one string, so a row needs a single expected value. The two
    // cannot be confused, since an encoded message begins with a brace and a failure with "!". The
    // decode arrives as a callable so that it runs inside this try; a message passed as an
    // argument would have thrown before the call.
    try {
        return decode().encode();
    } catch (const DecodingError& error) {
        return "!" + error.describeWithPath();
    }
}

} // namespace

// Bytes decode straight to the message, without a tree; a tree decodes through the record
// readers. Both must give the same message or the same failure, where the two readers work
// differently most of all: repeated keys, numbers that only their token holds exactly, members
// of the same name further down, refusals of the parser.
TEST(JSONRPCMessage, BytesAndTreeReadAlike)
{
    // The rows with repeated members check that nothing of an earlier occurrence lingers. Where a
    // second error lacks its code, the result is a missing error.code, not the 9007199254740993 of
    // the first. An error later set to null leaves a plain response with id 2 and result 3.
    struct Case {
        // An owning string, unlike the char pointers of the other tables, because the nesting rows
        // are put together at run time. One has 1 + 511 = 512 levels and passes; the next has 1 +
        // 1 + 511 = 513 and is refused.
        std::string text;
        // When several members are bad, the one named follows the order of reading and not the
        // order in the text: {"code":"x","message":5} fails at error.message, although code stands
        // first.
        std::string outcome;
    };
    // With the message's own object, 512 levels: as deep as a document may go.
    const std::string deepParams = std::string(511, '[') + std::string(511, ']');
    // 9007199254740993 is 2^53 + 1, which a double cannot hold and rounds to 9007199254740992. An
    // id or code that keeps its final 3 was therefore taken from the token. Inside a result the
    // same digits do lose it, and -0.0 there is written as 0. A fraction or exponent is accepted
    // when the value is integral, as 1e2 gives 100, but not at the lower edge:
    // -9223372036854775808 is read, -9223372036854775808.0 is refused.
    const Case cases[] = {
        // The last of a repeated member counts, the exact token with it.
        {R"({"jsonrpc":"2.0","id":1,"id":"a","method":"m"})", R"({"id":"a","jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","id":"a","id":9007199254740993,"method":"m"})",
         R"({"id":9007199254740993,"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","id":1.5,"id":-9007199254740993,"method":"m"})",
         R"({"id":-9007199254740993,"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"id":null,"method":"m"})", R"({"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"id":1.5,"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"id":[1],"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"1.0","jsonrpc":"2.0","method":"m","method":"n"})", R"({"jsonrpc":"2.0","method":"n"})"},
        {R"({"jsonrpc":"2.0","id":1,"result":1,"result":null})", R"({"id":1,"jsonrpc":"2.0","result":null})"},
        {R"({"jsonrpc":"2.0","error":{"code":9007199254740993,"message":"x"}})",
         R"({"error":{"code":9007199254740993,"message":"x"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","error":{"code":2.5,"code":-9007199254740993,"message":"x"}})",
         R"({"error":{"code":-9007199254740993,"message":"x"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"code":2.5,"message":"x"}})",
         "!error.code: se esperaba un entero de 64 bits"},
        {R"({"jsonrpc":"2.0","error":{"code":9007199254740993,"message":"x"},"error":{"code":7,"message":"y"}})",
         R"({"error":{"code":7,"message":"y"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","error":{"code":9007199254740993,"message":"x"},"error":{"message":"y"}})",
         "!error.code: falta el campo obligatorio"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"},"error":{"code":"1","message":"y"}})",
         "!error.code: se esperaba un entero de 64 bits"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"},"error":null,"id":2,"result":3})",
         R"({"id":2,"jsonrpc":"2.0","result":3})"},
        // Members of the same names further down are not the message's.
        {R"({"jsonrpc":"2.0","error":{"data":{"code":5},"message":"x"}})", "!error.code: falta el campo obligatorio"},
        {R"({"jsonrpc":"2.0","error":[{"code":1,"message":"x"}],"id":1})", "!error: se esperaba un objeto"},
        {R"({"jsonrpc":"2.0","method":"m","params":{"id":5,"error":{"code":1}}})",
         R"({"jsonrpc":"2.0","method":"m","params":{"error":{"code":1},"id":5}})"},
        {R"({"jsonrpc":"2.0","id":{"code":1},"error":{"code":2,"message":"x"}})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","result":{"id":3}})", "!id: una response exige id"},
        // Numbers at the edges of the 64-bit range and of a double.
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m"})",
         R"({"id":-9223372036854775808,"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808.0,"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":-9.223372036854775807e18,"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":100000000000000000000,"method":"m"})", "!id: id debe ser número o string"},
        {R"({"jsonrpc":"2.0","id":1e2,"method":"m"})", R"({"id":100,"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","error":{"code":-9223372036854775808,"message":"x"}})",
         R"({"error":{"code":-9223372036854775808,"message":"x"},"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"x"}})",
         "!error.code: se esperaba un entero de 64 bits"},
        {R"({"jsonrpc":"2.0","id":1,"result":[9007199254740993,1.5e300,-0.0]})",
         R"({"id":1,"jsonrpc":"2.0","result":[9007199254740992,1.5e+300,0]})"},
        // Failures that two members could give: the same one is met first.
        {R"({"jsonrpc":"2.0","error":{},"id":1})", "!error.message: falta el campo obligatorio"},
        {R"({"jsonrpc":"2.0","error":{"code":"x","message":5}})", "!error.message: se esperaba un texto"},
        {R"({"jsonrpc":5,"method":7})", "!jsonrpc: se esperaba un texto"},
        // Repeated keys and escapes inside params.
        {R"({"jsonrpc":"2.0","method":"m\u00f1\/","params":{"b":1,"a":2,"b":{"c":3,"c":4}}})",
         R"({"jsonrpc":"2.0","method":"mñ\/","params":{"a":2,"b":{"c":4}}})"},
        // The parser's refusals.
        {R"({"jsonrpc":"2.0","method":"m","params":)" + deepParams + "}",
         R"({"jsonrpc":"2.0","method":"m","params":)" + deepParams + "}"},
        {R"({"jsonrpc":"2.0","method":"m","params":[)" + deepParams + "]}", "!JSON anidado a más de 512 niveles"},
        {R"({"jsonrpc":"2.0","method":"m","params":1e400})", "!número fuera del rango de un double"},
        {R"({"jsonrpc":"2.0","method":"m","params":1e400,"params":1})", "!número fuera del rango de un double"},
        {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","method":"m"})",
         "!el documento empieza con una marca de orden de bytes (BOM), que no se admite"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\xFF\"}", "!JSON mal formado (syntax error)"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"} {}", "!JSON mal formado (extra data)"},
        {"null", "!se esperaba un objeto"},
        {"[]", "!se esperaba un objeto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both routes are compared with the expected outcome and not with each other, so agreeing
        // on a wrong result still fails.
        EXPECT_EQ(outcomeOf([&] { return JSONRPCMessage::decode(c.text); }), c.outcome);
        // The parse is inside the lambda because refusals such as the byte order mark or 1e400
        // come from it, before the tree overload is reached. Such a refusal stands even when a
        // later member would have replaced the bad one.
        EXPECT_EQ(outcomeOf([&] { return JSONRPCMessage::decode(MirvaloJSON::parse(c.text)); }), c.outcome);
    }
}
