#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoHost/App/ReachabilityPowerBackend.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

// Keeps the desktop from suspending the computer by itself while the user is idle, without
// refusing a suspend the user asks for. Each assertion takes what is there of:
// - the session manager's "suspend" inhibition (org.gnome.SessionManager, flag 4), which GNOME's
//   power daemon honours by not running its idle-suspend timer; else the freedesktop power
//   management inhibition (org.freedesktop.PowerManagement.Inhibit), which KDE's and Xfce's
//   power managers honour the same way;
// - the login manager's "idle" block inhibitor, which its own IdleAction honours.
// None of these blocks an explicit suspend of the user's own session. Main thread.
class IdleSuspendInhibitor final : public ReachabilityPowerBackend {
public:
    static constexpr std::string_view who = "Morrowglint";
    static constexpr std::string_view why = "Stay reachable while plugged in";
    static constexpr std::uint32_t sessionManagerSuspendFlag = 4;

    struct Buses {
        DBusBus system = DBusBus::system();
        DBusBus session = DBusBus::session();
    };

    IdleSuspendInhibitor() : IdleSuspendInhibitor(Buses{}) {}
    explicit IdleSuspendInhibitor(Buses buses);
    ~IdleSuspendInhibitor() override;

    std::optional<std::uint32_t> createAssertion() override;
    bool releaseAssertion(std::uint32_t id) override;

private:
    struct Held {
        int loginFD = -1;
        std::optional<std::uint32_t> sessionManagerCookie;
        std::optional<std::uint32_t> powerManagementCookie;
    };

    std::shared_ptr<DBusConnection> sessionBus();
    std::shared_ptr<DBusConnection> systemBus();
    bool release(Held& held);

    Buses buses_;
    std::shared_ptr<DBusConnection> session_;
    std::shared_ptr<DBusConnection> system_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextID_ = 0;
};

}  // namespace velto::host
