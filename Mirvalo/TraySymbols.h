#pragma once

// Our own drawings of the three symbols the tray shows (a hexagon grid in a circle, outlined or
// filled, and a filled warning triangle), and which one stands for each aggregate state: in the
// tray itself, with its accessibility text, and tinted in the drop-down's header.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloProtocol/ServiceState.h"

namespace mirvalo {

enum class TraySymbol { hexagonGridFill, hexagonGrid, triangleFill };

// The symbol in `colour` on a transparent square of `size` pixels.
QPixmap drawSymbol(TraySymbol symbol, const QColor& colour, int size);

// The tray's image of an aggregate state: normal the filled grid, attention the triangle, both
// in the tray's ordinary foreground; disconnected the outlined grid, always red.
struct TrayImage {
    TraySymbol symbol;
    QString description; // the accessibility text, shown as the tooltip
    bool red;

    static TrayImage of(PlatformStateModel::AggregateState state);
    QIcon icon() const;
};

// The same symbol tinted for the drop-down's header: green, orange or red.
QColor headerTint(PlatformStateModel::AggregateState state);

// The palette of the tray's states.
namespace TrayColours {
QColor green();
QColor orange();
QColor red();
QColor yellow();
QColor gray();
} // namespace TrayColours

// A service state's dot colour and text.
QColor stateColour(ServiceState state);
QString stateText(ServiceState state);

} // namespace mirvalo
