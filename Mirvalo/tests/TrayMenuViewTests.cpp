// The drop-down, the tray item and the window router over a state model fed by hand (no agent):
// captions, sections, dots, state texts, enabled actions, the windows opened, and the uninstall
// against a stand-in agent that records what it is sent.

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include "Mirvalo/QtUIExecutor.h"
#include "Mirvalo/TrayLabel.h"
#include "Mirvalo/TrayMenuView.h"
#include "Mirvalo/tests/AppTestSupport.h"
#include "MirvaloKit/tests/KitLiveSupport.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::apptest;
using testsupport::TemporaryFolder;

namespace {

// A missing label reads as "", so a comparison with an expected text fails instead of reading
// through a null pointer.
std::string textOf(const QObject* root, const QString& name)
{
    auto* label = named<QLabel>(root, name);
    return label ? label->text().toStdString() : "";
}

QWidget* section(const QObject* menu, const std::string& serviceId)
{
    return named(menu, QString::fromStdString("section|" + serviceId));
}

// The buttons in the items share the name "button", so the search goes down by section and item.
// Item ids look like "action:a/a.clean:Limpiar" or "panel:b:net:Red".
QPushButton* itemButton(const QObject* menu, const std::string& serviceId, const std::string& itemId)
{
    QWidget* item = named(section(menu, serviceId), QString::fromStdString(itemId));
    return named<QPushButton>(item, QStringLiteral("button"));
}

// The model is not started here: tests hand it snapshots and connection states directly. What the
// menu asks for ends in a real router or in a counter, where it can be checked.
class TrayMenu : public ::testing::Test {
protected:
    TrayMenu()
    {
        // The callbacks are given by position: settings, onboarding, panel, dismissal, quit. They
        // use this fixture's members, so the menu must not outlive it.
        menu = std::make_unique<TrayMenuView>(model, ui,
            TrayMenuActions{
                [this] { router.openSettings(); },
                [this] { router.openOnboarding(); },
                [this](const PanelTarget& target) { router.openPanel(target); },
                [this] { ++dismissals; },
                [this] { ++quits; },
            });
    }
    // The menu goes first, while the model it shows and the router it calls are still there.
    ~TrayMenu() override
    {
        menu.reset();
        model->stop();
        settle();
    }

    // Takes the JSON through the same parsing as a real snapshot, then marks the model connected.
    // A test that wants another connection state has to set it after this call.
    void apply(const std::string& payload)
    {
        model->apply(PlatformSnapshot::fromPayload(MirvaloJSON::decode(payload)).value());
        model->setConnection(Connection::connected);
    }

    UIExecutor ui = QtUIExecutor::make();
    std::shared_ptr<PlatformStateModel> model = PlatformStateModel::make(ui);
    WindowRouter router{WindowRouter::Factories::placeholders()};
    std::unique_ptr<TrayMenuView> menu;
    int dismissals = 0;
    int quits = 0;
};

// One service for each case the menu tells apart: Alfa runs and has a published value, Beta has
// failed after two restarts and has an action with arguments, and Gamma is degraded and has no
// tray section at all.
const char* const threeServices = R"({"platformVersion": "1.1.0", "services": [
    {"id": "a", "displayName": "Alfa", "state": "running", "restarts": 0, "tray": {"section": [
        {"type": "status", "bind": "load"}, {"type": "action", "title": "Limpiar", "tool": "a.clean"},
        {"type": "panel", "title": "Ajustes", "panel": "settings"}]}},
    {"id": "b", "displayName": "Beta", "state": "failed", "restarts": 2, "tray": {"section": [
        {"type": "action", "title": "Reintentar", "tool": "b.retry", "args": {"x": 1}},
        {"type": "panel", "title": "Red", "panel": "net"}]}},
    {"id": "c", "displayName": "Gamma", "state": "degraded", "restarts": 1}],
    "trayValues": {"a": {"load": 0.5}}})";

TEST_F(TrayMenu, TheCaptionFollowsTheConnectionAndTheVersion)
{
    EXPECT_EQ(menu->width(), 320);
    EXPECT_EQ(textOf(menu.get(), "connectionCaption"), "conectando…");
    // Connected before any snapshot: no version between the words.
    model->setConnection(Connection::connected);
    EXPECT_EQ(textOf(menu.get(), "connectionCaption"), "plataforma · conectado");
    apply(R"({"platformVersion": "1.1.0", "services": []})");
    EXPECT_EQ(textOf(menu.get(), "connectionCaption"), "plataforma 1.1.0 · conectado");
    // The last snapshot is still held, yet the version leaves the caption along with the
    // connection.
    model->setConnection(Connection::disconnected);
    EXPECT_EQ(textOf(menu.get(), "connectionCaption"), "sin conexión con la plataforma");
    EXPECT_EQ(named(menu.get(), "headerSymbol")->property("tint").toString(), TrayColours::red().name());
}

