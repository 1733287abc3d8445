#pragma once

// What the tray application's tests share: one QApplication for the test program with the
// rendering pinned (Fusion, DejaVu Sans), waiting on Qt's event loop for a state to come, widgets
// found by name, and modal alerts read and answered as a user would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QSettings>
#include <QStyleFactory>
#include <QTimer>

namespace mirvalo::apptest {

// Waits generously: the tests run under sanitizers on busy machines.
inline constexpr std::chrono::seconds patience{60};

// Runs Qt's event loop until `condition` holds (checked at every pass of the loop, at the
// latest every 10 ms) or `bound` passes.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        // Windows closed with WA_DeleteOnClose go at the outermost level, which no loop runs here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs what is already posted to Qt's event loop.
inline void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The one widget named `name` below `root`; fails the test when there is none.
template <class Widget = QWidget>
Widget* named(const QObject* root, const QString& name)
{
    Widget* found = root ? root->findChild<Widget*>(name) : nullptr;
    EXPECT_NE(found, nullptr) << "no hay widget " << name.toStdString();
    return found;
}

// Compares the widget as drawn now with the reference image "Mirvalo/tests/references/<name>.png":
// the same size, and at most 0.5 % of the pixels further apart than a small tolerance in any
// channel. The bands across the widget where the children named in `masked` stand (texts that
// vary from run to run) are painted over in both images. A mismatch leaves "<name>.actual.png" and "<name>.difference.png" in the build
// tree's "Mirvalo/references" folder; with MIRVALO_REWRITE_REFERENCES set the reference is
// written instead (Mirvalo/tests/rewrite-references.sh).
void expectLooksLike(QWidget* widget, const std::string& name, const std::vector<QString>& masked = {});

// A modal alert as the user saw it.
struct AlertSeen {
    bool shown = false;
    std::string name; // the alert's object name
    std::string text;
    std::string informativeText;
    std::string buttons; // titles joined by "|", in the order they stand
    std::string defaultButton;
};

// Answers the next modal alert with the button titled `answer`, keeping what it showed. Armed
// before the click that opens the alert; the alert runs its own loop.
inline std::shared_ptr<AlertSeen> answerNextAlert(const QString& answer)
{
    auto seen = std::make_shared<AlertSeen>();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [seen, timer, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        seen->shown = true;
        seen->name = box->objectName().toStdString();
        seen->text = box->text().toStdString();
        seen->informativeText = box->informativeText().toStdString();
        for (QAbstractButton* button : box->buttons())
            seen->buttons += (seen->buttons.empty() ? "" : "|") + button->text().toStdString();
        if (box->defaultButton()) seen->defaultButton = box->defaultButton()->text().toStdString();
        for (QAbstractButton* button : box->buttons())
            if (button->text() == answer) button->click();
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
    return seen;
}

// Clicks "Desinstalar…" in `menu`, confirms with "Desinstalar Mirvalo", and reads the warning
// that follows (answered "Entendido"); `shown` is false when none came.
inline std::shared_ptr<AlertSeen> uninstallAndReadTheWarning(QWidget* menu)
{
    auto confirm = answerNextAlert(QStringLiteral("Desinstalar Mirvalo"));
    auto* button = menu ? menu->findChild<QAbstractButton*>(QStringLiteral("uninstallButton")) : nullptr;
    EXPECT_NE(button, nullptr);
    if (button) button->click();
    EXPECT_TRUE(confirm->shown);
    auto warning = answerNextAlert(QStringLiteral("Entendido"));
    pumpUntil([&] { return warning->shown; });
    return warning;
}

// The test program's application, made before the first test.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "MirvaloAppTests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Mirvalo"));
        QCoreApplication::setApplicationName(QStringLiteral("Mirvalo"));
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSize(10);
        QApplication::setFont(font);
        // The application's stored settings stay in the test's own folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings_.path().string()));
    }
    void TearDown() override { application_.reset(); }

private:
    std::unique_ptr<QApplication> application_;
    testsupport::TemporaryFolder settings_;
};

} // namespace mirvalo::apptest
