/*
 * Checks how service rows and their live tray values become menu sections. Each row gives one
 * section, and each of its tray items is resolved: a status looks up its value under the row's id,
 * an action gets a qualified tool name, and a panel gets the id of its service. The tests also fix
 * the ids of the resolved items, which are built from their contents and so need not be unique.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "MirvaloKit/TrayMenuBuilder.h"

using namespace mirvalo;
using kittest::json;

namespace {

// The id is copied, not moved, because the display name is built from it afterwards.
ServiceStatus rowWithTray(std::string id, std::vector<TrayItem> items)
{
    ServiceStatus row;
    row.id = id;
    row.version = "1.0.0";
    row.displayName = "Servicio " + id;
    row.state = ServiceState::running;
    row.restarts = 2;
    row.tray = TrayContribution{std::move(items), false};
    return row;
}

// Builds the resolved line with its final text, unlike TrayItem::status, which takes the bind
// still to be looked up.
ResolvedTrayItem status(std::string label, std::string value)
{
    return {ResolvedTrayItem::Status{std::move(label), std::move(value)}};
}

} // namespace

// The label is the last piece between dots that is not empty: "a..b." gives b and "x." gives x. A
// bind with no such piece, such as "..." or "", is its own label. Text is shown as it is, true as
// "sí" and an array as an ellipsis; null and a missing value both give a dash.
TEST(TrayMenuBuilder, AStatusIsLabelledByTheLastPieceOfItsBindAndLooksUpTheWholeBind)
{
    struct Case {
        const char* bind;
        const char* label;
        const char* value;
    };
    // The key "load" is a decoy: "cpu.load" has that label but must show 0.25, the value of the
    // whole bind. objectValue() is dereferenced unchecked, so the text must be a JSON object.
    const TrayValues values = {{"svc", *json(R"({"cpu.load":0.25,"cpu":3,"...":"puntos","a..b.":true,
        "load":"no es la clave","":"vacía","x.":[1],".":null})").objectValue()}};
    const Case cases[] = {
        {"cpu.load", "load", "0.25"},
        {"cpu", "cpu", "3"},
        {"...", "...", "puntos"},
        {"a..b.", "b", "sí"},
        {"", "", "vacía"},
        {"x.", "x", "\u2026"},
        {".", ".", "\u2014"},
        {"disk.free", "free", "\u2014"},
        {"a.b.c", "c", "\u2014"},
        {"..c", "c", "\u2014"},
    };
    for (const Case& c : cases) {
        const auto sections = TrayMenuBuilder::sections({rowWithTray("svc", {TrayItem::status(c.bind)})}, values);
        // Ends the test before an index into an empty result.
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0].items, std::vector{status(c.label, c.value)}) << c.bind;
        EXPECT_EQ(sections[0].items[0].id(), std::string("status:") + c.label);
    }
}

// The id is made from the label alone, so cpu.load and mem.load both give "status:load" though
// their values differ. Code that needs to tell such lines apart cannot rely on the id.
TEST(TrayMenuBuilder, StatusLinesWhoseBindsEndAlikeShareOneId)
{
    const TrayValues values = {{"svc", *json(R"({"cpu.load":1,"mem.load":2})").objectValue()}};
    const auto sections = TrayMenuBuilder::sections(
        {rowWithTray("svc", {TrayItem::status("cpu.load"), TrayItem::status("mem.load")})}, values);
    ASSERT_EQ(sections[0].items.size(), 2u);
    EXPECT_EQ(sections[0].items[0], status("load", "1"));
    EXPECT_EQ(sections[0].items[1], status("load", "2"));
    EXPECT_EQ(sections[0].items[0].id(), sections[0].items[1].id());
}

// A slash anywhere, even first or last, marks the tool as already qualified. Otherwise the row's
// id and a slash go in front, and an empty tool becomes "svc/".
TEST(TrayMenuBuilder, ActionsAreQualifiedByTheRowUnlessTheToolHoldsASlash)
{
    struct Case {
        const char* tool;
        const char* qualified;
    };
    const Case cases[] = {
        {"reset", "svc/reset"},
        {"other/reset", "other/reset"},
        {"/reset", "/reset"},
        {"reset/", "reset/"},
        {"a/b/c", "a/b/c"},
        {"", "svc/"},
    };
    for (const Case& c : cases) {
        const auto sections =
            TrayMenuBuilder::sections({rowWithTray("svc", {TrayItem::action("Reiniciar", c.tool)})}, {});
        const ResolvedTrayItem expected{ResolvedTrayItem::Action{"Reiniciar", c.qualified, std::nullopt}};
        EXPECT_EQ(sections[0].items, std::vector{expected}) << c.tool;
        // The id holds the qualified name and the title, as in "action:svc/reset:Reiniciar".
        EXPECT_EQ(sections[0].items[0].id(), std::string("action:") + c.qualified + ":Reiniciar");
    }
}

TEST(TrayMenuBuilder, ArgumentsAndPanelsAreCarriedOver)
{
    const auto sections = TrayMenuBuilder::sections(
        {rowWithTray("svc", {TrayItem::action("Con", "t", json(R"({"n":[1,null]})")), TrayItem::action("Nulo", "t", JSONValue()),
                             TrayItem::panel("Ajustes", "general")})},
        {});
    const std::vector<ResolvedTrayItem> expected = {
        {ResolvedTrayItem::Action{"Con", "svc/t", json(R"({"n":[1,null]})")}},
        {ResolvedTrayItem::Action{"Nulo", "svc/t", JSONValue()}},
        {ResolvedTrayItem::Panel{"Ajustes", "general", "svc"}},
    };
    EXPECT_EQ(sections[0].items, expected);
    EXPECT_EQ(sections[0].items[2].id(), "panel:svc:general:Ajustes");
    // Absent arguments differ from arguments holding null.
    EXPECT_NE(expected[1], (ResolvedTrayItem{ResolvedTrayItem::Action{"Nulo", "svc/t", std::nullopt}}));
}

// A row without a tray still gives a section, with no items, and ownTrayIcon does not take a row
// out of the menu. Two rows with the same id give two sections.
TEST(TrayMenuBuilder, EveryRowGivesASectionInRowOrder)
{
    ServiceStatus withoutTray = rowWithTray("b", {});
    withoutTray.tray.reset();
    withoutTray.state = ServiceState::failed;
    ServiceStatus ownIcon = rowWithTray("c", {TrayItem::status("x")});
    ownIcon.tray->ownTrayIcon = true;
    const std::vector<ServiceStatus> rows = {rowWithTray("a", {TrayItem::status("v")}), withoutTray, ownIcon,
                                             rowWithTray("a", {})};
    // Values under an id that names no row, and no entry for a row: every value is missing.
    const TrayValues values = {{"zzz", *json(R"({"v":1,"x":2})").objectValue()}};

    const std::vector<TrayMenuSection> expected = {
        {"a", "Servicio a", ServiceState::running, 2, {status("v", "\u2014")}},
        {"b", "Servicio b", ServiceState::failed, 2, {}},
        {"c", "Servicio c", ServiceState::running, 2, {status("x", "\u2014")}},
        {"a", "Servicio a", ServiceState::running, 2, {}},
    };
    EXPECT_EQ(TrayMenuBuilder::sections(rows, values), expected);
    EXPECT_EQ(TrayMenuBuilder::sections(rows, values)[1].id(), "b");
    // Values alone create no section.
    EXPECT_TRUE(TrayMenuBuilder::sections({}, values).empty());
}
