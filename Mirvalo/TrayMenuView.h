#pragma once

// The drop-down's content, 320 px wide: the aggregate state and the connection, one section per
// service with its tray items resolved against the live values, and the footer's four commands.
// It keeps nothing of its own: every change of the model it shows is drawn again at once.
// Clicks that talk to the agent start a task on the UI executor holding the model's client as
// read at the click; the drop-down may close while it runs.

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "MirvaloKit/Observed.h"
#include "MirvaloKit/PanelFormModel.h"
#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloKit/TrayMenuBuilder.h"

class QLabel;
class QVBoxLayout;

namespace mirvalo {

// What the view asks of its host.
struct TrayMenuActions {
    std::function<void()> openSettings;
    std::function<void()> openOnboarding;
    std::function<void(const PanelTarget&)> openPanel;
    std::function<void()> dismiss; // closes the drop-down
    std::function<void()> quit;    // ends the application
};

class TrayMenuView : public QWidget {
public:
    TrayMenuView(std::shared_ptr<PlatformStateModel> model, UIExecutor ui, TrayMenuActions actions,
        QWidget* parent = nullptr);
    ~TrayMenuView() override;

    static constexpr int fixedWidth = 320;
    static constexpr const char* uninstallTool = "platform/platform.uninstall";

    // The connection's caption.
    static QString caption(Connection connection, const std::optional<std::string>& platformVersion);
    // The state text with " · ↻" and the count after one restart or more.
    static QString stateCaption(ServiceState state, std::int64_t restarts);

    // The uninstall: confirmation first; on "Desinstalar Mirvalo" the request, then the end of
    // the application a second after its answer, or the warning with the failure's text.
    void confirmUninstall();

private:
    void buildHeader(QVBoxLayout* layout);
    void buildFooter(QVBoxLayout* layout);
    void refreshHeader();
    void refreshSections();
    QWidget* sectionView(const TrayMenuSection& section);
    QWidget* itemView(const TrayMenuSection& section, const ResolvedTrayItem& item);
    void callAction(const ResolvedTrayItem::Action& action);

    std::shared_ptr<PlatformStateModel> model_;
    UIExecutor ui_;
    TrayMenuActions actions_;
    QLabel* symbol_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* sections_ = nullptr;
    Subscription watching_;
};

} // namespace mirvalo
