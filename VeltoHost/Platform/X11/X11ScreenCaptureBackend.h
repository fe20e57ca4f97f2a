#pragma once

#include <memory>
#include <string>

#include "VeltoHost/Capture/ScreenCaptureBackend.h"

namespace velto::host {

// Screen capture on an X server: the RandR monitor directory for the display list, and per
// display a stream that grabs through XShm, when XDamage reports a change inside the monitor's
// area (at most at the configured frame rate), the rows that changed, converts the changed
// blocks into its kept I420 picture, composites the XFixes cursor, and hands out a copy of the
// configured size. Each stream has its own thread and connection.
class X11ScreenCaptureBackend final : public ScreenCaptureBackend {
public:
    // An empty name means $DISPLAY.
    explicit X11ScreenCaptureBackend(std::string displayName = {}) : displayName_(std::move(displayName)) {}

    std::optional<std::vector<CaptureDisplay>> shareableDisplays() override;
    std::unique_ptr<ScreenStream> makeStream(const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
                                             ScreenStream::SampleHandler onSample,
                                             ScreenStream::StopHandler onStop) override;
    // Display and callback times are milliseconds of the monotonic clock (the X server's time).
    std::pair<std::uint32_t, std::uint32_t> timebase() const override { return {1'000'000, 1}; }

    const std::string& displayName() const { return displayName_; }

private:
    std::string displayName_;
};

}  // namespace velto::host
