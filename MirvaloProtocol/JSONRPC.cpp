/*
 * Reads and writes JSON-RPC messages. Frame bytes pass through DocumentMembers and parsed trees
 * through TreeMembers; both offer the same set of calls to readMessage, which alone decides what
 * kind of message arrived. Output has two routes as well: encodeTo appends text directly in a
 * fixed member order, and toJSON builds a tree. Ids and error codes are taken from number tokens
 * or typed tree numbers through readInt64, so that integers are read exactly.
 */
#include "MirvaloProtocol/JSONRPC.h"

#include <array>
#include <charconv>

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

// ---- JSONRPCID ----------------------------------------------------------------------------

std::optional<std::int64_t> JSONRPCID::numberValue() const noexcept
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) return *number;
    return std::nullopt;
}

std::string JSONRPCID::description() const
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) return std::to_string(*number);
    // With the number ruled out, the text is the only alternative left. The number 1 and the text
    // "1" give the same description, so it cannot stand in for the id as a key.
    return std::get<std::string>(value_);
}

// Agrees with operator==: equal ids hold the same alternative and the same value, so they take the
// same branch here and hash alike.
std::size_t JSONRPCID::hash() const noexcept
{
    // The case takes part, so that 1 and "1" rarely collide.
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_))
        return std::hash<std::int64_t>{}(*number);
    return std::hash<std::string>{}(std::get<std::string>(value_)) ^ 0x9e3779b97f4a7c15ull;
}


boost::json::value JSONRPCID::toJSON() const
{
    // Stored as a signed integer, which decodeTree reads back through its int64 case.
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) return boost::json::value(*number);
    return boost::json::value(boost::json::string_view(std::get<std::string>(value_)));
}

void JSONRPCID::encodeTo(std::string& out) const
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot
        // run out of room and its error code needs no check. It writes no terminator, hence the
        // append up to result.ptr.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
        out.append(buffer, result.ptr);
    } else {
        // The text goes through the JSON encoder because an id may contain quotes or control
        // characters that must be escaped.
        MirvaloJSON::encodeTo(out, JSONValue(std::string_view(std::get<std::string>(value_))));
    }
}

// ---- JSONRPCError -------------------------------------------------------------------------

JSONRPCError::JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data)
    : Error(std::move(message)), code_(code), data_(std::move(data))
{
}

JSONRPCError JSONRPCError::decodeTree(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    // One after the other, so that of two failures the same one is reported by every compiler
    // and by the reading of a message straight from its bytes.
    std::optional<JSONValue> data = reader.optional<JSONValue>("data");
    std::string message = reader.required<std::string>("message");
    // The code is the only read left among the arguments, whose evaluation order the language
    // leaves open. A record lacking both message and code therefore reports message.
    return JSONRPCError(reader.required<std::int64_t>("code"), std::move(message), std::move(data));
}

boost::json::value JSONRPCError::toJSON() const
{
    boost::json::object object;
    putJSON(object, "code", code_);
    putJSON(object, "message", message());
    putJSON(object, "data", data_);
    return object;
}

void JSONRPCError::encodeTo(std::string& out) const
{
    // Members in canonical (byte) order: code, data, message.
    out.append("{\"code\":");
    out.append(std::to_string(code_));
    // Tests for presence, not for null: a data that holds a JSON null is still written, and reads
    // back as absent. The code always comes first, so the members after it can each bring their
    // own leading comma.
    if (data_) {
        out.append(",\"data\":");
        MirvaloJSON::encodeTo(out, *data_);
    }
    out.append(",\"message\":");
    MirvaloJSON::encodeTo(out, JSONValue(std::string_view(message())));
    out.push_back('}');
}

// ---- JSONRPCMessage -----------------------------------------------------------------------

JSONRPCMessage JSONRPCMessage::request(JSONRPCID id, std::string method, std::optional<JSONValue> params)
{
    // The struct converts through the constructor for its type, which selects the variant
    // alternative and so the value of kind().
    return Request{std::move(id), std::move(method), std::move(params)};
}

JSONRPCMessage JSONRPCMessage::notification(std::string method, std::optional<JSONValue> params)
{
    return Notification{std::move(method), std::move(params)};
}

JSONRPCMessage JSONRPCMessage::response(JSONRPCID id, JSONValue result)
{
    return Response{std::move(id), std::move(result)};
}

JSONRPCMessage JSONRPCMessage::errorResponse(std::optional<JSONRPCID> id, JSONRPCError error)
{
    return ErrorResponse{std::move(id), std::move(error)};
}

