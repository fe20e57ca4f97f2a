#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "VeltoTransport/Video/FrameObserver.h"
#include "VeltoTransport/Video/VideoRenderer.h"

namespace velto::transport {

// Stands between a track and the view: lets the observer look at each frame before and after
// the view takes it, and times the hand-over, at most once a second (the first frame always).
class RendererSubmissionProxy final : public VideoRenderer {
public:
    // Nanoseconds of uptime.
    using Clock = std::function<std::uint64_t()>;
    // One hand-over time in milliseconds.
    using Report = std::function<void(double milliseconds)>;

    static constexpr std::uint64_t samplingIntervalNs = 1'000'000'000;
    static constexpr double maximumReportedMilliseconds = 600'000;

    RendererSubmissionProxy(std::shared_ptr<VideoRenderer> target, std::shared_ptr<FrameObserver> beforeSubmit,
                            Clock clock, Report report);

    // Passed to the target unchanged.
    void setSize(double width, double height) override;
    void renderFrame(const DecodedFrame* frame) override;

    const std::shared_ptr<FrameObserver>& observer() const { return beforeSubmit_; }

private:
    std::shared_ptr<VideoRenderer> target_;
    std::shared_ptr<FrameObserver> beforeSubmit_;
    Clock clock_;
    Report report_;
    std::mutex lock_;
    std::optional<std::uint64_t> lastSample_;
};

// The system's uptime in nanoseconds (CLOCK_MONOTONIC).
std::uint64_t uptimeNanoseconds();

}  // namespace velto::transport