TEST_F(TrayMenu, NoServicesShowsOnlyTheEmptyText)
{
    apply(R"({"platformVersion": "1.1.0", "services": []})");
    EXPECT_EQ(textOf(menu.get(), "noServices"), "Sin servicios registrados");
    apply(threeServices);
    // findChild also finds hidden labels, so null means the text was removed and not merely
    // hidden.
    EXPECT_EQ(menu->findChild<QLabel*>("noServices"), nullptr);
}

TEST_F(TrayMenu, SectionsShowDotsStateTextsRestartsAndWhichActionsCanBeClicked)
{
    apply(threeServices);
    struct Row {
        std::string id, name, state;
        QColor colour;
    };
    // The count of restarts appears when it is above zero: Alfa with 0 reads "corriendo", Beta
    // with 2 reads "fallido · ↻2".
    for (const Row& row : {Row{"a", "Alfa", "corriendo", TrayColours::green()},
             Row{"b", "Beta", "fallido · ↻2", TrayColours::red()}, Row{"c", "Gamma", "degradado · ↻1", TrayColours::orange()}}) {
        SCOPED_TRACE(row.id);
        QWidget* view = section(menu.get(), row.id);
        EXPECT_EQ(textOf(view, "name"), row.name);
        EXPECT_EQ(textOf(view, "state"), row.state);
        EXPECT_EQ(named(view, "dot")->property("colour").toString(), row.colour.name());
    }
    // One failed service makes the whole header orange, though its own dot is red; a red header is
    // kept for the lost connection.
    EXPECT_EQ(named(menu.get(), "headerSymbol")->property("tint").toString(), TrayColours::orange().name());
    EXPECT_TRUE(itemButton(menu.get(), "a", "action:a/a.clean:Limpiar")->isEnabled());
    EXPECT_FALSE(itemButton(menu.get(), "b", "action:b/b.retry:Reintentar")->isEnabled());
    // A panel stays reachable whatever the state.
    EXPECT_TRUE(itemButton(menu.get(), "b", "panel:b:net:Red")->isEnabled());
}

TEST_F(TrayMenu, EveryStateHasItsTextAndColour)
{
    // The three states that come before a start share one text.
    const std::vector<std::pair<std::string, std::string>> expected = {{"discovered", "registrado"},
        {"resolved", "registrado"}, {"configured", "registrado"}, {"starting", "arrancando"},
        {"running", "corriendo"}, {"degraded", "degradado"}, {"blocked", "bloqueado"}, {"failed", "fallido"},
        {"stopping", "parando"}, {"stopped", "detenido"}, {"quarantined", "en cuarentena"}};
    // The same menu takes all the states in turn, so the redraw from one to the next is tested as
    // well.
    for (const auto& [state, text] : expected) {
        // No display name, restarts or platform version: a snapshot may leave them out, and the
        // state then stands without a restart count.
        apply(R"({"services": [{"id": "s", "state": ")" + state + R"(", "tray": {"section": [
            {"type": "action", "title": "Hacer", "tool": "s.do"}]}}]})");
        EXPECT_EQ(textOf(section(menu.get(), "s"), "state"), text) << state;
        // An action can be clicked in two of the eleven states; a degraded service still takes
        // calls.
        EXPECT_EQ(itemButton(menu.get(), "s", "action:s/s.do:Hacer")->isEnabled(),
            state == "running" || state == "degraded") << state;
    }
}

TEST_F(TrayMenu, ANumberReadsWithAPointUnderTheSpanishLocale)
{
    // Copied into a string at once, because a later setlocale may overwrite the text behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "es_ES.UTF-8"), nullptr) << "falta la configuración regional es_ES.UTF-8";
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    // Applied after the change of locale, so that the number is turned into text under the Spanish
    // rules, which would write "0,5".
    apply(threeServices);
    EXPECT_EQ(textOf(named(section(menu.get(), "a"), "status:load"), "value"), "0.5");
    // Both settings hold for the whole process and would reach the tests that follow. The check
    // above does not end the test, so these lines run even when it fails.
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, previous.c_str());
}

