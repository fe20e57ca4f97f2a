#pragma once

#include <functional>
#include <memory>

#include "VeltoHost/App/PermissionsProbe.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Platform/Mutter/MutterPermissionRounds.h"

namespace velto::host::mutter {

// On GNOME Wayland: recording is possible while mutter's screen-cast service answers, control
// while its remote-desktop service does. Never asks X: on Wayland, Xwayland sees only the
// windows of X11 programs. Reads never wait: they give mutter's last answers and send the next
// round of questions when none is out; the answers come on a thread of the probe's own over one
// kept bus connection, opened again only after it was lost. A mutter that is on the bus but
// does not answer (busy at login, stopped) is not a refusal: the probe says it waits for it, and
// logs when that starts and how long it took.
class MutterPermissionsProbe final : public PermissionsProbe {
public:
    // How long one question may stay unanswered before it is asked again.
    static constexpr auto callTimeout = std::chrono::seconds(20);
    static constexpr const char* notAnsweringText =
        "Waiting for the desktop, which is not answering yet: nearby connections start once it does.";

    explicit MutterPermissionsProbe(DBusBus bus = DBusBus::session());
    ~MutterPermissionsProbe() override;
    MutterPermissionsProbe(const MutterPermissionsProbe&) = delete;
    MutterPermissionsProbe& operator=(const MutterPermissionsProbe&) = delete;

    bool screenRecording() override;
    bool accessibility() override;
    std::optional<std::string> pendingReason() const override;
    bool settled() const override;
    void setChangeHandler(std::function<void()> handler) override;

private:
    struct State;
    // Notices a silence and sends a round when none is out.
    void poll();

    std::shared_ptr<State> state_;
};

}  // namespace velto::host::mutter
