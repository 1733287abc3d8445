#pragma once

// What the fuzz targets share: the input as text, splitting it into parts, and the check that
// stops the run with a message when an invariant breaks (libFuzzer then keeps the input).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/MirvaloJSON.h"

#include <stdlib.h>

namespace mirvalo::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) noexcept
{
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {})
{
    std::fprintf(stderr, "\n== invariante roto: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool condition, const char* what, std::string_view detail = {})
{
    if (!condition) fail(what, detail);
}

// The parts of `text` between occurrences of `separator`, in order (one part without any).
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    parts.push_back(text);
    return parts;
}

// This process's scratch folder, made at the first call and removed when the process ends.
// It lies in memory (/dev/shm) where the machine offers it: some targets write files for
// every input, and the agent syncs what it writes.
inline const std::filesystem::path& scratchFolder()
{
    // Never destroyed: the removal at exit still needs it.
    static const std::filesystem::path* folder = [] {
        std::string name = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp")
                           + "/mirvalo-fuzz-XXXXXX";
        if (!::mkdtemp(name.data())) fail("no se pudo crear la carpeta temporal");
        auto* made = new std::filesystem::path(name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return made;
    }();
    return *folder;
}

// Writes `bytes` as the whole of `file`; a failure ends the run.
inline void writeFile(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("no se pudo escribir", file.string());
}

// What `read` returns, or nothing when it fails with a DecodingError. Any other exception
// escapes and ends the run: a decoder answers bad input with a DecodingError only.
template <typename Read>
auto attempt(Read read) -> std::optional<decltype(read())>
{
    try {
        return read();
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// What `read` returns; a DecodingError ends the run, since `shown` (what was read) was written
// by the system itself and must read back.
template <typename Read>
auto readBack(Read read, const char* what, std::string_view shown) -> decltype(read())
{
    try {
        return read();
    } catch (const DecodingError& error) {
        fail(what, error.describeWithPath() + "\n" + std::string(shown));
    }
}

// The parsed tree, or nothing for text that is not a document the system accepts.
inline std::optional<boost::json::value> parseTree(std::string_view text)
{
    return attempt([&] { return MirvaloJSON::parse(text); });
}

// The record decoded from `tree`, or nothing when it does not decode.
template <typename Record>
std::optional<Record> decodeRecord(const boost::json::value& tree)
{
    return attempt([&] { return Record::decode(tree); });
}

// A decoded record written back with its own writer must decode to an equal record, and be
// written the same way again (the writer is canonical).
template <typename Record>
void checkRoundTrip(const Record& record, const char* name)
{
    const std::string text = MirvaloJSON::encode(record.toJSON());
    const Record again = readBack([&] { return Record::decode(MirvaloJSON::parse(text)); }, name, text);
    check(again == record, name, "lo escrito se lee distinto:\n" + text);
    check(MirvaloJSON::encode(again.toJSON()) == text, name, "lo escrito cambia al escribirlo otra vez:\n" + text);
}

} // namespace mirvalo::fuzz
