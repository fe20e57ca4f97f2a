#pragma once

#include <memory>

#include "VeltoHost/App/PermissionsProbe.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// On GNOME Wayland: recording is possible while mutter's screen-cast service answers, control
// while its remote-desktop service does. Never asks X: on Wayland, Xwayland sees only the
// windows of X11 programs. One kept bus connection, opened again only after it was lost.
// A mutter that is on the bus but does not answer in time (busy at login) is not a refusal:
// the probe says it waits for it, and logs when that starts and how long it took.
class MutterPermissionsProbe final : public PermissionsProbe {
public:
    static constexpr auto callTimeout = std::chrono::milliseconds(250);
    static constexpr const char* notAnsweringText =
        "Waiting for the desktop, which is not answering yet: nearby connections start once it does.";

    explicit MutterPermissionsProbe(DBusBus bus = DBusBus::session()) : bus_(std::move(bus)) {}

    bool screenRecording() override;
    bool accessibility() override;
    std::optional<std::string> pendingReason() const override;

private:
    bool answers(const char* service, const char* path, const char* interface);
    void noteSilence(const char* service, bool silent);

    DBusBus bus_;
    std::shared_ptr<DBusConnection> connection_;
    // Since when mutter has not answered; none while it answers.
    std::optional<std::chrono::steady_clock::time_point> silentSince_;
};

}  // namespace velto::host::mutter
