#pragma once

// The application's tray item: an icon and tooltip (the accessibility text) that follow the
// aggregate state live, and a click that drops the menu down under the icon in a 320 px popup.
// Without a tray host the program still runs: a warning, and the menu in an ordinary window.
// When first shown outside development mode it opens the onboarding window once per user.

#include <memory>

#include <QPointer>
#include <QSystemTrayIcon>

#include "Mirvalo/TrayMenuView.h"
#include "Mirvalo/TraySymbols.h"
#include "Mirvalo/WindowRouter.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

class TrayLabel {
public:
    TrayLabel(std::shared_ptr<PlatformStateModel> model, UIExecutor ui, WindowRouter& router,
        std::function<void()> quit, Logger logger = PlatformClient::appLogger());
    ~TrayLabel();
    TrayLabel(const TrayLabel&) = delete;
    TrayLabel& operator=(const TrayLabel&) = delete;

    // Shows the icon (or, with no tray host, the menu's window), then the first-run rule.
    void show();

    // The key of the flag that records the onboarding window's automatic opening.
    static constexpr const char* onboardingPresentedKey = "onboardingPresented";
    // Outside development mode, with the flag absent or false: the flag set, then the onboarding
    // window opened. In development mode the flag is not even read.
    static void presentOnboardingOnFirstRun(WindowRouter& router, const Environment& environment, const Logger& logger);

    const TrayImage& image() const noexcept { return image_; }
    QSystemTrayIcon* icon() const noexcept { return icon_.get(); }
    // The drop-down (a popup under the icon, or the ordinary window without a tray host).
    QWidget* dropDown() const noexcept { return dropDown_; }
    TrayMenuView* menuView() const noexcept { return menuView_; }

    // Shows the drop-down under the icon's place on the screen.
    void dropDownMenu();

private:
    void followAggregate();

    std::shared_ptr<PlatformStateModel> model_;
    UIExecutor ui_;
    WindowRouter& router_;
    std::function<void()> quit_;
    Logger logger_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QWidget* dropDown_ = nullptr; // owned here
    TrayMenuView* menuView_ = nullptr;
    TrayImage image_;
    Subscription watching_;
};

} // namespace mirvalo
