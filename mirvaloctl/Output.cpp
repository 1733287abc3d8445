/*
 * Reads JSON answers leniently and renders text and failures for the terminal. The member readers
 * look a value up, ask it for the wanted type and treat a null from either step as absent, so
 * callers need no checks of their own. A failure is rethrown to learn its type, and a JSON-RPC
 * error is then rendered with its message passed through the literal escaping.
 */
#include "mirvaloctl/Output.h"

#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo::mirvaloctl {

std::string textOf(const JSONValue& answer, std::string_view key, std::string_view fallback)
{
    const JSONValue* member = answer.find(key);
    const std::string* text = member ? member->stringValue() : nullptr;
    return text ? *text : std::string(fallback);
}

std::optional<std::int64_t> integerOf(const JSONValue& answer, std::string_view key)
{
    const JSONValue* member = answer.find(key);
    const std::optional<double> number = member ? member->numberValue() : std::nullopt;
    if (!number) return std::nullopt;
    // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. The range check must come before
    // the cast, which is undefined for a double the integer cannot hold.
    const double whole = std::trunc(*number);
    // -2^63 <= whole < 2^63; NaN fails both comparisons.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::span<const JSONValue> elementsOf(const JSONValue& answer)
{
    // The span borrows the array inside the answer, so it must not outlive that answer.
    if (const JSONValue::Array* array = answer.arrayValue()) return *array;
    return {};
}

std::span<const JSONValue> elementsOf(const JSONValue* answer)
{
    return answer ? elementsOf(*answer) : std::span<const JSONValue>();
}

void printLine(std::string_view line, bool now)
{
    std::cout << line << '\n';
    if (now) std::cout.flush();
}

std::string quotedLiteral(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: the UTF-8 bytes of é would be negative, fall
            // below 0x20 and be escaped.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:X}}}", static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string failureLine(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const JSONRPCError& error) {
        return fmt::format("JSONRPCError(code: {}, message: {}, data: {})", error.code(),
            quotedLiteral(error.message()), error.data() ? MirvaloJSON::encode(*error.data()) : "nil");
    } catch (...) {
        return failureText(failure);
    }
}

} // namespace mirvalo::mirvaloctl
