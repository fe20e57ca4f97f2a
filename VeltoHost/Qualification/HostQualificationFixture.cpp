/*
 * Draws a window whose black and white cells encode a number, and changes that number on timer
 * ticks and on accepted input. HostQualificationFixture tracks the window through a QPointer and
 * gives the view a callback for closing; the timer is a child of the window, so it is destroyed
 * with it. Input reaches FixtureView, which raises its count, asks for a repaint and then tells
 * its listener. show() replaces an earlier window, so callbacks set on the old view do not carry
 * over.
 */
#include "VeltoHost/Qualification/HostQualificationFixture.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "VeltoCore/Video/QualificationMarker.h"
#include "VeltoHost/Input/InputKeyTable.h"

namespace velto::host {

FixtureView::FixtureView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent covers the whole widget, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void FixtureView::advanceTick() {
    ++tick;
    update();
}

void FixtureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    constexpr auto side = int(QualificationMarker::gridSide);
    const double cellWidth = double(width()) / side;
    const double cellHeight = double(height()) / side;
    auto cells = QualificationMarker::cells(number());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // With a side of 12 in a 240 by 240 view, cell 14 falls in column 2, row 1 and is drawn
        // from (40, 20), 21 points wide and high.
        auto column = int(i % side), row = int(i / side);
        // One point larger than the cell, so no seam is left between neighbours.
        QRectF rect(column * cellWidth, row * cellHeight, cellWidth + 1, cellHeight + 1);
        painter.fillRect(rect, cells[i] ? Qt::white : Qt::black);
    }
}

void FixtureView::keyPressEvent(QKeyEvent* event) {
    auto keysym = event->nativeVirtualKey();
    // Qt reports 0 when an event carries no native key, so 0 is ruled out before the comparison
    // with the table's keysym.
    if (keysym != 0 && keysym == x11::keysymForVirtualKey(escapeKeyCode)) {
        if (onClose) onClose();
    } else if (keysym != 0 && keysym == x11::keysymForVirtualKey(f13KeyCode)) {
        if (!event->isAutoRepeat()) countControl();
    }
    event->accept();
}

void FixtureView::mousePressEvent(QMouseEvent* event) {
    countControl();
    event->accept();
}

void FixtureView::countControl() {
    ++controls;
    update();
    if (onControl) onControl();
}

FixtureWindow::FixtureWindow() : QWidget(nullptr, Qt::Window), view_(new FixtureView(this)) {
    setWindowTitle("Morrowglint Qualification");
    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFocusProxy(view_);
}

void FixtureWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    activateWindow();
    view_->setFocus(Qt::ActiveWindowFocusReason);
}

HostQualificationFixture::HostQualificationFixture() = default;

HostQualificationFixture::~HostQualificationFixture() { close(); }

void HostQualificationFixture::show(const QRect& geometry, std::chrono::milliseconds tickInterval) {
    close();
    window_ = new FixtureWindow();
    // If the window is closed from outside, Qt deletes it and both QPointers become null, which
    // leaves close() with nothing to do.
    window_->setAttribute(Qt::WA_DeleteOnClose);
    window_->view()->onClose = [this] { close(); };
    window_->setGeometry(geometry);
    window_->show();
    if (tickInterval.count() > 0) {
        timer_ = new QTimer(window_);
        QObject::connect(timer_, &QTimer::timeout, window_->view(), [view = window_->view()] { view->advanceTick(); });
        timer_->start(tickInterval);
    }
}

void HostQualificationFixture::close() {
    if (timer_) timer_->stop();
    timer_ = nullptr;
    // Escape arrives inside the view's own key handler: the window goes once that has returned.
    if (auto window = window_.data()) {
        window_ = nullptr;
        window->hide();
        window->deleteLater();
    }
}

}  // namespace velto::host
