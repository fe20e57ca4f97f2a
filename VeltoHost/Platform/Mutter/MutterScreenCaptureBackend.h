#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "VeltoHost/Capture/ScreenCaptureBackend.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// Screen capture on a GNOME Wayland desktop: mutter's DisplayConfig state for the display list,
// and per display a remote-desktop session of its own with a linked screen cast of that monitor
// (pointer embedded in the picture), whose PipeWire node a PipeWireScreenStream consumes.
// Mutter busy rendering (at login, under load) answers seconds late: each question of the display
// list and of the stream's set-up waits up to `answerWait` for it. Longer silence fails that
// step, and capture's restart policy asks again on its own schedule, which bounds the whole wait.
class MutterScreenCaptureBackend final : public ScreenCaptureBackend {
public:
    static constexpr std::chrono::milliseconds defaultAnswerWait{5000};

    explicit MutterScreenCaptureBackend(DBusBus bus = DBusBus::session(),
                                        std::chrono::milliseconds answerWait = defaultAnswerWait)
        : bus_(std::move(bus)), answerWait_(answerWait) {}

    std::optional<std::vector<CaptureDisplay>> shareableDisplays() override;
    std::unique_ptr<ScreenStream> makeStream(const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
                                             ScreenStream::SampleHandler onSample,
                                             ScreenStream::StopHandler onStop) override;
    // Callback times are milliseconds of the monotonic clock.
    std::pair<std::uint32_t, std::uint32_t> timebase() const override { return {1'000'000, 1}; }

private:
    std::shared_ptr<DBusConnection> connection();

    DBusBus bus_;
    std::chrono::milliseconds answerWait_;
    std::mutex mutex_;
    std::shared_ptr<DBusConnection> connection_;
};

}  // namespace velto::host::mutter
