#pragma once

#include <memory>

#include "VeltoHost/App/PermissionsProbe.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// On GNOME Wayland: recording is possible while mutter's screen-cast service answers, control
// while its remote-desktop service does. Never asks X: on Wayland, Xwayland sees only the
// windows of X11 programs. One kept bus connection, opened again only after it was lost.
class MutterPermissionsProbe final : public PermissionsProbe {
public:
    static constexpr auto callTimeout = std::chrono::milliseconds(250);

    explicit MutterPermissionsProbe(DBusBus bus = DBusBus::session()) : bus_(std::move(bus)) {}

    bool screenRecording() override;
    bool accessibility() override;

private:
    bool answers(const char* service, const char* path, const char* interface);

    DBusBus bus_;
    std::shared_ptr<DBusConnection> connection_;
};

}  // namespace velto::host::mutter
