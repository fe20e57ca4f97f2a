#pragma once
// A passive key grab does not fire while another client holds the whole keyboard, and an open
// menu of the host's own is such a client: its Qt connection then gets the press instead. This
// watches the key on that connection, so the key works with the host's menu open as well, and
// then closes that menu, as a menu item's own key would: no menu of the host's is left holding
// the keyboard.

#include <functional>

#include <QAbstractNativeEventFilter>

#include "VeltoHost/Platform/X11/X11KeyGrab.h"

namespace velto::host {

class X11KeyPressWatch final : public QAbstractNativeEventFilter {
public:
    // Made and dropped on the Qt application's thread; does nothing without a Qt application on
    // its xcb platform. `pressed` runs on that thread, and the press goes nowhere else; the host's
    // open popups close after it.
    X11KeyPressWatch(X11KeyGrab key, std::function<void()> pressed);
    ~X11KeyPressWatch() override;
    X11KeyPressWatch(const X11KeyPressWatch&) = delete;
    X11KeyPressWatch& operator=(const X11KeyPressWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    static void closePopups();

    X11KeyGrab key_;
    std::function<void()> pressed_;
    bool installed_ = false;
};

}  // namespace velto::host
