#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "VeltoCore/Video/ScreenBitrateCaps.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"

namespace velto::host {

// The user's picture quality for new connections, stored by name in the setting
// "hostQualityMode" and copied into each session when it is made.
enum class HostQualityMode { automatic, sharper, smoother, dataSaver };

// In the order the menu lists them.
inline constexpr std::array<HostQualityMode, 4> allHostQualityModes = {
    HostQualityMode::automatic, HostQualityMode::sharper, HostQualityMode::smoother, HostQualityMode::dataSaver};

// The stored name: "Auto", "Sharper", "Smoother", "Data Saver".
std::string_view toString(HostQualityMode mode);
// Exact match of a stored name; callers reading the setting treat none as automatic.
std::optional<HostQualityMode> hostQualityModeFromString(std::string_view rawValue);

// The video quality policy of a session that starts streaming. Pure; never fails. Only
// automatic depends on the route; the high-resolution canvas only matters for sharper on a
// canvas.
ScreenVideoQualityPolicy videoQualityPolicy(HostQualityMode mode, bool cloudRoute, bool desktopCanvas,
                                            bool highResolutionCanvas);

// The video bitrate caps of a session made now: automatic takes the preset of the route, the
// other modes the same caps on either route.
ScreenBitrateCaps screenBitrateCaps(HostQualityMode mode, bool cloudRoute);

}  // namespace velto::host
