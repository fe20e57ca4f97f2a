/*
 * Relays sizes and frames to a target renderer, with an observer called around the hand-over. Some
 * frames take a timed path, where two clock readings enclose only the target's call and the
 * difference goes to the report callback. The lock covers just the choice of path, so target,
 * observer and callback run outside it.
 */
#include "VeltoTransport/Video/RendererSubmissionProxy.h"

#include <chrono>
#include <cmath>

namespace velto::transport {

std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

RendererSubmissionProxy::RendererSubmissionProxy(std::shared_ptr<VideoRenderer> target,
                                                 std::shared_ptr<FrameObserver> beforeSubmit, Clock clock, Report report)
    : target_(std::move(target)),
      beforeSubmit_(std::move(beforeSubmit)),
      clock_(std::move(clock)),
      report_(std::move(report)) {}

void RendererSubmissionProxy::setSize(double width, double height) {
    if (target_) target_->setSize(width, height);
}

void RendererSubmissionProxy::renderFrame(const DecodedFrame* frame) {
    if (beforeSubmit_) beforeSubmit_->observeBeforeSubmit(frame);
    // A null frame gets no after-submit call and leaves the sampling time untouched.
    if (!frame) {
        if (target_) target_->renderFrame(nullptr);
        return;
    }
    const auto now = clock_();
    bool timed = false;
    {
        std::lock_guard guard(lock_);
        // Checking the order first keeps the unsigned subtraction from wrapping into a huge
        // interval. After a sample at 5.0 s, 5.9 s is skipped and 6.0 s is timed.
        if (!lastSample_ || (now >= *lastSample_ && now - *lastSample_ >= samplingIntervalNs)) {
            lastSample_ = now;
            timed = true;
        }
    }
    if (!timed) {
        if (target_) target_->renderFrame(frame);
        if (beforeSubmit_) beforeSubmit_->observeAfterSubmit(frame);
        return;
    }
    // Read afresh so that waiting for the lock is not counted.
    const auto before = clock_();
    if (target_) target_->renderFrame(frame);
    const auto after = clock_();
    if (beforeSubmit_) beforeSubmit_->observeAfterSubmit(frame);
    if (after >= before && report_) {
        // 2,500,000 ns becomes 2.5 ms.
        const double milliseconds = static_cast<double>(after - before) / 1'000'000.0;
        if (std::isfinite(milliseconds) && milliseconds <= maximumReportedMilliseconds) report_(milliseconds);
    }
}

}  // namespace velto::transport
