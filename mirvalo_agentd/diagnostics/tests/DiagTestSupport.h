#pragma once

// What the diagnostics tests share: reading archives with the real unzip, JSON texts and the clock in seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/RunProgram.h"

namespace mirvalo::testsupport {

inline JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

inline std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

// The entry names of an archive, as "unzip -Z1" lists them.
inline std::set<std::string> entries(const std::filesystem::path& archive)
{
    const ProgramResult listed = runProgram("/usr/bin/unzip", {"-Z1", archive.string()}, {});
    EXPECT_EQ(listed.status, 0) << archive << ": " << listed.errors;
    std::set<std::string> names;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
}

// One member of an archive, as "unzip -p" prints it.
inline std::string member(const std::filesystem::path& archive, const std::string& name)
{
    const ProgramResult printed = runProgram("/usr/bin/unzip", {"-p", archive.string(), name}, {});
    EXPECT_EQ(printed.status, 0) << name << ": " << printed.errors;
    return printed.output;
}

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The current time in whole seconds since 1970, as the bundle's names carry it.
inline std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace mirvalo::testsupport
