// The JSONTestSuite parsing cases: y_ files must decode, n_ files must be refused, and no
// file may crash the decoder; the decoder straight to JSONValue and the tree reader agree on
// every file.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

const fs::path suiteFolder = fs::path(MIRVALO_SOURCE_DIR) / "tests/conformance/json-parsing/test_parsing";

std::string contentOf(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The failure `decode` throws, or "" when it decodes.
template <typename Decode>
std::string failureOf(Decode decode)
{
    try {
        decode();
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    }
    return "";
}

} // namespace

TEST(JSONConformance, ParsingSuite)
{
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(suiteFolder)) {
        const std::string name = entry.path().filename().string();
        const std::string content = contentOf(entry.path());
        bool accepted = true;
        try {
            const JSONValue value = MirvaloJSON::decode(content);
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

// Every file, and every file as the params and as the result of a message: both readers
// accept it or refuse it with the same failure, and read the same value.
TEST(JSONConformance, DecoderAndTreeReaderAgree)
{
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(suiteFolder)) {
        const std::string text = contentOf(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(failureOf([&] { MirvaloJSON::decode(text); }), failureOf([&] { MirvaloJSON::parse(text); }));
        if (failureOf([&] { MirvaloJSON::decode(text); }).empty()) {
            EXPECT_EQ(MirvaloJSON::decode(text), MirvaloJSON::fromTree(MirvaloJSON::parse(text)));
        }
        for (const std::string& message : {R"({"jsonrpc":"2.0","method":"m","params":)" + text + "}",
                                           R"({"jsonrpc":"2.0","id":1,"result":)" + text + "}", text}) {
            std::optional<JSONRPCMessage> fromBytes, fromTree;
            const std::string bytesFailure = failureOf([&] { fromBytes = JSONRPCMessage::decode(message); });
            const std::string treeFailure
                = failureOf([&] { fromTree = JSONRPCMessage::decode(MirvaloJSON::parse(message)); });
            EXPECT_EQ(bytesFailure, treeFailure);
            EXPECT_EQ(fromBytes, fromTree);
        }
        ++checked;
    }
    EXPECT_GT(checked, 300);
}
