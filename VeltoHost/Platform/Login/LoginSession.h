#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Readiness/SystemHostStateProbe.h"

namespace velto::host {

enum class LoginLockState { unlocked, locked, unknown };

// This process's login session and the login manager, over the system bus. Every call is a
// synchronous bus call with a short time-out, callable from any thread; no lock is held while
// it runs.
class LoginSession {
public:
    static constexpr std::string_view service = "org.freedesktop.login1";
    static constexpr std::string_view managerPath = "/org/freedesktop/login1";
    static constexpr std::string_view managerInterface = "org.freedesktop.login1.Manager";
    static constexpr std::string_view sessionInterface = "org.freedesktop.login1.Session";
    static constexpr auto callTimeout = std::chrono::milliseconds(500);

    explicit LoginSession(DBusBus systemBus = DBusBus::system());

    // The session object of this process (GetSessionByPID), else of XDG_SESSION_ID, else the
    // manager's "auto" session; remembered once found.
    std::optional<std::string> sessionPath();
    // The session's LockedHint; unknown when it cannot be read.
    LoginLockState lockState();
    // Takes an inhibitor; its descriptor (closing it releases the inhibitor), or -1 with the
    // reason in `error`.
    int inhibit(std::string_view what, std::string_view who, std::string_view why, std::string_view mode,
                std::string* error = nullptr);

    // The bus connection, reopened when it was closed; none when the bus is unreachable.
    std::shared_ptr<DBusConnection> connection(std::string* error = nullptr);
    const DBusBus& bus() const { return bus_; }

    // The process-wide instance on the environment's system bus.
    static LoginSession& system();
    // That instance's session lock; a lock state that cannot be read is unknown, which counts
    // as locked, so that input fails closed.
    static SessionLock systemLocked();

private:
    DBusBus bus_;
    std::mutex mutex_;  // guards the two caches only
    std::shared_ptr<DBusConnection> connection_;
    std::optional<std::string> sessionPath_;
};

}  // namespace velto::host