std::string_view JSONRPCMessage::method() const noexcept
{
    // The view points into this message's own string, so it is valid only while the message lives
    // and its method is unchanged.
    if (const Request* request = asRequest()) return request->method;
    if (const Notification* notification = asNotification()) return notification->method;
    return {};
}

const JSONRPCID* JSONRPCMessage::id() const noexcept
{
    if (const Request* request = asRequest()) return &request->id;
    if (const Response* response = asResponse()) return &response->id;
    // An error response without an id gives a null pointer, just as a notification does, so null
    // alone does not identify a notification.
    if (const ErrorResponse* errorResponse = asErrorResponse()) return errorResponse->id ? &*errorResponse->id : nullptr;
    return nullptr;
}

namespace {

    // Shared by the tree and the byte readers, so that a bad id fails with the same text on both
    // routes.
    DecodingError notAnID(const std::string& path) { return DecodingError(path, "id debe ser número o string"); }

    JSONRPCID idFromNumber(const MirvaloJSON::NumberToken& token, const std::string& path)
    {
        // Replaces the integer reader's failure with the id's own message at the same path; 1.5 is
        // refused in the same words as true would be.
        try {
            return JSONRPCID(readInt64(token, path));
        } catch (const DecodingError&) {
            throw notAnID(path); // a fraction, or a number outside the 64-bit range
        }
    }

    // The members of a message in a parsed tree.
    class TreeMembers {
    public:
        TreeMembers(const boost::json::value& tree, const std::string& path) : reader_(tree, path) {}

        std::string pathOf(std::string_view key) const { return reader_.pathOf(key); }
        std::string requiredText(std::string_view key) const { return reader_.required<std::string>(key); }
        std::optional<std::string> optionalText(std::string_view key) const
        {
            return reader_.optional<std::string>(key);
        }
        std::optional<JSONValue> optionalValue(std::string_view key) const { return reader_.optional<JSONValue>(key); }
        std::optional<JSONRPCID> id() const { return reader_.optional<JSONRPCID>("id"); }
        std::optional<JSONRPCError> error() const { return reader_.optional<JSONRPCError>("error"); }
        // "result", even when it holds null.
        std::optional<JSONValue> result() const
        {
            // An ordinary optional read would treat null as missing, and
            // {"jsonrpc":"2.0","id":1,"result":null} would then be refused instead of read as a
            // response.
            if (const boost::json::value* result = reader_.findIncludingNull("result")) return MirvaloJSON::fromTree(*result);
            return std::nullopt;
        }

    private:
        RecordReader reader_;
    };

    // The members of a message decoded straight to a JSONValue, read under the same rules
    // and with the same failures as in a tree. "id" and "error.code" come from the number
    // tokens the decoder kept; params, result and data are moved out of the document.
    class DocumentMembers {
    public:
        // The initialisers depend on the order of the fields: exact_ must exist before the decode
        // fills in its tokens, and document_ before object_ can point into it.
        explicit DocumentMembers(std::string_view bytes)
            : document_(MirvaloJSON::decode(bytes, exact_)), object_(document_.objectValue())
        {
            // A document such as [] or 5 has no members to read and fails here with an empty path.
            if (!object_) throw RecordFailure::notObject({});
        }

