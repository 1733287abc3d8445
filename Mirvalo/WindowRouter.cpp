/*
 * Keeps at most one live window per slot: onboarding, settings, and one for each PanelTarget. Each
 * open call goes through present(), which asks a factory for a window only when the slot's
 * QPointer is null. Closing a window deletes it and so nulls its slot, but a panel's map entry
 * stays until the next openPanel.
 */
#include "Mirvalo/WindowRouter.h"

#include <QLabel>
#include <QVBoxLayout>

namespace mirvalo {

namespace {

QWidget* placeholderWindow(const QString& objectName, const QString& title, const QString& content)
{
    auto* window = new QWidget;
    window->setObjectName(objectName);
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    auto* label = new QLabel(content, window);
    label->setObjectName(QStringLiteral("content"));
    layout->addWidget(label);
    return window;
}

} // namespace

WindowRouter::Factories WindowRouter::Factories::placeholders()
{
    return {
        [] { return placeholderWindow(QStringLiteral("onboardingWindow"), QStringLiteral("Primeros pasos"),
                 QStringLiteral("Primeros pasos")); },
        [](const PanelTarget& target) {
            return placeholderWindow(QStringLiteral("panelWindow"), QStringLiteral("Panel"),
                QString::fromStdString(target.serviceId + " · " + target.panel));
        },
        [] { return placeholderWindow(QStringLiteral("settingsWindow"), QStringLiteral("Ajustes"),
                 QStringLiteral("platform · settings")); },
    };
}

WindowRouter::WindowRouter(Factories factories) : factories_(std::move(factories))
{
    if (!factories_.settings) {
        // Captures a copy of the panel factory, not the router. The window it makes lives in
        // settings_, so openPanelCount leaves it out.
        factories_.settings = [panel = factories_.panel] { return panel(PanelTarget{"platform", "settings"}); };
    }
}

WindowRouter::~WindowRouter()
{
    delete onboarding_.data();
    delete settings_.data();
    // Deleting a window nulls its QPointer but leaves the map's entries alone, so the loop stays
    // valid.
    for (auto& [target, window] : panels_)
        delete window.data();
}

void WindowRouter::present(QPointer<QWidget>& slot, const WindowFactory& make)
{
    if (!slot) {
        // The factory must return a window, as the slot is dereferenced at once.
        slot = make();
        slot->setAttribute(Qt::WA_DeleteOnClose);
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
}

void WindowRouter::openOnboarding() { present(onboarding_, factories_.onboarding); }

void WindowRouter::openSettings() { present(settings_, factories_.settings); }

void WindowRouter::openPanel(const PanelTarget& target)
{
    std::erase_if(panels_, [](const auto& entry) { return entry.second.isNull(); });
    // operator[] adds a null slot for a new target, which present() then fills through the
    // reference.
    present(panels_[target], [&] { return factories_.panel(target); });
}

QWidget* WindowRouter::panelWindow(const PanelTarget& target) const
{
    const auto found = panels_.find(target);
    return found == panels_.end() ? nullptr : found->second.data();
}

int WindowRouter::openPanelCount() const
{
    int count = 0;
    // Closed panels may still have entries: after two opened and one closed, the map holds two and
    // the count is 1.
    for (const auto& [target, window] : panels_)
        count += window.isNull() ? 0 : 1;
    return count;
}

} // namespace mirvalo
