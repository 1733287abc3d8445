/*
 * Draws the tray's symbols with QPainter and maps aggregate and service states to symbols, colours
 * and texts. TrayImage::of picks a symbol and a red flag, and icon() turns them into pixmaps
 * through drawSymbol, which hands a painter on a transparent pixmap to drawGrid or drawTriangle.
 * Measures are fractions of the size, so the same routines serve each resolution. Holes are cut in
 * Clear mode, which stays set on the painter, so cutting has to come last.
 */
#include "Mirvalo/TraySymbols.h"

#include <array>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

namespace mirvalo {

namespace {

// The seven cells of the grid: the centre and six around it, as fractions of the radius.
std::array<QPointF, 7> gridCells(const QPointF& centre, double radius)
{
    std::array<QPointF, 7> cells;
    cells[0] = centre;
    for (int i = 0; i < 6; ++i) {
        // The 30° offset sets the outer cells opposite the flat sides of the centre hexagon, whose
        // corners start at 0°. With centres 0.5 radius apart and cells of 0.2 radius, facing sides
        // are 0.5 − 2 × 0.173 ≈ 0.15 radius apart, so the cells don't touch.
        const double angle = M_PI / 3 * i + M_PI / 6;
        cells[i + 1] = centre + QPointF(std::cos(angle), std::sin(angle)) * radius * 0.5;
    }
    return cells;
}

QPainterPath hexagon(const QPointF& centre, double radius)
{
    QPainterPath path;
    for (int i = 0; i < 6; ++i) {
        const double angle = M_PI / 3 * i;
        const QPointF corner = centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
        if (i == 0) path.moveTo(corner);
        else path.lineTo(corner);
    }
    path.closeSubpath();
    return path;
}

void drawGrid(QPainter& painter, const QColor& colour, double size, bool filled)
{
    const QPointF centre(size / 2, size / 2);
    // At size 100 the radius is 44 and a cell's is 8.8, so the cells reach at most 22 + 8.8 = 30.8
    // from the centre, well inside the circle.
    const double radius = size / 2 - size * 0.06;
    const double cell = radius * 0.2;
    if (filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(centre, radius, radius);
        // Clear makes the covered pixels transparent whatever the brush's colour, so the cells
        // become holes in the disc.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        for (const QPointF& point : gridCells(centre, radius))
            painter.drawPath(hexagon(point, cell));
        return;
    }
    // A stroke straddles its path: at size 100 it is 8 wide on a radius of 42, spanning 38 to 46,
    // within the pixmap's half width of 50.
    painter.setPen(QPen(colour, size * 0.08));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius - size * 0.02, radius - size * 0.02);
    // Otherwise the ring's thick pen would outline the cells too and swell them.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (const QPointF& point : gridCells(centre, radius))
        painter.drawPath(hexagon(point, cell));
}

void drawTriangle(QPainter& painter, const QColor& colour, double size)
{
    const double margin = size * 0.06;
    QPainterPath triangle;
    triangle.moveTo(size / 2, margin + size * 0.04);
    triangle.lineTo(size - margin, size - margin - size * 0.06);
    triangle.lineTo(margin, size - margin - size * 0.06);
    triangle.closeSubpath();
    painter.setPen(QPen(colour, size * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(colour);
    painter.drawPath(triangle);
    // The exclamation mark, cut out.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    // Black leaves no trace under Clear; pen and brush only give the mark its shape. The round
    // caps stretch the bar to 0.33–0.65 of the size, short of the dot, which starts at 0.685.
    painter.setPen(QPen(Qt::black, size * 0.1, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(size / 2, size * 0.38), QPointF(size / 2, size * 0.6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPointF(size / 2, size * 0.74), size * 0.055, size * 0.055);
}

} // namespace

QPixmap drawSymbol(TraySymbol symbol, const QColor& colour, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, and the cut-outs need an alpha channel.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (symbol) {
    case TraySymbol::hexagonGridFill: drawGrid(painter, colour, size, true); break;
    case TraySymbol::hexagonGrid: drawGrid(painter, colour, size, false); break;
    case TraySymbol::triangleFill: drawTriangle(painter, colour, size); break;
    }
    return pixmap;
}

TrayImage TrayImage::of(PlatformStateModel::AggregateState state)
{
    switch (state) {
    case PlatformStateModel::AggregateState::normal:
        return {TraySymbol::hexagonGridFill, QStringLiteral("Mirvalo — plataforma operativa"), false};
    case PlatformStateModel::AggregateState::attention:
        return {TraySymbol::triangleFill, QStringLiteral("Mirvalo — un servicio requiere atención"), false};
    // Leaving the switch here gives a value outside the enumerators the disconnected image too.
    case PlatformStateModel::AggregateState::disconnected: break;
    }
    return {TraySymbol::hexagonGrid, QStringLiteral("Mirvalo — sin conexión con la plataforma"), true};
}

QIcon TrayImage::icon() const
{
    const QColor colour = red ? TrayColours::red() : QColor(0x3a, 0x3a, 0x3c);
    QIcon icon;
    // Each size is drawn afresh, so no listed size depends on scaling another.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(drawSymbol(symbol, colour, size));
    return icon;
}

QColor headerTint(PlatformStateModel::AggregateState state)
{
    switch (state) {
    case PlatformStateModel::AggregateState::normal: return TrayColours::green();
    case PlatformStateModel::AggregateState::attention: return TrayColours::orange();
    case PlatformStateModel::AggregateState::disconnected: break;
    }
    return TrayColours::red();
}

QColor TrayColours::green() { return QColor(0x34, 0xc7, 0x59); }
QColor TrayColours::orange() { return QColor(0xff, 0x95, 0x00); }
QColor TrayColours::red() { return QColor(0xff, 0x3b, 0x30); }
QColor TrayColours::yellow() { return QColor(0xff, 0xcc, 0x00); }
QColor TrayColours::gray() { return QColor(0x8e, 0x8e, 0x93); }

QColor stateColour(ServiceState state)
{
    switch (state) {
    case ServiceState::starting:
    case ServiceState::stopping: return TrayColours::yellow();
    case ServiceState::running: return TrayColours::green();
    case ServiceState::degraded:
    case ServiceState::blocked: return TrayColours::orange();
    case ServiceState::failed: return TrayColours::red();
    // Discovered, resolved, configured, stopped and quarantined end up here.
    default: return TrayColours::gray();
    }
}

QString stateText(ServiceState state)
{
    switch (state) {
    case ServiceState::discovered:
    case ServiceState::resolved:
    case ServiceState::configured: return QStringLiteral("registrado");
    case ServiceState::starting: return QStringLiteral("arrancando");
    case ServiceState::running: return QStringLiteral("corriendo");
    case ServiceState::degraded: return QStringLiteral("degradado");
    case ServiceState::blocked: return QStringLiteral("bloqueado");
    case ServiceState::failed: return QStringLiteral("fallido");
    case ServiceState::stopping: return QStringLiteral("parando");
    case ServiceState::stopped: return QStringLiteral("detenido");
    case ServiceState::quarantined: return QStringLiteral("en cuarentena");
    }
    // Reached only by a value outside the cases above; without a default, compilers can warn when
    // a new state lacks its text.
    return QStringLiteral("registrado");
}

} // namespace mirvalo
