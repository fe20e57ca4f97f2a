#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Curtain/PrivacyCurtainBackend.h"

namespace velto::host {

// What every session builds its curtain from: the host user's setting, the backend, the
// permissions the curtain needs, its lease and clocks. The application makes one at start-up;
// each session holds a copy. The default one never allows a curtain.
struct PrivacyCurtainEnvironment {
    // Whether the host user allows curtains; any thread, read at every call.
    std::function<bool()> isEnabled = [] { return false; };
    // A new, empty backend for one controller; main thread.
    std::function<std::unique_ptr<PrivacyCurtainBackend>()> makeBackend;
    // Whether the host can still record the screen and control input; any thread.
    std::function<bool()> permissionsGranted = [] { return false; };
    double lease = 60;
    std::optional<double> hardLimit;
    // Seconds on the uptime clock; any thread.
    std::function<double()> now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    bool scheduleExpiry = true;
    std::chrono::nanoseconds livenessInterval = std::chrono::seconds(1);
    double clientSilenceLimit = 15;

    // The host user's switch in the settings.
    static constexpr const char* settingKey = "hostPrivacyCurtainEnabled";

    // The application's: the setting from the user's settings file, the X11 curtain, the X11
    // permissions; lease 60 s, no hard limit, liveness 1 s, client silence 15 s.
    static PrivacyCurtainEnvironment application(boost::asio::any_io_executor mainExecutor);
};

}  // namespace velto::host
