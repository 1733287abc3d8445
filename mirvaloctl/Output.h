#pragma once

// How every command of the tool reads the agent's answers and writes its lines: a member that is missing or of another
// type gives a fallback instead of a failure, and each line goes to standard output.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo::mirvaloctl {

// The text of member `key` when `answer` is an object holding a string there, else `fallback`.
std::string textOf(const JSONValue& answer, std::string_view key, std::string_view fallback);

// Member `key` as an integer, its fraction dropped, when `answer` is an object holding a number there that lies within
// the signed 64-bit range; nothing otherwise (also for a number that is not finite).
std::optional<std::int64_t> integerOf(const JSONValue& answer, std::string_view key);

// The elements of a list answer; none when `answer` is not an array.
std::span<const JSONValue> elementsOf(const JSONValue& answer);
// The same of an answer that may be missing.
std::span<const JSONValue> elementsOf(const JSONValue* answer);

// Writes `line` and a newline to standard output; with `now`, flushes it at once.
void printLine(std::string_view line, bool now = false);

// The text of the error line for a failure that ends a command, without the "Error: " in front: an answer of the agent
// with a JSON-RPC error reads JSONRPCError(code: -32602, message: "falta id", data: nil), the message escaped as a
// string literal and the data, when present, as compact JSON; any other failure reads as its own text.
std::string failureLine(const std::exception_ptr& failure);

// `text` between double quotes, escaped as a string literal: \" \\ \n \r \t, every other control character as \u{hex};
// everything else, non-ASCII included, as it is.
std::string quotedLiteral(std::string_view text);

} // namespace mirvalo::mirvaloctl