TEST_F(TrayMenu, TheFooterOpensWindowsAndQuits)
{
    named<QPushButton>(menu.get(), "onboardingButton")->click();
    ASSERT_NE(router.onboardingWindow(), nullptr);
    EXPECT_EQ(router.onboardingWindow()->windowTitle(), "Primeros pasos");
    EXPECT_EQ(dismissals, 1);
    // Asked again: the same window.
    QWidget* first = router.onboardingWindow();
    named<QPushButton>(menu.get(), "onboardingButton")->click();
    EXPECT_EQ(router.onboardingWindow(), first);

    named<QPushButton>(menu.get(), "settingsButton")->click();
    ASSERT_NE(router.settingsWindow(), nullptr);
    // The two clicks on the onboarding button made two dismissals; the settings button adds none.
    EXPECT_EQ(dismissals, 2) << "Ajustes no cierra el menú";

    EXPECT_EQ(named<QPushButton>(menu.get(), "uninstallButton")->toolTip(),
        "Desinstala la plataforma (los datos se conservan)");
    EXPECT_EQ(named<QPushButton>(menu.get(), "quitButton")->toolTip(),
        "Cierra la interfaz; los servicios siguen corriendo");
    named<QPushButton>(menu.get(), "quitButton")->click();
    // Quitting is left to the callback, so the click can be tested without ending the process.
    EXPECT_EQ(quits, 1);
}

TEST_F(TrayMenu, OnePanelWindowPerTarget)
{
    apply(threeServices);
    itemButton(menu.get(), "a", "panel:a:settings:Ajustes")->click();
    // The same service and panel again: the open window is used, and the count stays at 1.
    itemButton(menu.get(), "a", "panel:a:settings:Ajustes")->click();
    EXPECT_EQ(router.openPanelCount(), 1);
    itemButton(menu.get(), "b", "panel:b:net:Red")->click();
    EXPECT_EQ(router.openPanelCount(), 2);
    // A window is found by service id and panel name together.
    QWidget* window = router.panelWindow({"b", "net"});
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Panel");
    // Closed by the user: gone, and asked again a new one comes.
    window->close();
    // The router drops a closed window a little later; the window of service a stays, hence 1 and
    // not 0.
    ASSERT_TRUE(pumpUntil([&] { return router.openPanelCount() == 1; }));
    itemButton(menu.get(), "b", "panel:b:net:Red")->click();
    EXPECT_EQ(router.openPanelCount(), 2);
}

TEST_F(TrayMenu, LooksAsDrawnInEachState)
{
    // Needed before the isVisible() checks, since a child of a hidden window is not visible. The
    // mask also skips hidden children, so the caption would be left unmasked.
    menu->show();
    // No mask here or in the disconnected drawing, because those captions hold no version.
    expectLooksLike(menu.get(), "drop-down-connecting");
    apply(R"({"platformVersion": "1.1.0", "services": []})");
    expectLooksLike(menu.get(), "drop-down-no-services", {"connectionCaption"});
    apply(threeServices);
    EXPECT_TRUE(section(menu.get(), "a")->isVisible());
    EXPECT_TRUE(itemButton(menu.get(), "a", "action:a/a.clean:Limpiar")->isVisible());
    expectLooksLike(menu.get(), "drop-down-three-services", {"connectionCaption"});
    model->setConnection(Connection::disconnected);
    expectLooksLike(menu.get(), "drop-down-disconnected");
}

TEST(TrayImages, EachAggregateStateHasItsSymbolAndText)
{
    using State = PlatformStateModel::AggregateState;
    EXPECT_EQ(TrayImage::of(State::normal).description, "Mirvalo — plataforma operativa");
    EXPECT_EQ(TrayImage::of(State::attention).description, "Mirvalo — un servicio requiere atención");
    EXPECT_EQ(TrayImage::of(State::disconnected).description, "Mirvalo — sin conexión con la plataforma");
    EXPECT_TRUE(TrayImage::of(State::disconnected).red);
    EXPECT_FALSE(TrayImage::of(State::normal).red);
    EXPECT_EQ(TrayImage::of(State::attention).symbol, TraySymbol::triangleFill);
    // The disconnected drawing is red where it is drawn at all.
    const QImage image = drawSymbol(TraySymbol::hexagonGrid, TrayColours::red(), 32).toImage();
    // A fully opaque pixel of the exact red adds 1 and one of another colour adds 1000, so a sum
    // from 1 to 999 means that something was drawn and all of it red. Partly transparent pixels,
    // such as softened edges, are not counted.
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255) red += QColor(image.pixel(x, y)) == TrayColours::red() ? 1 : 1000;
    EXPECT_GT(red, 0);
    EXPECT_LT(red, 1000);
}

