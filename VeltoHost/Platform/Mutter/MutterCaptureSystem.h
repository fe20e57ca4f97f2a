#pragma once

#include "VeltoHost/Capture/CaptureSystem.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

// Capture of a GNOME Wayland desktop through mutter on `bus`: its monitors and screen casts, its
// monitor-change signal, the default PulseAudio (or PipeWire-Pulse) sink's monitor for the sound,
// and a probe that asks mutter and logind, never X11 (XWayland knows neither the screens nor
// their power state). Hand it to `makeCaptureFactory`.
CaptureSystem mutterCaptureSystem(const DBusBus& bus = DBusBus::session());

}  // namespace velto::host
