/*
 * Paints each picture with QPainter onto a transparent pixmap, in the units of a small design
 * grid: 32 across for the tray picture, 20 for the status marks, 16 for the sheet. The factor `s`,
 * pixels per unit, multiplies every coordinate and pen width, so one drawing serves all sizes. The
 * pixmaps need a running QGuiApplication, so none may be made before it.
 */
#include "VeltoHost/UI/HostUIIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace velto::host::icons {

namespace {

// A new QPixmap holds undefined pixels; the fill is what leaves the area around a drawing
// see-through.
QPixmap canvas(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap display(int size) {
    auto pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The fraction matters: size 24 gives 0.75, where integer division would give 0 and draw
    // nothing of use.
    double s = size / 32.0;
    p.setPen(QPen(QColor(40, 44, 52), 2.5 * s));
    p.setBrush(QColor(94, 156, 236));
    p.drawRoundedRect(QRectF(3 * s, 5 * s, 26 * s, 17 * s), 2.5 * s, 2.5 * s);
    p.setBrush(QColor(40, 44, 52));
    p.drawRect(QRectF(14 * s, 22 * s, 4 * s, 4 * s));
    p.drawRoundedRect(QRectF(9 * s, 26 * s, 14 * s, 2.5 * s), 1 * s, 1 * s);
    return pixmap;
}

}  // namespace

QIcon trayIcon() {
    QIcon icon;
    // Painted at each size instead of scaled from one, which keeps the outline clear at 16 pixels.
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(display(size));
    return icon;
}

QPixmap granted(int size) {
    auto pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    double s = size / 20.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 160, 67));
    p.drawEllipse(QRectF(1 * s, 1 * s, 18 * s, 18 * s));
    QPainterPath check;
    check.moveTo(5.5 * s, 10.5 * s);
    check.lineTo(8.5 * s, 13.5 * s);
    check.lineTo(14.5 * s, 6.5 * s);
    p.setPen(QPen(Qt::white, 2.2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
    return pixmap;
}

QPixmap locked(int size) {
    auto pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    double s = size / 20.0;
    QColor grey(128, 128, 128);
    p.setPen(QPen(grey, 1.5 * s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1 * s, 1 * s, 18 * s, 18 * s));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so 0
    // to 180 * 16 = 2880 is the upper half: the shackle.
    p.drawArc(QRectF(7 * s, 4.5 * s, 6 * s, 7 * s), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(grey);
    p.drawRoundedRect(QRectF(5.5 * s, 8.5 * s, 9 * s, 7 * s), 1.2 * s, 1.2 * s);
    return pixmap;
}

QPixmap warning(int size) {
    auto pixmap = canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    double s = size / 20.0;
    QPainterPath triangle;
    triangle.moveTo(10 * s, 1.5 * s);
    triangle.lineTo(19 * s, 18 * s);
    triangle.lineTo(1 * s, 18 * s);
    triangle.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(errorColor());
    p.drawPath(triangle);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(9 * s, 6.5 * s, 2 * s, 6.5 * s), 1 * s, 1 * s);
    p.drawEllipse(QRectF(9 * s, 14 * s, 2 * s, 2 * s));
    return pixmap;
}

QIcon document() {
    QIcon icon;
    for (int size : {16, 24, 32}) {
        auto pixmap = canvas(size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        double s = size / 16.0;
        p.setPen(QPen(QColor(110, 110, 110), 1 * s));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(3 * s, 1.5 * s, 10 * s, 13 * s));
        // Lines at 4.5, 7, 9.5 and 12 units, inside the sheet, which spans 1.5 to 14.5.
        for (int line = 0; line < 4; ++line)
            p.drawLine(QPointF(5 * s, (4.5 + 2.5 * line) * s), QPointF(11 * s, (4.5 + 2.5 * line) * s));
        icon.addPixmap(pixmap);
    }
    return icon;
}

QColor errorColor() {
    return QColor(200, 30, 30);
}

void showAsError(QWidget* widget) {
    // A changed copy of the palette keeps the widget's other colours. WindowText is set for all
    // colour groups, so disabled text turns red too.
    auto palette = widget->palette();
    palette.setColor(QPalette::WindowText, errorColor());
    widget->setPalette(palette);
}

}  // namespace velto::host::icons
