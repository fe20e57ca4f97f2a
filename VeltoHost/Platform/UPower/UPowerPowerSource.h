#pragma once

#include <functional>
#include <memory>

#include "VeltoHost/App/ReachabilityPowerBackend.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

// The power source as UPower reports it on the system bus ("OnBattery"). Without UPower the
// computer counts as not on mains power and changes cannot be observed.
class UPowerPowerSource {
public:
    static constexpr const char* service = "org.freedesktop.UPower";
    static constexpr const char* path = "/org/freedesktop/UPower";
    static constexpr const char* interface = "org.freedesktop.UPower";
    static constexpr auto callTimeout = std::chrono::milliseconds(500);

    explicit UPowerPowerSource(DBusBus systemBus = DBusBus::system()) : bus_(std::move(systemBus)) {}

    // Main thread; one kept connection.
    bool isOnAC();
    // Reports every change of UPower's properties to `changed`, on a thread of its own; none
    // when UPower does not answer.
    std::unique_ptr<PowerSourceNotification> observe(std::function<void()> changed);

private:
    DBusBus bus_;
    std::shared_ptr<DBusConnection> connection_;
};

}  // namespace velto::host