// The uninstall against a stand-in agent that records every request.
class Uninstall : public TrayMenu {
protected:
    Uninstall()
    {
        model->start(root.path().string());
        // EXPECT and not ASSERT, which returns from the function and so cannot be used in a
        // constructor.
        EXPECT_TRUE(pumpUntil([&] { return model->connection().get() == Connection::connected; }));
    }
    ~Uninstall() override { model->stop(); }

    std::vector<kittest::StandInAgent::Request> toolCalls() const
    {
        std::vector<kittest::StandInAgent::Request> calls;
        for (const auto& request : agent.requests())
            if (request.method == "ctl.tools.call") calls.push_back(request);
        return calls;
    }

    TemporaryFolder root;
    EventLoop loop{1};
    kittest::StandInAgent agent{(loop.start(), loop), root.path()};
};

TEST_F(Uninstall, CancelSendsNothing)
{
    // Prepared before the click, which does not return while the modal question is open.
    auto seen = answerNextAlert("Cancelar");
    named<QPushButton>(menu.get(), "uninstallButton")->click();
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->name, "uninstallConfirmation");
    EXPECT_EQ(seen->text, "🛑 Desinstalar Mirvalo de esta máquina");
    EXPECT_EQ(seen->informativeText, "Se desmonta la plataforma completa (código y arranque) para todos los usuarios. "
                                     "Tus datos y configuración se CONSERVAN — una reinstalación los recupera.");
    // The confirmation is the first button: the default one, at the trailing end.
    EXPECT_EQ(seen->buttons, "Cancelar|Desinstalar Mirvalo");
    EXPECT_EQ(seen->defaultButton, "Desinstalar Mirvalo");
    // Gives a request sent by mistake the time to arrive; without it the empty list would prove
    // little.
    settle();
    EXPECT_TRUE(toolCalls().empty());
    EXPECT_EQ(quits, 0);
}

TEST_F(Uninstall, ARefusalIsShownAndTheApplicationStays)
{
    // Set before the click, so that the first call already meets the refusal.
    agent.refuse("ctl.tools.call", -32000, "no hay instalación que desinstalar");
    auto warning = uninstallAndReadTheWarning(menu.get());
    ASSERT_TRUE(warning->shown);
    EXPECT_EQ(warning->name, "uninstallFailure");
    EXPECT_EQ(warning->text, "No se pudo desinstalar");
    // The agent's message is shown as it came, without the error code.
    EXPECT_EQ(warning->informativeText, "no hay instalación que desinstalar");
    EXPECT_EQ(warning->buttons, "Entendido");
    ASSERT_EQ(toolCalls().size(), 1U);
    // In a raw string the backslash is a real character: the slash in the tool's name is expected
    // in its escaped JSON form.
    EXPECT_EQ(toolCalls()[0].params, R"({"args":{},"tool":"platform\/platform.uninstall"})");
    EXPECT_EQ(quits, 0);
}

TEST_F(Uninstall, SuccessQuitsAfterAPause)
{
    auto confirm = answerNextAlert("Desinstalar Mirvalo");
    named<QPushButton>(menu.get(), "uninstallButton")->click();
    ASSERT_TRUE(pumpUntil([&] { return !toolCalls().empty(); }));
    // Taken when the test notices the request, which can be slightly after the answer was sent.
    // The limit below is therefore 950 ms and not the full second.
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(950));
}

TEST_F(Uninstall, WithoutAConnectionTheClientsErrorIsShown)
{
    agent.stop();
    // The model has to notice the loss first; until then the request would go out to an agent that
    // no longer answers.
    ASSERT_TRUE(pumpUntil([&] { return model->connection().get() != Connection::connected; }));
    auto warning = uninstallAndReadTheWarning(menu.get());
    ASSERT_TRUE(warning->shown);
    // The error comes from the client and not from the agent, and takes the same path to the
    // warning as a refusal.
    EXPECT_EQ(warning->informativeText, "notConnected");
    EXPECT_EQ(quits, 0);
}

TEST_F(TrayMenu, WithoutAClientTheUninstallSendsNothingAndWarns)
{
    // The model was not started, so there is no client to ask. The user must see the same text as
    // after a lost connection, not a click without effect.
    ASSERT_EQ(model->client(), nullptr);
    auto warning = uninstallAndReadTheWarning(menu.get());
    ASSERT_TRUE(warning->shown);
    EXPECT_EQ(warning->informativeText, "notConnected");
    EXPECT_EQ(quits, 0);
}

} // namespace
