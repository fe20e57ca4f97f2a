#pragma once
// The host's face on the desktop: a tray icon whose menu is `HostMenu`, drawn again from the
// model each time it opens and whenever the model changes while it is open. Where the desktop
// shows no tray, the setup window stands in: it opens at start, carries the same menu and Quit,
// and is minimised rather than hidden when closed. Main thread.

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "VeltoHost/UI/HostMenu.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace velto::host {

class SetupWindowController;

class HostTrayIcon : public QObject {
  public:
    HostTrayIcon(HostUIModel& model, SetupWindowController& setupWindow);
    ~HostTrayIcon() override;

    // Shows the icon, or the setup window where there is no tray.
    void start();
    bool trayAvailable() const;
    QMenu* menu() const { return menu_.get(); }
    // The widest text line, in pixels: a longer one is drawn as several lines, which keeps the
    // menu within 1024 pixels with its columns and margins.
    static constexpr qreal maxLineWidth = 560;
    QSystemTrayIcon* icon() const { return icon_.get(); }

  private:
    void rebuild();
    // Updates titles, enabled and checked states of the items on screen; false when the items
    // changed shape and the menu must be built anew.
    bool updateInPlace(const std::vector<HostMenuItem>& items);
    void fill(QMenu* menu, const std::vector<HostMenuItem>& items);
    void choose(const std::string& id);

    HostUIModel& model_;
    SetupWindowController& setupWindow_;
    HostMenu hostMenu_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::vector<HostMenuItem> shown_;
    int observer_ = -1;
};

}  // namespace velto::host
