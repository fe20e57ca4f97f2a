#pragma once

#include "VeltoHost/Capture/CaptureSystem.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"

namespace velto::host {

// Capture of a GNOME Wayland desktop through mutter on `bus`: its monitors and screen casts, its
// monitor-change signal, the default PulseAudio (or PipeWire-Pulse) sink's monitor for the sound,
// and a probe that asks mutter and logind, never X11 (XWayland knows neither the screens nor
// their power state). Hand it to `makeCaptureFactory`.
// Each question to mutter waits up to `answerWait`.
CaptureSystem mutterCaptureSystem(const DBusBus& bus = DBusBus::session(),
                                  std::chrono::milliseconds answerWait = mutter::MutterScreenCaptureBackend::defaultAnswerWait);

}  // namespace velto::host
