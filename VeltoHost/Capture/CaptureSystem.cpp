/*
 * Turns the platform's parts into a factory whose calls each build a new supervisor with its own
 * set of dependencies.
 */
#include "VeltoHost/Capture/CaptureSystem.h"

#include "VeltoHost/Capture/CaptureSupervisor.h"

namespace velto::host {

CaptureFactory makeCaptureFactory(boost::asio::any_io_executor executor, CaptureSystem system) {
    // Executor and system are captured by value, so the factory can outlive the caller's copies;
    // shared backends are common to its sessions.
    return [executor, system]() -> std::shared_ptr<ScreenCaptureSession> {
        CaptureSupervisor::Dependencies d;
        d.registrar = system.registrar;
        d.displayProvider = CaptureSupervisor::shareableDisplays(system.screen);
        d.probe = system.probe;
        d.platform.screen = system.screen;
        d.platform.audio = system.audio;
        d.sleeper = system.sleeper;
        d.clock = system.clock;
        d.audioSource = system.audioSource ? system.audioSource : &transport::ScreenAudioSource::shared();
        return CaptureSupervisor::make(executor, std::move(d));
    };
}

}  // namespace velto::host
