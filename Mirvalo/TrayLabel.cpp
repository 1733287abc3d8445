/*
 * Keeps a tray icon in step with the model's aggregate state and opens the menu next to it. The
 * constructor subscribes to the model and connects the clicks; show() must follow, because it
 * creates the drop-down that dropDownMenu() uses. Whether a system tray exists is decided once, in
 * show(), and settles the window's type, what dismissing does and whether the icon appears.
 */
#include "Mirvalo/TrayLabel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

#include "Mirvalo/MirvaloApp.h"

namespace mirvalo {

TrayLabel::TrayLabel(std::shared_ptr<PlatformStateModel> model, UIExecutor ui, WindowRouter& router,
    std::function<void()> quit, Logger logger)
    : model_(std::move(model))
    , ui_(std::move(ui))
    , router_(router)
    , quit_(std::move(quit))
    , logger_(std::move(logger))
    , image_(TrayImage::of(model_->aggregate()))
{
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setObjectName(QStringLiteral("trayIcon"));
    watching_ = model_->observeAggregate([this] { followAggregate(); });
    // Sets the first icon and tooltip without depending on a change in the model.
    followAggregate();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) dropDownMenu();
        });
}

TrayLabel::~TrayLabel()
{
    // The observer captures this object and touches the icon, so it is released before anything
    // else is torn down.
    watching_.reset();
    // The drop-down has no Qt parent to delete it; the menu view goes with it as its child. It is
    // null if show() never ran, which delete accepts.
    delete dropDown_;
}

void TrayLabel::followAggregate()
{
    image_ = TrayImage::of(model_->aggregate());
    icon_->setIcon(image_.icon());
    icon_->setToolTip(image_.description);
}

void TrayLabel::show()
{
    const bool hosted = QSystemTrayIcon::isSystemTrayAvailable();
    dropDown_ = new QWidget(nullptr, hosted ? Qt::Popup : Qt::Window);
    dropDown_->setObjectName(QStringLiteral("dropDown"));
    dropDown_->setWindowTitle(QStringLiteral("Mirvalo"));
    auto* layout = new QVBoxLayout(dropDown_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window is held to the layout's size hint, so it grows and shrinks when the menu's
    // sections are rebuilt.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    TrayMenuActions actions{
        [this] { router_.openSettings(); },
        [this] { router_.openOnboarding(); },
        [this](const PanelTarget& target) { router_.openPanel(target); },
        // Without a tray host the menu's window is the only way back to it: it stays.
        [this, hosted] {
            if (hosted) dropDown_->hide();
        },
        quit_,
    };
    menuView_ = new TrayMenuView(model_, ui_, std::move(actions), dropDown_);
    layout->addWidget(menuView_);
    if (hosted) {
        icon_->show();
    } else {
        logger_.warning("no hay bandeja del sistema: el menú de Mirvalo se muestra en una ventana");
        dropDown_->show();
    }
    presentOnboardingOnFirstRun(router_, ProcessEnvironment::current(), logger_);
}

void TrayLabel::presentOnboardingOnFirstRun(WindowRouter& router, const Environment& environment, const Logger& logger)
{
    if (MirvaloApp::isDevelopmentMode(environment)) return;
    // The default constructor finds its store by the organization and application names, which
    // main() sets beforehand.
    QSettings settings;
    if (settings.value(onboardingPresentedKey, false).toBool()) return;
    // The flag is stored before the window opens. A failed save is only logged: the window still
    // opens.
    settings.setValue(onboardingPresentedKey, true);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        logger.error("no se pudo guardar la marca de primeros pasos en " + settings.fileName().toStdString());
    }
    router.openOnboarding();
}

void TrayLabel::dropDownMenu()
{
    // The icon stays hidden when there is no tray host; the menu is then an ordinary window,
    // brought forward where it stands.
    if (!icon_->isVisible()) {
        dropDown_->show();
        dropDown_->raise();
        return;
    }
    dropDown_->adjustSize();
    QRect place = icon_->geometry();
    // Some platforms do not report the icon's place; a one-pixel square at the cursor stands in
    // for it.
    if (!place.isValid()) place = QRect(QCursor::pos(), QSize(1, 1));
    // QRect's bottom is its last row, so one more is the first row under the icon: top 0 and
    // height 24 give 23, then 24.
    QPoint corner = place.bottomLeft() + QPoint(0, 1);
    if (const QScreen* screen = QGuiApplication::screenAt(place.center())) {
        const QRect area = screen->availableGeometry();
        // Keeps the menu inside the screen's width: with an area from 0 to 1919 and a 320 px menu,
        // an icon at x 1800 gives 1599. The inner max keeps the upper bound from falling below the
        // lower one, which std::clamp does not allow.
        corner.setX(std::clamp(corner.x(), area.left(), std::max(area.left(), area.right() - dropDown_->width())));
        // With no room below, the menu goes above the icon: an icon top of 1045 and a 400 px menu
        // give y 645.
        if (corner.y() + dropDown_->height() > area.bottom()) corner.setY(place.top() - dropDown_->height());
    }
    dropDown_->move(corner);
    dropDown_->show();
    dropDown_->raise();
}

} // namespace mirvalo
