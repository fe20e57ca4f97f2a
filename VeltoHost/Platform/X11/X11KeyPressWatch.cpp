#include "VeltoHost/Platform/X11/X11KeyPressWatch.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <xcb/xcb.h>

namespace velto::host {

X11KeyPressWatch::X11KeyPressWatch(X11KeyGrab key, std::function<void()> pressed)
    : key_(std::move(key)), pressed_(std::move(pressed)) {
    auto* application = QCoreApplication::instance();
    if (!application || key_.keycode == 0 || application->thread() != QThread::currentThread()) return;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    application->installNativeEventFilter(this);
    installed_ = true;
}

X11KeyPressWatch::~X11KeyPressWatch() {
    if (auto* application = QCoreApplication::instance(); installed_ && application) {
        application->removeNativeEventFilter(this);
    }
}

bool X11KeyPressWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    // The modifiers held, without the pointer buttons: compared exactly, as the grab is.
    const unsigned modifiers = press->state & 0xff;
    if (press->detail != key_.keycode ||
        std::find(key_.modifierSets.begin(), key_.modifierSets.end(), modifiers) == key_.modifierSets.end()) {
        return false;
    }
    auto pressed = pressed_;  // the callback may drop this watch
    if (pressed) pressed();
    closePopups();
    return true;
}

void X11KeyPressWatch::closePopups() {
    // Once the current event is done: closing a popup gives its grab back, which is no work for
    // the middle of Qt's event dispatch.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            QPointer<QWidget> previous;
            while (auto* popup = QApplication::activePopupWidget()) {
                if (popup == previous) break;  // it refused to close
                previous = popup;
                popup->close();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace velto::host
