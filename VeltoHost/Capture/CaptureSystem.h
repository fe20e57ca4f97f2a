#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Capture/DisplayAudioStream.h"
#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"
#include "VeltoHost/Capture/ScreenCaptureBackend.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Readiness/SystemHostStateProbe.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"

namespace velto::host {

// What single-display capture runs on: the platform's pictures and sound, its display-change
// notification and the host state probe. One backend per desktop system (X11 and PulseAudio
// today) fills it once at start.
struct CaptureSystem {
    std::shared_ptr<ScreenCaptureBackend> screen;
    // None: no system sound is captured.
    std::shared_ptr<DisplayAudioBackend> audio;
    std::shared_ptr<DisplayReconfigurationRegistrar> registrar;
    SystemHostStateProbe probe;
    // Where captured sound goes; none: the process-wide source.
    transport::ScreenAudioSource* audioSource = nullptr;
    // The requery and stable-period sleeps; none: the system's continuous clock.
    TaskSleeper* sleeper = nullptr;
    // What the requery waits are measured against, in step with `sleeper`; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The host's capture factory: every call makes a new, unstarted `CaptureSupervisor` on its own
// strand of `executor`, listing displays through `system.screen`.
CaptureFactory makeCaptureFactory(boost::asio::any_io_executor executor, CaptureSystem system);

}  // namespace velto::host