        // The document is the root, so a top-level key is its own path.
        std::string pathOf(std::string_view key) const { return std::string(key); }
        std::string requiredText(std::string_view key) { return requiredText(*object_, key, pathOf(key)); }
        std::optional<std::string> optionalText(std::string_view key)
        {
            JSONValue* member = present(*object_, key);
            if (!member) return std::nullopt;
            // The text is moved out, so a member may be read once; a second read would find a
            // moved-from string. readMessage asks for each member at most once on any path.
            if (std::string* text = member->stringValue()) return std::move(*text);
            throw RecordFailure::notText(pathOf(key));
        }
        std::optional<JSONValue> optionalValue(std::string_view key) { return optionalValue(*object_, key); }
        std::optional<JSONRPCID> id()
        {
            JSONValue* id = present(*object_, "id");
            if (!id) return std::nullopt;
            if (std::string* text = id->stringValue()) return JSONRPCID(std::move(*text));
            // The id is built from the token, not from the JSONValue's number. 7 becomes a number
            // id, while "7" was already taken as text above; true, an array or an object falls
            // through to the throw.
            if (id->numberValue() && exact_[idToken].token) return idFromNumber(*exact_[idToken].token, "id");
            throw notAnID("id");
        }
        std::optional<JSONRPCError> error()
        {
            JSONValue* error = present(*object_, "error");
            // An "error" of null counts as absent, so readMessage goes on to look for a result.
            if (!error) return std::nullopt;
            JSONObject* members = error->objectValue();
            if (!members) throw RecordFailure::notObject("error");
            // In the order of JSONRPCError's own reading.
            std::optional<JSONValue> data = optionalValue(*members, "data");
            // The nested path is spelled out because pathOf covers top-level keys only.
            std::string message = requiredText(*members, "message", "error.message");
            const JSONValue* code = present(*members, "code");
            if (!code) throw RecordFailure::missing("error.code");
            // A code of the wrong kind, such as "5", fails here; a number that is not a 64-bit
            // integer is left for readInt64 to refuse.
            if (!code->numberValue() || !exact_[codeToken].token) throw RecordFailure::notInteger("error.code");
            return JSONRPCError(readInt64(*exact_[codeToken].token, "error.code"), std::move(message), std::move(data));
        }
        std::optional<JSONValue> result()
        {
            // Looks the key up directly instead of through present(), which would hide a null
            // result.
            const auto result = object_->find("result");
            if (result == object_->end()) return std::nullopt;
            return std::move(result->second);
        }

    private:
        // The member under `key`; nothing when it is missing or holds null.
        static JSONValue* present(JSONObject& object, std::string_view key)
        {
            const auto member = object.find(key);
            // Returns a pointer into the document, so that callers can move the value out without
            // copying it.
            return member != object.end() && !member->second.isNull() ? &member->second : nullptr;
        }
        static std::string requiredText(JSONObject& object, std::string_view key, const std::string& path)
        {
            JSONValue* member = present(object, key);
            if (!member) throw RecordFailure::missing(path);
            if (std::string* text = member->stringValue()) return std::move(*text);
            throw RecordFailure::notText(path);
        }
        static std::optional<JSONValue> optionalValue(JSONObject& object, std::string_view key)
        {
            if (JSONValue* member = present(object, key)) return std::move(*member);
            return std::nullopt;
        }

        // The document's top-level "id" and the "code" of its "error", filled in by the decode.
        static constexpr std::size_t idToken = 0, codeToken = 1;
        // The entries must stay in the order of idToken and codeToken, which index them. Each
        // names the enclosing member, empty for the top level, then the key, then the slot for the
        // token.
        std::array<MirvaloJSON::ExactMember, 2> exact_{{{{}, "id", {}}, {"error", "code", {}}}};
        JSONValue document_;
        // Points into document_, so a copy of this object would still refer to the first one's
        // document. It is used in place and passed by reference.
        JSONObject* object_;
    };

    // Absent members and members holding null are alike, except "result".
    template <typename Members>
    JSONRPCMessage readMessage(Members& members)
    {
        const std::string jsonrpc = members.requiredText("jsonrpc");
        // Checked before anything else, so a message with a wrong version is refused for that,
        // whatever its other members hold.
        if (jsonrpc != JSONRPC::version)
            throw DecodingError(members.pathOf("jsonrpc"), "jsonrpc debe ser \"2.0\", llegó " + jsonrpc);

        // A method takes precedence: when one is present, "error" and "result" are not looked at.
        if (std::optional<std::string> method = members.optionalText("method")) {
            std::optional<JSONValue> params = members.optionalValue("params");
            // The id alone separates the two kinds: {"jsonrpc":"2.0","method":"m","id":1} is a
            // request, and the same message with a null or missing id is a notification.
            if (std::optional<JSONRPCID> id = members.id())
                return JSONRPCMessage::Request{std::move(*id), std::move(*method), std::move(params)};
            return JSONRPCMessage::Notification{std::move(*method), std::move(params)};
        }
        // Comes before the result, so a message carrying both a non-null error and a result is an
        // error response. Its id may be missing.
        if (std::optional<JSONRPCError> error = members.error())
            return JSONRPCMessage::ErrorResponse{members.id(), std::move(*error)};
        if (std::optional<JSONValue> result = members.result()) {
            std::optional<JSONRPCID> id = members.id();
            // Unlike an error response, a response must say which request it answers, so a null id
            // fails too.
            if (!id) throw DecodingError(members.pathOf("id"), "una response exige id");
            return JSONRPCMessage::Response{std::move(*id), std::move(*result)};
        }
        throw DecodingError(members.pathOf("method"), "mensaje sin method, result ni error — no es JSON-RPC válido");
    }

} // namespace

