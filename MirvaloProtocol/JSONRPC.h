#pragma once

// JSON-RPC 2.0 messages as the bus carries them: identifiers, error records, the error codes
// and the four kinds of message, with their JSON form in both directions.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo {

namespace JSONRPC {
inline constexpr std::string_view version = "2.0";
} // namespace JSONRPC

// The error codes the system uses. Components write the numbers in their error records; these
// names are the shared vocabulary.
namespace RPCErrorCode {
inline constexpr std::int64_t parseError = -32700;
inline constexpr std::int64_t invalidRequest = -32600;
inline constexpr std::int64_t methodNotFound = -32601;
inline constexpr std::int64_t invalidParams = -32602;
inline constexpr std::int64_t internalError = -32603;
inline constexpr std::int64_t accessDenied = -32001;
inline constexpr std::int64_t serviceUnavailable = -32002;
inline constexpr std::int64_t timeout = -32003;
// Reserved: no component produces the next three.
inline constexpr std::int64_t rateLimited = -32004;
inline constexpr std::int64_t payloadTooLarge = -32005;
inline constexpr std::int64_t incompatibleProtocol = -32006;
inline constexpr std::int64_t validationFailed = -32007;
} // namespace RPCErrorCode

// The identifier of a request and of its answer: a signed 64-bit integer or a text. The number
// 1 and the text "1" are different identifiers.
class JSONRPCID {
public:
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>)
    JSONRPCID(Integer number) noexcept : value_(static_cast<std::int64_t>(number)) {}
    JSONRPCID(std::string text) noexcept : value_(std::move(text)) {}
    JSONRPCID(std::string_view text) : value_(std::string(text)) {}
    JSONRPCID(const char* text) : value_(std::string(text)) {}

    bool isNumber() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
    std::optional<std::int64_t> numberValue() const noexcept;
    const std::string* stringValue() const noexcept { return std::get_if<std::string>(&value_); }

    // The number in decimal, or the text itself.
    std::string description() const;

    // Reads a 64-bit integer first, then a text; anything else fails with
    // "id debe ser número o string".
    template <std::same_as<boost::json::value> Tree>
    static JSONRPCID decode(const Tree& tree, const std::string& path = {})
    {
        return decodeTree(tree, path);
    }
    boost::json::value toJSON() const;
    void encodeTo(std::string& out) const;

    friend bool operator==(const JSONRPCID&, const JSONRPCID&) = default;
    std::size_t hash() const noexcept;

private:
    static JSONRPCID decodeTree(const boost::json::value& tree, const std::string& path);

    std::variant<std::int64_t, std::string> value_;
};

// An error record of the protocol, and a failure in its own right: a method handler that
// throws one is answered with exactly this code, message and data. Its description is the
// message.
class JSONRPCError : public Error {
public:
    JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data = std::nullopt);

    std::int64_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return description(); }
    const std::optional<JSONValue>& data() const noexcept { return data_; }

    // "code" and "message" are required; a "data" of null counts as absent.
    template <std::same_as<boost::json::value> Tree>
    static JSONRPCError decode(const Tree& tree, const std::string& path = {})
    {
        return decodeTree(tree, path);
    }
    boost::json::value toJSON() const;
    void encodeTo(std::string& out) const;

    friend bool operator==(const JSONRPCError& a, const JSONRPCError& b) noexcept
    {
        return a.code_ == b.code_ && a.message() == b.message() && a.data_ == b.data_;
    }

private:
    static JSONRPCError decodeTree(const boost::json::value& tree, const std::string& path);

    std::int64_t code_;
    std::optional<JSONValue> data_;
};

// One message of the bus: a request, a notification, a response or an error response.
class JSONRPCMessage {
public:
    struct Request {
        JSONRPCID id;
        std::string method;
        std::optional<JSONValue> params;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Notification {
        std::string method;
        std::optional<JSONValue> params;
        friend bool operator==(const Notification&, const Notification&) = default;
    };
    struct Response {
        JSONRPCID id;
        JSONValue result; // null is a result like any other
        friend bool operator==(const Response&, const Response&) = default;
    };
    struct ErrorResponse {
        std::optional<JSONRPCID> id;
        JSONRPCError error;
        friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
    };

    enum class Kind { request, notification, response, errorResponse };
    using Variant = std::variant<Request, Notification, Response, ErrorResponse>;

    JSONRPCMessage(Request message) : value_(std::move(message)) {}
    JSONRPCMessage(Notification message) : value_(std::move(message)) {}
    JSONRPCMessage(Response message) : value_(std::move(message)) {}
    JSONRPCMessage(ErrorResponse message) : value_(std::move(message)) {}

    static JSONRPCMessage request(JSONRPCID id, std::string method, std::optional<JSONValue> params = std::nullopt);
    static JSONRPCMessage notification(std::string method, std::optional<JSONValue> params = std::nullopt);
    static JSONRPCMessage response(JSONRPCID id, JSONValue result);
    static JSONRPCMessage errorResponse(std::optional<JSONRPCID> id, JSONRPCError error);

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Variant& value() const noexcept { return value_; }
    Variant& value() noexcept { return value_; }
    const Request* asRequest() const noexcept { return std::get_if<Request>(&value_); }
    const Notification* asNotification() const noexcept { return std::get_if<Notification>(&value_); }
    const Response* asResponse() const noexcept { return std::get_if<Response>(&value_); }
    const ErrorResponse* asErrorResponse() const noexcept { return std::get_if<ErrorResponse>(&value_); }

    // The method of a request or notification; empty for an answer.
    std::string_view method() const noexcept;
    // The identifier of a request, a response, or an error response that has one.
    const JSONRPCID* id() const noexcept;

    // Decodes one message from the bytes of a frame: parsed once, params and result converted
    // to `JSONValue` once. Throws DecodingError; never returns half a message.
    static JSONRPCMessage decode(std::string_view bytes);
    // Decodes one message from a parsed tree.
    template <std::same_as<boost::json::value> Tree>
    static JSONRPCMessage decode(const Tree& tree, const std::string& path = {})
    {
        return decodeTree(tree, path);
    }

    // The canonical JSON text of the message. Throws EncodingError for a number in params,
    // result or error data that is not finite.
    std::string encode() const;
    void encodeTo(std::string& out) const;
    boost::json::value toJSON() const;

    friend bool operator==(const JSONRPCMessage&, const JSONRPCMessage&) = default;

private:
    static JSONRPCMessage decodeTree(const boost::json::value& tree, const std::string& path);

    Variant value_;
};

} // namespace mirvalo

template <>
struct std::hash<mirvalo::JSONRPCID> {
    std::size_t operator()(const mirvalo::JSONRPCID& id) const noexcept { return id.hash(); }
};
