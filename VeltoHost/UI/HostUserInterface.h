#pragma once
// Everything the host user sees, over one model: the tray icon with its menu, the setup window
// and the about window. Made once on the main thread after the model, kept until the event
// loop has ended.

#include "VeltoHost/UI/HostNoticesWindowController.h"
#include "VeltoHost/UI/HostTrayIcon.h"
#include "VeltoHost/UI/SetupWindowController.h"

namespace velto::host {

class HostUserInterface {
  public:
    explicit HostUserInterface(HostUIModel& model) : model_(model), tray_(model, setupWindow_) {}

    // Shows the tray icon; where the desktop has no tray, the setup window instead.
    void start() { tray_.start(); }

    void showSetupWindow() { setupWindow_.show(model_); }
    void showNoticesWindow() { noticesWindow_.show(); }

    SetupWindowController& setupWindow() { return setupWindow_; }
    HostNoticesWindowController& noticesWindow() { return noticesWindow_; }
    HostTrayIcon& tray() { return tray_; }

  private:
    HostUIModel& model_;
    SetupWindowController setupWindow_;
    HostNoticesWindowController noticesWindow_;
    HostTrayIcon tray_;
};

}  // namespace velto::host