JSONRPCID JSONRPCID::decodeTree(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::string* text = tree.if_string()) return JSONRPCID(std::string(*text));
    switch (tree.kind()) {
    // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 above that range,
    // while fractions and exponents become doubles. 18446744073709551615 arrives as uint64 and is
    // refused by the range check in idFromNumber.
    case boost::json::kind::int64: return idFromNumber(tree.get_int64(), path);
    case boost::json::kind::uint64: return idFromNumber(tree.get_uint64(), path);
    case boost::json::kind::double_: return idFromNumber(tree.get_double(), path);
    default: throw notAnID(path);
    }
}

JSONRPCMessage JSONRPCMessage::decode(std::string_view bytes)
{
    // A named object is needed because readMessage takes a non-const reference and moves values
    // out of it. The finished message owns those values and does not depend on the document.
    DocumentMembers members(bytes);
    return readMessage(members);
}

JSONRPCMessage JSONRPCMessage::decodeTree(const boost::json::value& tree, const std::string& path)
{
    TreeMembers members(tree, path);
    return readMessage(members);
}

// Appends to whatever `out` already holds. If encoding a value throws, the part written so far
// stays in `out`, so a caller that reuses the buffer must discard it.
void JSONRPCMessage::encodeTo(std::string& out) const
{
    // Written member by member in canonical (byte) order:
    // error, id, jsonrpc, method, params, result.
    static constexpr std::string_view versionMember = "\"jsonrpc\":\"2.0\"";
    auto writeMethod = [&](const std::string& method) {
        // The leading comma is correct because the version member always comes before the method.
        out.append(",\"method\":");
        MirvaloJSON::encodeTo(out, JSONValue(std::string_view(method)));
    };
    auto writeParams = [&](const std::optional<JSONValue>& params) {
        if (!params) return;
        out.append(",\"params\":");
        MirvaloJSON::encodeTo(out, *params);
    };
    out.push_back('{');
    // kind() is the variant's index cast to the enum, so each std::get below holds only while Kind
    // and Variant list their cases in the same order.
    switch (kind()) {
    case Kind::request: {
        const Request& request = std::get<Request>(value_);
        // A request with id 7 and method "ping" comes out as
        // {"id":7,"jsonrpc":"2.0","method":"ping"}.
        out.append("\"id\":");
        request.id.encodeTo(out);
        out.push_back(',');
        out.append(versionMember);
        writeMethod(request.method);
        writeParams(request.params);
        break;
    }
    case Kind::notification: {
        const Notification& notification = std::get<Notification>(value_);
        out.append(versionMember);
        writeMethod(notification.method);
        writeParams(notification.params);
        break;
    }
    case Kind::response: {
        const Response& response = std::get<Response>(value_);
        out.append("\"id\":");
        response.id.encodeTo(out);
        out.push_back(',');
        out.append(versionMember);
        out.append(",\"result\":");
        MirvaloJSON::encodeTo(out, response.result);
        break;
    }
    case Kind::errorResponse: {
        const ErrorResponse& errorResponse = std::get<ErrorResponse>(value_);
        out.append("\"error\":");
        errorResponse.error.encodeTo(out);
        // Without an id the member is left out entirely, not written as null.
        if (errorResponse.id) {
            out.append(",\"id\":");
            errorResponse.id->encodeTo(out);
        }
        out.push_back(',');
        out.append(versionMember);
        break;
    }
    }
    out.push_back('}');
}

std::string JSONRPCMessage::encode() const
{
    std::string out;
    // Writes into a local string, so a failure leaves the caller with no partial text.
    encodeTo(out);
    return out;
}

boost::json::value JSONRPCMessage::toJSON() const
{
    boost::json::object object;
    putJSON(object, "jsonrpc", std::string(JSONRPC::version));
    std::visit(
        [&](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, Request>) {
                putJSON(object, "id", message.id);
                putJSON(object, "method", message.method);
                putJSON(object, "params", message.params);
            } else if constexpr (std::is_same_v<T, Notification>) {
                putJSON(object, "method", message.method);
                putJSON(object, "params", message.params);
            } else if constexpr (std::is_same_v<T, Response>) {
                putJSON(object, "id", message.id);
                putJSON(object, "result", message.result);
            } else {
                // The last branch takes whatever is not named above, today ErrorResponse; a new
                // alternative in Variant needs its own branch before it.
                putJSON(object, "id", message.id);
                putJSON(object, "error", message.error);
            }
        },
        value_);
    return object;
}

} // namespace mirvalo
