#include "MirvaloRuntime/UUID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mirvalo {
namespace {

// The canonical upper-case text of a random UUID: version 4, RFC 4122 variant; fresh on each
// call.
TEST(UUIDTest, FreshUpperCaseVersionFourTexts)
{
    const std::string hex = "0123456789ABCDEF";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = uuidString();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(uuid[at], '-') << uuid;
            } else {
                EXPECT_NE(hex.find(uuid[at]), std::string::npos) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace mirvalo
