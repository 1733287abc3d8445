/*
 * Pins the wire texts and the routing of the Control Centre commands: the rows of the command
 * table in order, the two name sets drawn from it, exact lookup by name, and the text forms of
 * both enums. The first test fixes the rows from which the second builds its expected sets, so
 * when both fail the first one tells why. Names are typed out as literals, so changing a
 * constant's text fails here even where code that uses the constant still compiles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MirvaloProtocol/BusMethod.h"

using namespace mirvalo;
using namespace mirvalo::CCCommandMethod;
using ::testing::UnorderedElementsAreArray;

TEST(CCCommandMethod, TheCommandTableInItsOwnOrder)
{
    struct Row {
        const char* name;
        Dispatch dispatch;
    };
    const Row expected[] = {
        {"service.start", Dispatch::platform},   {"service.stop", Dispatch::platform},
        {"service.install", Dispatch::platform}, {"service.update", Dispatch::platform},
        {"service.quarantine", Dispatch::platform}, {"config.set", Dispatch::platform},
        {"flags.set", Dispatch::platform},       {"tool.call", Dispatch::platform},
        {"platform.update", Dispatch::platform}, {"platform.disable", Dispatch::platform},
        {"platform.enable", Dispatch::platform}, {"service.restart", Dispatch::service},
        {"service.uninstall", Dispatch::service}, {"health.ping", Dispatch::service},
    };
    // Ends the test on a size mismatch, because the loop below indexes expected by the table's
    // size and a longer table would read past the array.
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The trace counts rows from 1: a failure at i = 5, config.set, is reported as 6.
        SCOPED_TRACE(i + 1);
        // Compares the whole Spec. The direction is ccToDevice in every row, so Row leaves it out.
        EXPECT_EQ(all[i], (Spec{expected[i].name, Direction::ccToDevice, expected[i].dispatch}));
    }
    // The named constants spell the table's names.
    EXPECT_EQ(all[0].name, serviceStart);
    // Indexes count from 0: 5 is the sixth row, and 11 is the first row with service dispatch.
    EXPECT_EQ(all[5].name, configSet);
    EXPECT_EQ(all[11].name, serviceRestart);
    EXPECT_EQ(all[13].name, healthPing);
}

TEST(CCCommandMethod, DerivedSets)
{
    std::vector<std::string_view> allNames, platformNames;
    for (const Spec& row : all) allNames.push_back(row.name);
    // Rows 0 to 10 are the platform ones, an order the previous test fixes. A new platform row has
    // to move this bound as well as the expected table.
    for (std::size_t i = 0; i < 11; ++i) platformNames.push_back(all[i].name);
    // The matcher ignores order but not size, so an extra or a missing name fails as well.
    EXPECT_THAT(ccToDeviceNames(), UnorderedElementsAreArray(allNames));
    EXPECT_THAT(platformDispatchedNames(), UnorderedElementsAreArray(platformNames));
    EXPECT_TRUE(platformDispatchedNames().contains("platform.update"));
    EXPECT_TRUE(ccToDeviceNames().contains("health.ping"));
    EXPECT_FALSE(platformDispatchedNames().contains("health.ping"));
    // Asks with a std::string, so the lookup has to take owned text as well as literals.
    EXPECT_FALSE(platformDispatchedNames().contains(std::string("service.restart")));
}

TEST(CCCommandMethod, SpecMatchesNamesExactly)
{
    // Stops the test before the next line reaches into the optional, which would be undefined
    // behaviour if it were empty.
    ASSERT_TRUE(spec("service.restart"));
    EXPECT_EQ(spec("service.restart")->dispatch, Dispatch::service);
    ASSERT_TRUE(spec("config.set"));
    EXPECT_EQ(spec("config.set")->dispatch, Dispatch::platform);
    // config.patch is a bus method but has no row in the command table, so the lookup finds
    // nothing.
    EXPECT_EQ(spec("config.patch"), std::nullopt);
    EXPECT_EQ(spec("Service.Restart"), std::nullopt);
    EXPECT_EQ(spec("CONFIG.SET"), std::nullopt);
    // The trailing space counts: names are not trimmed, just as case is not folded above.
    EXPECT_EQ(spec("config.set "), std::nullopt);
    EXPECT_EQ(spec(""), std::nullopt);
}

TEST(CCCommandMethod, RawValues)
{
    EXPECT_EQ(directionFromRawValue("ccToDevice"), Direction::ccToDevice);
    EXPECT_EQ(directionFromRawValue("deviceToCC"), Direction::deviceToCC);
    EXPECT_EQ(dispatchFromRawValue("platform"), Dispatch::platform);
    EXPECT_EQ(dispatchFromRawValue("service"), Dispatch::service);
    // "platform" is a valid dispatch text and is still refused here; each parser knows its own
    // enum's texts alone.
    for (const char* text : {"cctodevice", "CCToDevice", "devicetocc", "", "platform"})
        EXPECT_EQ(directionFromRawValue(text), std::nullopt) << text;
    for (const char* text : {"Platform", "SERVICE", "", "ccToDevice"})
        EXPECT_EQ(dispatchFromRawValue(text), std::nullopt) << text;
    // Writing and then parsing gives back the same value, which ties rawValue to the parser for
    // both directions.
    for (Direction direction : {Direction::ccToDevice, Direction::deviceToCC})
        EXPECT_EQ(directionFromRawValue(rawValue(direction)), direction);
    for (Dispatch dispatch : {Dispatch::platform, Dispatch::service})
        EXPECT_EQ(dispatchFromRawValue(rawValue(dispatch)), dispatch);
}

TEST(BusMethod, Names)
{
    // The left side is a string_view, so the comparison below looks at characters and not at
    // pointers.
    const std::pair<std::string_view, const char*> names[] = {
        {BusMethod::serviceHello, "service.hello"},
        {BusMethod::serviceStop, "service.stop"},
        {BusMethod::healthPing, "health.ping"},
        {BusMethod::configChanged, "config.changed"},
        {BusMethod::configValidate, "config.validate"},
        {BusMethod::configPatch, "config.patch"},
        {BusMethod::configGet, "config.get"},
        {BusMethod::configEffective, "config.effective"},
        {BusMethod::toolCall, "tool.call"},
        {BusMethod::toolsList, "tools.list"},
        {BusMethod::toolsRegister, "tools.register"},
        {BusMethod::toolsUnregister, "tools.unregister"},
        {BusMethod::trayUpdate, "tray.update"},
        {BusMethod::uiStateChanged, "ui.stateChanged"},
        {BusMethod::uiTrayChanged, "ui.trayChanged"},
        {BusMethod::privilegedCall, "privileged.call"},
        {BusMethod::platformStatus, "platform.status"},
        {BusMethod::platformConfigGet, "platform.config.get"},
        {BusMethod::platformConfigEffective, "platform.config.effective"},
        {BusMethod::platformConfigValidate, "platform.config.validate"},
        {BusMethod::platformConfigPatch, "platform.config.patch"},
        {BusMethod::Ctl::status, "ctl.status"},
        {BusMethod::Ctl::list, "ctl.list"},
        {BusMethod::Ctl::start, "ctl.start"},
        {BusMethod::Ctl::stop, "ctl.stop"},
        {BusMethod::Ctl::logs, "ctl.logs"},
        {BusMethod::Ctl::enroll, "ctl.enroll"},
        {BusMethod::Ctl::ccStatus, "ctl.cc.status"},
        {BusMethod::Ctl::diagCollect, "ctl.diag.collect"},
        {BusMethod::Ctl::vendorStatus, "ctl.vendor.status"},
        {BusMethod::Ctl::vendorRotate, "ctl.vendor.rotate"},
        {BusMethod::Ctl::uninstallPrepare, "ctl.uninstall.prepare"},
    };
    for (const auto& [constant, text] : names) EXPECT_EQ(constant, text);
}
