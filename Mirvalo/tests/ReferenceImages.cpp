/*
 * Compares a widget's drawing with a stored PNG and fails the running test when they differ too
 * much. The widget is grabbed, the bands of the masked children are painted over, and the result
 * is either saved as the new reference or compared pixel by pixel. Small differences of colour and
 * a small share of differing pixels are accepted, but a difference in size is not. On a mismatch
 * the actual image and a map of the differing pixels are left in the build folder.
 */
#include <cstdlib>
#include <filesystem>

#include <QImage>
#include <QPainter>

#include "Mirvalo/tests/AppTestSupport.h"

namespace mirvalo::apptest {

namespace {

constexpr int tolerance = 24;              // per channel, out of 255
// A 320 by 400 image has 128000 pixels, so up to 640 may differ.
constexpr double allowedDifference = 0.005; // of the pixels

QImage masking(QImage image, QWidget* widget, const std::vector<QString>& masked)
{
    QPainter painter(&image);
    for (const QString& name : masked) {
        for (QWidget* child : widget->findChildren<QWidget*>(name)) {
            // A hidden child is not in the grabbed image, so its band stays comparable.
            if (!child->isVisible()) continue;
            // The whole band across the widget: a text of another length would move the edge.
            const QRect place(0, child->mapTo(widget, QPoint(0, 0)).y(), image.width(), child->height());
            painter.fillRect(place, Qt::magenta);
        }
    }
    return image;
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

} // namespace

// A failed ASSERT leaves just this function; the calling test goes on.
void expectLooksLike(QWidget* widget, const std::string& name, const std::vector<QString>& masked)
{
    ASSERT_NE(widget, nullptr);
    const std::filesystem::path reference
        = std::filesystem::path(MIRVALO_SOURCE_DIR) / "Mirvalo/tests/references" / (name + ".png");
    const std::filesystem::path results = std::filesystem::path(MIRVALO_BINARY_DIR) / "Mirvalo/references";
    // The reference is not masked when compared: it was saved with its bands already painted.
    // Changing the masked names therefore calls for rewriting the reference.
    const QImage actual = masking(widget->grab().toImage().convertToFormat(QImage::Format_ARGB32), widget, masked);
    // Being set is enough, even to an empty value; nothing is compared in this mode.
    if (std::getenv("MIRVALO_REWRITE_REFERENCES")) {
        ASSERT_TRUE(actual.save(QString::fromStdString(reference.string()))) << reference;
        return;
    }
    const QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << "falta la imagen de referencia " << reference;
    const QImage wanted = expected.convertToFormat(QImage::Format_ARGB32);

    // Large enough for both: 320x100 against 300x120 gives 320x120, and a pixel missing from
    // either counts as different.
    QImage difference(actual.size().expandedTo(wanted.size()), QImage::Format_ARGB32);
    difference.fill(Qt::white);
    long different = 0;
    for (int y = 0; y < difference.height(); ++y) {
        for (int x = 0; x < difference.width(); ++x) {
            const bool inBoth = actual.rect().contains(x, y) && wanted.rect().contains(x, y);
            if (inBoth && near(actual.pixel(x, y), wanted.pixel(x, y))) continue;
            ++different;
            difference.setPixel(x, y, qRgb(255, 0, 0));
        }
    }
    const double share = static_cast<double>(different) / (difference.width() * difference.height());
    const bool same = actual.size() == wanted.size() && share <= allowedDifference;
    if (!same) {
        std::filesystem::create_directories(results);
        actual.save(QString::fromStdString((results / (name + ".actual.png")).string()));
        difference.save(QString::fromStdString((results / (name + ".difference.png")).string()));
    }
    EXPECT_TRUE(same) << name << ": " << actual.width() << "x" << actual.height() << " frente a " << wanted.width()
                      << "x" << wanted.height() << " de la referencia, " << different << " píxeles distintos; ver "
                      << results;
}

} // namespace mirvalo::apptest
