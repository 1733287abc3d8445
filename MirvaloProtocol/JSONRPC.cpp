#include "MirvaloProtocol/JSONRPC.h"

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
    return std::get<std::string>(value_);
}

std::size_t JSONRPCID::hash() const noexcept
{
    // The case takes part, so that 1 and "1" rarely collide.
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_))
        return std::hash<std::int64_t>{}(*number);
    return std::hash<std::string>{}(std::get<std::string>(value_)) ^ 0x9e3779b97f4a7c15ull;
}

JSONRPCID JSONRPCID::decodeTree(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::string* text = tree.if_string()) return JSONRPCID(std::string(*text));
    if (tree.is_number()) {
        try {
            return JSONRPCID(readJSON<std::int64_t>(tree, path));
        } catch (const DecodingError&) {
            // a fraction, or a number outside the 64-bit range
        }
    }
    throw DecodingError(path, "id debe ser número o string");
}

boost::json::value JSONRPCID::toJSON() const
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) return boost::json::value(*number);
    return boost::json::value(boost::json::string_view(std::get<std::string>(value_)));
}

void JSONRPCID::encodeTo(std::string& out) const
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value_)) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
        out.append(buffer, result.ptr);
    } else {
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
    return JSONRPCError(reader.required<std::int64_t>("code"), reader.required<std::string>("message"),
                        reader.optional<JSONValue>("data"));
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
    if (const Request* request = asRequest()) return request->method;
    if (const Notification* notification = asNotification()) return notification->method;
    return {};
}

const JSONRPCID* JSONRPCMessage::id() const noexcept
{
    if (const Request* request = asRequest()) return &request->id;
    if (const Response* response = asResponse()) return &response->id;
    if (const ErrorResponse* errorResponse = asErrorResponse()) return errorResponse->id ? &*errorResponse->id : nullptr;
    return nullptr;
}

JSONRPCMessage JSONRPCMessage::decode(std::string_view bytes)
{
    // The tree only lives until the message is built: keep it in an arena, on the stack for
    // the small messages that make up most of the traffic.
    unsigned char buffer[4096];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    return decodeTree(MirvaloJSON::parse(bytes, &arena), {});
}

JSONRPCMessage JSONRPCMessage::decodeTree(const boost::json::value& tree, const std::string& path)
{
    // Absent members and members holding null are alike, except "result".
    RecordReader reader(tree, path);
    const std::string jsonrpc = reader.required<std::string>("jsonrpc");
    if (jsonrpc != JSONRPC::version)
        throw DecodingError(reader.pathOf("jsonrpc"), "jsonrpc debe ser \"2.0\", llegó " + jsonrpc);

    auto readID = [&]() -> std::optional<JSONRPCID> { return reader.optional<JSONRPCID>("id"); };

    if (std::optional<std::string> method = reader.optional<std::string>("method")) {
        std::optional<JSONValue> params = reader.optional<JSONValue>("params");
        if (std::optional<JSONRPCID> id = readID())
            return Request{std::move(*id), std::move(*method), std::move(params)};
        return Notification{std::move(*method), std::move(params)};
    }
    if (std::optional<JSONRPCError> error = reader.optional<JSONRPCError>("error"))
        return ErrorResponse{readID(), std::move(*error)};
    if (const boost::json::value* result = reader.findIncludingNull("result")) {
        std::optional<JSONRPCID> id = readID();
        if (!id) throw DecodingError(reader.pathOf("id"), "una response exige id");
        return Response{std::move(*id), MirvaloJSON::fromTree(*result)};
    }
    throw DecodingError(reader.pathOf("method"), "mensaje sin method, result ni error — no es JSON-RPC válido");
}

void JSONRPCMessage::encodeTo(std::string& out) const
{
    // Written member by member in canonical (byte) order:
    // error, id, jsonrpc, method, params, result.
    static constexpr std::string_view versionMember = "\"jsonrpc\":\"2.0\"";
    auto writeMethod = [&](const std::string& method) {
        out.append(",\"method\":");
        MirvaloJSON::encodeTo(out, JSONValue(std::string_view(method)));
    };
    auto writeParams = [&](const std::optional<JSONValue>& params) {
        if (!params) return;
        out.append(",\"params\":");
        MirvaloJSON::encodeTo(out, *params);
    };
    out.push_back('{');
    switch (kind()) {
    case Kind::request: {
        const Request& request = std::get<Request>(value_);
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
                putJSON(object, "id", message.id);
                putJSON(object, "error", message.error);
            }
        },
        value_);
    return object;
}

} // namespace mirvalo
