// The application's curtain environment on X11.
#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Platform/X11/PrivacyCurtainPanels.h"
#include "VeltoHost/Platform/X11/X11PermissionsProbe.h"

namespace velto::host {

namespace {

// Asked from any thread: each thread reads through its own X connection.
bool x11PermissionsGranted() {
    X11PermissionsProbe probe;
    return probe.screenRecording() && probe.accessibility();
}

}  // namespace

PrivacyCurtainEnvironment PrivacyCurtainEnvironment::application(boost::asio::any_io_executor mainExecutor,
                                                                 std::function<bool()> isEnabled) {
    PrivacyCurtainEnvironment environment;
    environment.isEnabled = std::move(isEnabled);
    environment.makeBackend = [mainExecutor]() -> std::unique_ptr<PrivacyCurtainBackend> {
        return std::make_unique<PrivacyCurtainPanels>(mainExecutor);
    };
    environment.permissionsGranted = x11PermissionsGranted;
    return environment;
}

}  // namespace velto::host
