// The JSONTestSuite parsing cases: y_ files must decode, n_ files must be refused, and no
// file may crash the decoder.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;
namespace fs = std::filesystem;

TEST(JSONConformance, ParsingSuite)
{
    const fs::path folder = fs::path(MIRVALO_SOURCE_DIR) / "tests/conformance/json-parsing/test_parsing";
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        bool accepted = true;
        try {
            const JSONValue value = MirvaloJSON::decode(content.str());
            MirvaloJSON::encode(value); // every decoded value can be written again
        } catch (const DecodingError&) {
            accepted = false;
        }
        if (name.starts_with("y_")) {
            EXPECT_TRUE(accepted) << name;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(accepted) << name;
        }
        ++checked;
    }
    EXPECT_GT(checked, 300);
}
