/*
 * Checks how the stored control state is read from a file and encoded to text. One test writes a
 * row of texts to the same file and compares what read() gives, the other passes a state through
 * encode() and read() and expects it back unchanged.
 */
#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/supervision/ControlState.h"

namespace mirvalo {
namespace {

using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(ControlState, ReadsOnlyAWholeControlState)
{
    struct Case {
        const char* text;
        std::optional<ControlState> expected;
    };
    // Both keys must be there with the right types, while an unknown key such as "other" is passed
    // over. In the first row "b", "a", "a" equals {"a", "b"}: order and repeats do not count.
    const Case cases[] = {
        {R"({"platformDisabled": true, "quarantined": ["b", "a", "a"], "other": 1})", ControlState{{"a", "b"}, true}},
        {R"({"platformDisabled": false, "quarantined": []})", ControlState{}},
        {R"({"platformDisabled": false})", std::nullopt},
        {R"({"platformDisabled": null, "quarantined": []})", std::nullopt},
        {R"({"platformDisabled": "true", "quarantined": []})", std::nullopt},
        {R"({"platformDisabled": true, "quarantined": [1]})", std::nullopt},
        {R"([true])", std::nullopt},
        {"\xEF\xBB\xBF{\"platformDisabled\": true, \"quarantined\": []}", std::nullopt},
        {"", std::nullopt},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        writeFile(folder / "control.json", c.text);
        EXPECT_EQ(ControlState::read(folder / "control.json"), c.expected) << c.text;
    }
    EXPECT_EQ(ControlState::read(folder / "missing.json"), std::nullopt);
}

TEST(ControlState, WrittenStateReadsBackTheSame)
{
    const ControlState state{{"net.kelvandor.a", "org.demo/\"quoted\"", "ñ"}, true};
    // The exact text matters: no spaces, "/" written as "\/", and "ñ" left as UTF-8.
    EXPECT_EQ(state.encode(),
              R"({"platformDisabled":true,"quarantined":["net.kelvandor.a","org.demo\/\"quoted\"","ñ"]})");
    TemporaryFolder folder;
    writeFile(folder / "control.json", state.encode());
    EXPECT_EQ(ControlState::read(folder / "control.json"), state);
}

} // namespace
} // namespace mirvalo
