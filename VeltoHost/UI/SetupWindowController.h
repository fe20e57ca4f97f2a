#pragma once
// The setup window: permissions, how this computer is found, the privacy curtain, the cloud
// account and launch at login. Created on its first show and kept for the life of the process;
// closing it only hides it. It keeps no state: every change of the model redraws it from
// `SetupView`. Main thread.

#include <QPointer>

#include "VeltoHost/UI/HostUIModel.h"

class QMenu;
class QWidget;

namespace velto::host {

class SetupWindow;

class SetupWindowController {
  public:
    SetupWindowController();
    ~SetupWindowController();
    SetupWindowController(const SetupWindowController&) = delete;
    SetupWindowController& operator=(const SetupWindowController&) = delete;

    // Makes the window on first use, reads the login item's status again and brings the window
    // to the front.
    void show(HostUIModel& model);
    QWidget* window() const;

    // Where the desktop shows no tray: the window then carries the host's menu and Quit, and
    // closing it minimises it instead, so that the host can always be reached and quit.
    void setTrayless(QMenu* hostMenu);

  private:
    QPointer<SetupWindow> window_;
    QPointer<QMenu> hostMenu_;
};

}  // namespace velto::host
