#pragma once

// Opens the application's windows by what they show: the onboarding window (one, brought forward
// when asked again), one configuration panel window per PanelTarget, and the settings window
// (the platform's own "settings" panel). What each window holds comes from a factory, so the
// windows' own views replace the stand-ins without touching the routing. A window closed by the
// user is gone; the next request makes a new one.

#include <functional>
#include <map>

#include <QPointer>
#include <QWidget>

#include "MirvaloKit/PanelFormModel.h"

namespace mirvalo {

class WindowRouter {
public:
    using WindowFactory = std::function<QWidget*()>;
    using PanelFactory = std::function<QWidget*(const PanelTarget& target)>;

    struct Factories {
        WindowFactory onboarding;
        PanelFactory panel;
        // Settings: a panel window for {"platform", "settings"} unless given.
        WindowFactory settings;

        // Windows that only name what they stand for: "Primeros pasos", "Panel", "Ajustes".
        static Factories placeholders();
    };

    explicit WindowRouter(Factories factories);
    ~WindowRouter();
    WindowRouter(const WindowRouter&) = delete;
    WindowRouter& operator=(const WindowRouter&) = delete;

    void openOnboarding();
    void openPanel(const PanelTarget& target);
    void openSettings();

    // The windows open now.
    QWidget* onboardingWindow() const { return onboarding_.data(); }
    QWidget* settingsWindow() const { return settings_.data(); }
    QWidget* panelWindow(const PanelTarget& target) const;
    int openPanelCount() const;

private:
    // Shows `slot`'s window, made by `make` when there is none, and brings it forward.
    void present(QPointer<QWidget>& slot, const WindowFactory& make);

    Factories factories_;
    QPointer<QWidget> onboarding_;
    QPointer<QWidget> settings_;
    std::map<PanelTarget, QPointer<QWidget>> panels_;
};

} // namespace mirvalo
