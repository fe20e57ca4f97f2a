#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Power/PowerAssertionBackend.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

class LoginSession;

// The system's display power assertions: a login manager "idle" inhibitor held as a
// descriptor, else a screen saver inhibition cookie on the session bus, together with a
// suspension of the X screen saver and DPMS on this thread's X connection (which the server
// lifts by itself should the process die). Declaring user activity resets the X screen saver
// and forces DPMS on; without an X display it goes to the session's screen saver
// (SimulateUserActivity), and where there is none it is skipped. Used from one thread at a time:
// the display sleep guard's worker.
class LogindPowerAssertionBackend final : public PowerAssertionBackend {
public:
    static constexpr std::string_view inhibitorWho = "Morrowglint";

    struct Buses {
        DBusBus system = DBusBus::system();
        DBusBus session = DBusBus::session();
    };

    LogindPowerAssertionBackend() : LogindPowerAssertionBackend(Buses{}) {}
    explicit LogindPowerAssertionBackend(Buses buses);
    ~LogindPowerAssertionBackend() override;

    std::optional<std::uint32_t> createAssertion(std::string_view reason) override;
    void releaseAssertion(std::uint32_t assertion) override;
    std::optional<std::uint32_t> declareUserActivity(std::string_view reason) override;
    void releaseUserActivity(std::uint32_t activity) override;

private:
    struct Held {
        int inhibitorFD = -1;
        std::optional<std::uint32_t> screenSaverCookie;
        std::optional<std::uint64_t> suspendedConnection;  // the X connection generation
    };

    std::shared_ptr<DBusConnection> sessionBus(std::string* error);
    void releaseHeld(Held& held);

    Buses buses_;
    std::unique_ptr<LoginSession> login_;
    std::shared_ptr<DBusConnection> sessionBus_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextID_ = 0;
    // The skipped declaration was logged once.
    bool userActivityUnavailableTold_ = false;
};

}  // namespace velto::host
