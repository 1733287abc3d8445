// The device enrolment's stored values around an enrolment with the test control centre (plain HTTP on
// loopback): what outlives a local reset, what a broken identity key does, and when the device counts as
// enrolled.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MirvaloProtocol/Base64.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TestControlCentre;
namespace fs = std::filesystem;

namespace {

// The tests work on the files under root as well as on the object: they write or read the stored
// state, the token and the identity key directly and compare them with what the object reports.
class DeviceEnrollmentTest : public testsupport::LoopFixture {
protected:
    // Every object made here uses the same folders, so a new one starts from whatever the files
    // hold at that moment.
    std::shared_ptr<DeviceEnrollment> make()
    {
        return std::make_shared<DeviceEnrollment>(loop.executor(), FileSecretsStore(root / "secrets"), root / "config",
            Logger("test", "DeviceEnrollment"), DeviceEnrollment::Options{.environment = {{"MIRVALO_SESSION_ID", ""}}});
    }

    // The enrolment's failure text, or "" when it enrols.
    std::string enrol(DeviceEnrollment& enrollment)
    {
        try {
            run(enrollment.enroll("tok-1", cc.url(), std::nullopt, std::nullopt));
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    testsupport::TemporaryFolder folder;
    fs::path root = folder / "root";
    TestControlCentre cc{TestControlCentre::Transport::http, {"tok-1"}};
};

TEST_F(DeviceEnrollmentTest, ALocalResetKeepsTheIdentityAndThePinnedKey)
{
    fs::create_directories(root / "config");
    auto enrollment = make();
    run(enrollment->clearLocalState()); // never enrolled: nothing to do, no failure
    ASSERT_EQ(enrol(*enrollment), "");
    EXPECT_TRUE(run(enrollment->isEnrolled()));
    // Request 0 asks for the server information and request 1 is the enrolment itself, hence the
    // index below.
    EXPECT_EQ(run(enrollment->deviceToken()), "device-token-1");
    // The empty session id is sent as it is.
    EXPECT_EQ(*MirvaloJSON::decode(*cc.requests()[1].find("body")->stringValue()).find("sessionId")->stringValue(), "");
    const std::string deviceKey = testsupport::readFile(root / "secrets/device-key");

    // The reset removes the state and the device token. The pinned public key and the identity key
    // stay, so a later enrolment meets the same control centre as the same device.
    run(enrollment->clearLocalState());
    EXPECT_FALSE(run(enrollment->state()));
    EXPECT_FALSE(run(enrollment->isEnrolled()));
    // A missing token is an error for the caller, not an empty text.
    EXPECT_THROW(run(enrollment->deviceToken()), DeviceEnrollment::EnrollmentError);
    EXPECT_EQ(run(enrollment->ccPublicKey()), *Base64::decode(cc.publicKey()));
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));

    // A second enrolment presents the same identity.
    ASSERT_EQ(enrol(*enrollment), "");
    EXPECT_EQ(testsupport::readFile(root / "secrets/device-key"), deviceKey);
}

TEST_F(DeviceEnrollmentTest, AStateWithoutItsTokenIsNotEnrolledAndABrokenStateIsNone)
{
    // The state is readable by itself, but being enrolled takes the state and the token together:
    // adding the token file below is all that changes the answer.
    testsupport::writeFile(root / "config/cc.json", R"({"url": "u", "deviceId": "d", "sessionId": "s", "primary": false})");
    EXPECT_EQ(run(make()->state())->deviceId, "d");
    EXPECT_FALSE(run(make()->isEnrolled()));
    testsupport::writeFile(root / "secrets/cc-device-token", "t");
    EXPECT_TRUE(run(make()->isEnrolled()));

    // Without "primary" the record is incomplete and counts as no state instead of raising an
    // error. The token file is still there, so it is the state alone that makes the device not
    // enrolled.
    testsupport::writeFile(root / "config/cc.json", R"({"url": "u", "deviceId": "d", "sessionId": "s"})");
    EXPECT_FALSE(run(make()->state()));
    EXPECT_FALSE(run(make()->isEnrolled()));
}

TEST_F(DeviceEnrollmentTest, ABrokenIdentityKeyFailsEveryEnrolmentAndIsNeverReplaced)
{
    testsupport::writeFile(root / "secrets/device-key", "short");
    auto enrollment = make();
    // The second attempt matters: had the first one replaced the key, this one would succeed with
    // a new identity.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_NE(enrol(*enrollment), "");
        EXPECT_EQ(testsupport::readFile(root / "secrets/device-key"), "short");
    }
    // The key is thus needed before the enrolment request goes out, and the enrolment token is not
    // sent.
    EXPECT_EQ(cc.requests().size(), 2u); // only the server information, twice
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));
}

TEST(RefusalText, TakesTheErrorOfAnObjectOfTextsElseTheWholeBody)
{
    EXPECT_EQ(DeviceEnrollment::refusalText(R"({"error": "no", "detail": "x"})"), "no");
    // One member that is not a text, here the 5, disqualifies the whole object, so the body is
    // shown as it came, although it has an "error".
    EXPECT_EQ(DeviceEnrollment::refusalText(R"({"error": "no", "code": 5})"), R"({"error": "no", "code": 5})");
    EXPECT_EQ(DeviceEnrollment::refusalText(R"({"detail": "x"})"), R"({"detail": "x"})");
    // The byte FF cannot occur in UTF-8; it becomes U+FFFD, which is EF BF BD in UTF-8, so the
    // result is valid text.
    EXPECT_EQ(DeviceEnrollment::refusalText("mal\xFF"), "mal\xEF\xBF\xBD");
    EXPECT_EQ(DeviceEnrollment::refusalText(""), "");
}

} // namespace
