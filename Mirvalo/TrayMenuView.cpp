/*
 * Builds the tray menu's widget: a header with symbol and connection caption, a section for each
 * entry the menu builder returns, and a footer of four buttons. The header and footer are built
 * once; model changes update the header in place, while the sections are thrown away and rebuilt
 * from the current services and tray values. Clicks leave either through the callbacks in
 * TrayMenuActions or as tool calls, which run as coroutines on the UI executor so that waiting for
 * the platform does not block the window. Uninstalling asks first, and quits the application only
 * after the call has gone through.
 */
#include "Mirvalo/TrayMenuView.h"

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "Mirvalo/TraySymbols.h"
#include "MirvaloRuntime/Sleep.h"

namespace mirvalo {

namespace {

// The sizes of the text styles, relative to the application's font.
QFont styled(double scale, bool bold = false)
{
    QFont font = QApplication::font();
    // With a 10 pt application font, the headline becomes 11 pt and a caption 8.5 pt.
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    return font;
}
QFont headlineFont() { return styled(1.1, true); }
QFont captionFont() { return styled(0.85); }
QFont secondCaptionFont() { return styled(0.8); }
QFont subheadlineFont() { return styled(0.95, true); }
QFont smallControlFont() { return styled(0.85); }

QLabel* label(const QString& text, const QString& name, const QFont& font, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(font);
    if (secondary) {
        QPalette palette = label->palette();
        // Secondary text borrows the palette's placeholder colour; only this label's own copy of
        // the palette changes.
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
    }
    return label;
}

// A button of the small control size: as wide as its title needs, without the style's minimum
// width for text buttons, so the footer's four fit in the menu's width.
class SmallButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override
    {
        const QSize ordinary = QPushButton::sizeHint();
        // A title 40 px wide gives 54 px even if the style asks for 80; a style that asks for less
        // than that keeps its own width. The height is always the style's.
        return {std::min(ordinary.width(), fontMetrics().horizontalAdvance(text()) + 14), ordinary.height()};
    }
    // The minimum equals the hint, so a tight layout cannot squeeze the button below its title.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

QPushButton* smallButton(const QString& title, const QString& name, QWidget* parent)
{
    auto* button = new SmallButton(title, parent);
    button->setObjectName(name);
    button->setFont(smallControlFont());
    return button;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QPixmap dot(const QColor& colour)
{
    QPixmap pixmap(8, 8);
    // A new pixmap's pixels are undefined; the fill makes the corners outside the circle
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

std::string errorText(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->description();
    return failure.what();
}

void bringApplicationForward()
{
    if (QWidget* window = QApplication::activeWindow()) window->raise();
}

void warnUninstallFailed(const std::string& text)
{
    bringApplicationForward();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Mirvalo"), QStringLiteral("No se pudo desinstalar"));
    box.setObjectName(QStringLiteral("uninstallFailure"));
    box.setInformativeText(QString::fromStdString(text));
    box.addButton(QStringLiteral("Entendido"), QMessageBox::AcceptRole);
    // exec() runs a nested event loop: the calling coroutine stops here until the box is closed,
    // while other queued UI work goes on.
    box.exec();
}

// The request, then the pause and the end; a failure is shown and the application stays.
Awaitable<void> uninstall(std::shared_ptr<PlatformClient> client, std::function<void()> quit)
{
    std::string failure = "notConnected"; // no client: nothing can be sent
    // The client and the quit callback are held by value in the coroutine, so they last across the
    // waits below even if the menu view is destroyed meanwhile.
    if (client) {
        try {
            co_await client->callTool(TrayMenuView::uninstallTool, JSONValue(JSONValue::Object{}));
            // Reached only when the call returns without throwing; the text left in failure
            // decides between the warning and the quit.
            failure.clear();
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
    }
    if (!failure.empty()) {
        warnUninstallFailed(failure);
        co_return;
    }
    try {
        // The wait suspends the coroutine rather than the thread, so the interface keeps
        // responding during this second.
        co_await sleepFor(std::chrono::seconds(1));
    } catch (const std::exception&) {
        // Cancelled early: the application ends all the same.
    }
    quit();
}

// An action's call; its result and any failure are dropped.
Awaitable<void> callTool(std::shared_ptr<PlatformClient> client, std::string tool, JSONValue args)
{
    try {
        // The client must not be null; callAction() checks that before it starts this coroutine.
        co_await client->callTool(std::move(tool), std::move(args));
    } catch (const std::exception&) {
    }
}

} // namespace

TrayMenuView::TrayMenuView(std::shared_ptr<PlatformStateModel> model, UIExecutor ui, TrayMenuActions actions,
    QWidget* parent)
    : QWidget(parent)
    , model_(std::move(model))
    , ui_(std::move(ui))
    , actions_(std::move(actions))
{
    setObjectName(QStringLiteral("trayMenu"));
    setFixedWidth(fixedWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    layout->addWidget(divider(this));
    // The sections have a container of their own, so refreshSections() can empty its layout
    // without touching the header, the dividers or the footer.
    sections_ = new QWidget(this);
    sections_->setObjectName(QStringLiteral("sections"));
    auto* sectionsLayout = new QVBoxLayout(sections_);
    sectionsLayout->setContentsMargins(12, 12, 12, 12);
    sectionsLayout->setSpacing(10);
    layout->addWidget(sections_);
    layout->addWidget(divider(this));
    buildFooter(layout);

    // Each refresh serves two sources: the aggregate state and the platform version redraw the
    // header, the services and the tray values rebuild the sections. Both read the model again
    // when run, so the order in which changes arrive does not matter.
    auto header = [this] { refreshHeader(); };
    auto sections = [this] { refreshSections(); };
    watching_.add(model_->observeAggregate(header));
    watching_.add(model_->platformVersion().observe(header));
    watching_.add(model_->services().observe(sections));
    watching_.add(model_->trayValues().observe(sections));
    // The first fill is made here, after the header's labels and the sections' container exist;
    // both refreshes use them unchecked.
    refreshHeader();
    refreshSections();
}

TrayMenuView::~TrayMenuView() = default;

QString TrayMenuView::caption(Connection connection, const std::optional<std::string>& platformVersion)
{
    switch (connection) {
    case Connection::connecting: return QStringLiteral("conectando…");
    case Connection::connected:
        // Version 1.4 gives "plataforma 1.4 · conectado"; with no version known the text is
        // "plataforma · conectado", without a double space.
        return QStringLiteral("plataforma")
            + (platformVersion ? QStringLiteral(" ") + QString::fromStdString(*platformVersion) : QString())
            + QStringLiteral(" · conectado");
    // Leaves the switch for the shared text below, which also covers a value outside the
    // enumeration.
    case Connection::disconnected: break;
    }
    return QStringLiteral("sin conexión con la plataforma");
}

QString TrayMenuView::stateCaption(ServiceState state, std::int64_t restarts)
{
    QString text = stateText(state);
    // Three restarts add " · ↻3"; zero adds nothing.
    if (restarts >= 1) text += QStringLiteral(" · ↻") + QString::number(restarts);
    return text;
}

void TrayMenuView::buildHeader(QVBoxLayout* layout)
{
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    symbol_ = new QLabel(header);
    symbol_->setObjectName(QStringLiteral("headerSymbol"));
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(label(QStringLiteral("Mirvalo"), QStringLiteral("title"), headlineFont(), false, header));
    caption_ = label(QString(), QStringLiteral("connectionCaption"), captionFont(), true, header);
    titles->addWidget(caption_);
    row->addLayout(titles);
    row->addStretch(1);
    layout->addWidget(header);
}

void TrayMenuView::buildFooter(QVBoxLayout* layout)
{
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(10, 10, 10, 10);
    auto* settings = smallButton(QStringLiteral("Ajustes…"), QStringLiteral("settingsButton"), footer);
    auto* onboarding = smallButton(QStringLiteral("Primeros pasos…"), QStringLiteral("onboardingButton"), footer);
    auto* remove = smallButton(QStringLiteral("Desinstalar…"), QStringLiteral("uninstallButton"), footer);
    remove->setToolTip(QStringLiteral("Desinstala la plataforma (los datos se conservan)"));
    auto* quit = smallButton(QStringLiteral("Salir"), QStringLiteral("quitButton"), footer);
    quit->setToolTip(QStringLiteral("Cierra la interfaz; los servicios siguen corriendo"));
    row->addWidget(settings);
    row->addWidget(onboarding);
    // The stretch takes the spare width, keeping settings and onboarding at the left and uninstall
    // and quit at the right.
    row->addStretch(1);
    row->addWidget(remove);
    row->addWidget(quit);
    layout->addWidget(footer);

    connect(settings, &QPushButton::clicked, this, [this] { actions_.openSettings(); });
    connect(onboarding, &QPushButton::clicked, this, [this] {
        // The onboarding window is requested before the menu is dismissed; with TrayLabel's
        // callbacks, dismissing hides the menu only when there is a tray host.
        actions_.openOnboarding();
        actions_.dismiss();
    });
    connect(remove, &QPushButton::clicked, this, [this] { confirmUninstall(); });
    connect(quit, &QPushButton::clicked, this, [this] { actions_.quit(); });
}

void TrayMenuView::refreshHeader()
{
    // The state is read once, so the symbol and its tint always belong to the same state.
    const auto state = model_->aggregate();
    const QColor tint = headerTint(state);
    symbol_->setPixmap(drawSymbol(TrayImage::of(state).symbol, tint, 22));
    // The property holds the colour as #RRGGBB text, which cannot be read back from the label's
    // pixmap directly.
    symbol_->setProperty("tint", tint.name());
    caption_->setText(caption(model_->connection().get(), model_->platformVersion().get()));
}

void TrayMenuView::refreshSections()
{
    QLayout* layout = sections_->layout();
    // The old rows go later: one of them may be the sender of the click being handled.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Hidden before it loses its parent, since a widget without one is a top-level window.
            old->hide();
            // Detaching takes the old row out of the container at once, so a search by object name
            // there finds only the new rows, which may reuse the same names.
            old->setParent(nullptr);
            old->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and the item does not own its widget, so
        // the two are disposed of separately.
        delete item;
    }
    // Both values are read afresh, whichever of them caused the refresh.
    const std::vector<TrayMenuSection> sections
        = TrayMenuBuilder::sections(model_->services().get(), model_->trayValues().get());
    // Shown at once: a child added to a visible parent would only show on a later pass of the loop.
    for (const TrayMenuSection& section : sections) {
        QWidget* view = sectionView(section);
        layout->addWidget(view);
        view->show();
    }
    if (sections.empty()) {
        auto* empty = label(QStringLiteral("Sin servicios registrados"), QStringLiteral("noServices"),
            QApplication::font(), true, sections_);
        empty->setContentsMargins(0, 8, 0, 8);
        layout->addWidget(empty);
        empty->show();
    }
}

QWidget* TrayMenuView::sectionView(const TrayMenuSection& section)
{
    auto* view = new QWidget(sections_);
    // The service's id makes the name: "agent" gives "section|agent".
    view->setObjectName(QString::fromStdString("section|" + section.serviceId));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    auto* stateDot = new QLabel(view);
    stateDot->setObjectName(QStringLiteral("dot"));
    const QColor colour = stateColour(section.state);
    stateDot->setPixmap(dot(colour));
    stateDot->setProperty("colour", colour.name());
    title->addWidget(stateDot, 0, Qt::AlignVCenter);
    title->addWidget(label(QString::fromStdString(section.displayName), QStringLiteral("name"), subheadlineFont(),
        false, view));
    title->addStretch(1);
    title->addWidget(label(stateCaption(section.state, section.restarts), QStringLiteral("state"),
        secondCaptionFont(), true, view));
    column->addLayout(title);

    for (const ResolvedTrayItem& item : section.items)
        column->addWidget(itemView(section, item));
    return view;
}

QWidget* TrayMenuView::itemView(const TrayMenuSection& section, const ResolvedTrayItem& item)
{
    // Made without a parent; sectionView() adds it to its column, and the layout then gives it the
    // section as parent.
    auto* view = new QWidget;
    view->setObjectName(QString::fromStdString(item.id()));
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(14, 0, 0, 0);
    // Exactly one of the three kinds matches: a status is two texts, an action a button that calls
    // a tool, a panel a button that opens a window.
    if (const auto* status = std::get_if<ResolvedTrayItem::Status>(&item.value)) {
        row->addWidget(label(QString::fromStdString(status->label), QStringLiteral("label"), captionFont(), false, view));
        row->addStretch(1);
        row->addWidget(label(QString::fromStdString(status->value), QStringLiteral("value"), captionFont(), true, view));
    } else if (const auto* action = std::get_if<ResolvedTrayItem::Action>(&item.value)) {
        auto* button = smallButton(QString::fromStdString(action->title), QStringLiteral("button"), view);
        // Actions can be clicked only while the service is running or degraded. The state is the
        // one the section was built with; a change in the services rebuilds the row and decides
        // again.
        button->setEnabled(section.state == ServiceState::running || section.state == ServiceState::degraded);
        // The action is copied into the handler, because the sections it comes from are local to
        // refreshSections() and gone by the time of a click.
        connect(button, &QPushButton::clicked, this, [this, action = *action] { callAction(action); });
        row->addWidget(button);
        row->addStretch(1);
    } else if (const auto* panel = std::get_if<ResolvedTrayItem::Panel>(&item.value)) {
        auto* button = smallButton(QString::fromStdString(panel->title), QStringLiteral("button"), view);
        // The target is also held by value, for the same reason. Unlike an action, a panel can be
        // opened whatever the service's state.
        connect(button, &QPushButton::clicked, this,
            [this, target = PanelTarget{panel->serviceId, panel->panel}] { actions_.openPanel(target); });
        row->addWidget(button);
        row->addStretch(1);
    }
    return view;
}

void TrayMenuView::callAction(const ResolvedTrayItem::Action& action)
{
    std::shared_ptr<PlatformClient> client = model_->client();
    // With no client there is nowhere to send the call, and the click does nothing.
    if (!client) return;
    // The coroutine receives its own tool name and arguments, so it does not depend on the
    // button's row, which may be rebuilt during the call. An action without arguments sends an
    // empty object.
    boost::asio::co_spawn(ui_,
        callTool(std::move(client), action.qualifiedTool, action.args.value_or(JSONValue(JSONValue::Object{}))),
        boost::asio::detached);
}

void TrayMenuView::confirmUninstall()
{
    // The menu's window is brought forward before the question opens.
    if (QWidget* top = window()) {
        top->raise();
        top->activateWindow();
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Mirvalo"),
        QStringLiteral("🛑 Desinstalar Mirvalo de esta máquina"));
    box.setObjectName(QStringLiteral("uninstallConfirmation"));
    box.setInformativeText(QStringLiteral("Se desmonta la plataforma completa (código y arranque) para todos los "
                                          "usuarios. Tus datos y configuración se CONSERVAN — una reinstalación los "
                                          "recupera."));
    QPushButton* confirm = box.addButton(QStringLiteral("Desinstalar Mirvalo"), QMessageBox::DestructiveRole);
    // Escape, or closing the box, counts as Cancelar; the Return key presses the default button
    // set below.
    box.setEscapeButton(box.addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole));
    box.setDefaultButton(confirm);
    box.exec();
    // The clicked button is compared, not exec()'s result, because buttons with custom titles have
    // no standard code to return.
    if (box.clickedButton() != confirm) return;
    // The client is read after the answer, so it is the current one. It may be null, in which case
    // uninstall() shows "notConnected" and the application stays.
    boost::asio::co_spawn(ui_, uninstall(model_->client(), actions_.quit), boost::asio::detached);
}

} // namespace mirvalo
