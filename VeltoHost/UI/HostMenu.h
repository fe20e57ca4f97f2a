#pragma once
// The tray menu as plain items derived from the model: what each item says, whether it is
// shown, enabled and checked, and what choosing it does. The tray draws these items; nothing
// here touches Qt widgets, so tests read and choose items directly.

#include <functional>
#include <string>
#include <vector>

#include "VeltoHost/UI/HostUIModel.h"

namespace velto::host {

struct HostMenuItem {
    enum class Kind {
        line,         // disabled text
        captionLine,  // disabled text in the small caption font
        separator,
        checkable,  // shows a check mark; choosing writes the opposite value
        submenu,    // holds `children`; a choice submenu holds checkable entries
        command,
    };
    Kind kind = Kind::line;
    // Stable name of the item (the Qt object name), e.g. "stop-remote-session".
    std::string id;
    std::string title;
    bool enabled = true;
    bool checked = false;
    bool destructive = false;
    // Caption in the secondary (dimmed) colour.
    bool secondary = false;
    // A submenu whose checkable entries are one choice: exactly one of them is checked.
    bool exclusive = false;
    // Qt key sequence text, e.g. "Ctrl+Alt+.".
    std::string shortcut;
    // How the menu names the shortcut; Qt's own name ends a key like "." in a lone dot that
    // reads as if the text were cut off.
    std::string shortcutText;
    std::vector<HostMenuItem> children;
    std::function<void()> choose;
};

// The two software-update items, shown while the updater is available.
class HostUpdateMenu {
  public:
    explicit HostUpdateMenu(HostUIModel& updater) : updater(updater) {}
    std::vector<HostMenuItem> items() const;

    HostUIModel& updater;
};

class HostMenu {
  public:
    explicit HostMenu(HostUIModel& model) : model(model) {}

    // The items top to bottom; hidden items are left out.
    std::vector<HostMenuItem> items() const;
    // Runs each time the menu opens: the login item's status, the paired devices and whether
    // another program holds the curtain's key are read again.
    void willOpen();
    // Re-reads the pair store (the "Paired Devices" submenu and its refresh command).
    void refreshPairedDevices();
    // Emergency-stops every session of this moment, once each, in list order.
    void stopRemoteSessions();

    HostUIModel& model;
};

// Where a device connects by address, one line per local address ("Connect to 192.168.1.20
// port 42661", an IPv6 address in brackets); none while no port is known.
std::vector<std::string> connectLines(const HostUIModel& model);

// The item with this id, searched depth first; null when absent.
const HostMenuItem* findMenuItem(const std::vector<HostMenuItem>& items, const std::string& id);

}  // namespace velto::host
