/*
 * Passes news of each frame to whichever handlers are set at that moment. A frame goes through
 * observeBeforeSubmit, which reports sizes, and then observeAfterSubmit, which reports the
 * rendering and gathers evidence. Handlers are copied out under their lock and called after it is
 * released, so a handler may replace itself, and one just replaced may still finish a call.
 */
#include "VeltoTransport/Video/FrameObserver.h"

namespace velto::transport {

void FrameObserver::setFrameHandler(FrameHandler handler) { frameHandler_.set(std::move(handler)); }
void FrameObserver::setDecodedFrameHandler(DecodedFrameHandler handler) { decodedFrameHandler_.set(std::move(handler)); }
void FrameObserver::setSizeHandler(SizeHandler handler) { sizeHandler_.set(std::move(handler)); }
void FrameObserver::setEvidenceHandler(std::optional<EvidenceObservation> observation) {
    evidenceHandler_.set(std::move(observation));
}

void FrameObserver::renderFrame(const DecodedFrame* frame) {
    observeBeforeSubmit(frame);
    observeAfterSubmit(frame);
}

void FrameObserver::observeBeforeSubmit(const DecodedFrame* frame) {
    if (!frame) return;
    // A quarter turn swaps the sides: a 1280 x 720 buffer at 90 degrees is displayed, and
    // reported, as 720 x 1280.
    const bool sideways = frame->rotationDegrees() == 90 || frame->rotationDegrees() == 270;
    const auto width = sideways ? frame->height() : frame->width();
    const auto height = sideways ? frame->width() : frame->height();
    const Size displayed{static_cast<double>(width), static_cast<double>(height)};
    bool changed = false;
    {
        // Comparing and storing under one lock makes each change count once. The value starts
        // empty, so the first frame counts as a change.
        std::lock_guard guard(lastSize_.lock);
        changed = lastSize_.value != displayed;
        lastSize_.value = displayed;
    }
    // An empty size is remembered but not reported, so the next real size counts as a change
    // again.
    if (changed && width > 0 && height > 0) {
        if (auto handler = sizeHandler_.get()) handler(displayed.width, displayed.height);
    }
    if (auto handler = decodedFrameHandler_.get()) handler(width, height);
}

void FrameObserver::observeAfterSubmit(const DecodedFrame* frame) {
    if (!frame) return;
    if (auto handler = frameHandler_.get()) handler();
    auto observation = evidenceHandler_.get();
    // Leaving here before the counter is touched means that frames seen while no evidence is
    // wanted use no number.
    if (!observation) return;
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(evidenceSequence_.lock);
        sequence = ++evidenceSequence_.value;  // wraps; a frame without evidence uses its number too
    }
    auto evidence = DecodedFrameEvidence::makeEvidence(frame->view(), observation->sessionID, sequence);
    if (evidence && observation->handler) observation->handler(*evidence);
}

}  // namespace velto::transport
