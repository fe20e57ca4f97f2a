// The remote video view's frame observer and submission proxy, fed engine frames directly.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"

#include "VeltoTransport/Video/DecodedFrameEngine.h"
#include "VeltoTransport/Video/FrameObserver.h"
#include "VeltoTransport/Video/RendererSubmissionProxy.h"

namespace velto::transport {
namespace {

// Builds a flat grey frame. Its timestamp of 7,000 microseconds becomes 7,000,000 nanoseconds in
// the evidence.
DecodedFrame frameOf(int width, int height, webrtc::VideoRotation rotation = webrtc::kVideoRotation_0,
                     std::uint8_t luma = 128) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    // Stride times height fills the padding of each row as well, so no byte of the plane is left
    // unset.
    std::memset(buffer->MutableDataY(), luma, std::size_t(buffer->StrideY()) * height);
    // Chroma planes have half the rows, rounded up so that an odd last luma row is covered: 45
    // rows need 23. The value 128 means no colour.
    std::memset(buffer->MutableDataU(), 128, std::size_t(buffer->StrideU()) * ((height + 1) / 2));
    std::memset(buffer->MutableDataV(), 128, std::size_t(buffer->StrideV()) * ((height + 1) / 2));
    return decodedFrame(webrtc::VideoFrame::Builder()
                            .set_video_frame_buffer(buffer)
                            .set_rotation(rotation)
                            .set_timestamp_us(7'000)
                            .build());
}

struct Seen {
    std::vector<std::pair<double, double>> sizes;
    std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
    int rendered = 0;
    std::vector<DecodedFrameEvidence> evidence;
};

// The handlers keep a reference to seen, so it has to outlive the observer. The evidence handler
// is left unset, and a test that wants evidence installs it itself.
std::shared_ptr<FrameObserver> observing(Seen& seen) {
    auto observer = std::make_shared<FrameObserver>();
    observer->setSizeHandler([&seen](double w, double h) { seen.sizes.emplace_back(w, h); });
    observer->setDecodedFrameHandler([&seen](std::int64_t w, std::int64_t h) { seen.decoded.emplace_back(w, h); });
    observer->setFrameHandler([&seen] { ++seen.rendered; });
    return observer;
}

TEST(FrameObserverTest, ReportsTheDisplayedSizeOnChangeAndEveryFrame) {
    Seen seen;
    auto observer = observing(seen);
    // A quarter turn swaps the sides, so this frame is reported as 1080 by 1920.
    const auto sideways = frameOf(1920, 1080, webrtc::kVideoRotation_90);
    const auto upright = frameOf(640, 360);
    // The repeated frame is counted again but does not report its size again. The null frame at
    // the end reaches none of the handlers, so three frames are counted and not four.
    for (const auto* frame : {&sideways, &sideways, &upright, static_cast<const DecodedFrame*>(nullptr)}) {
        observer->renderFrame(frame);
    }
    EXPECT_EQ(seen.sizes, (std::vector<std::pair<double, double>>{{1080, 1920}, {640, 360}}));
    EXPECT_EQ(seen.decoded,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1080, 1920}, {1080, 1920}, {640, 360}}));
    EXPECT_EQ(seen.rendered, 3);
}

TEST(FrameObserverTest, EvidenceIsNumberedPerObserverEvenWhenAFrameGivesNone) {
    Seen seen;
    auto observer = observing(seen);
    const auto session = UUID::random();
    const auto early = frameOf(64, 64);
    observer->renderFrame(&early);  // before evidence is asked for
    // Numbering begins with the first frame after this call; the early frame uses no number.
    observer->setEvidenceHandler(
        EvidenceObservation{session, [&seen](const DecodedFrameEvidence& e) { seen.evidence.push_back(e); }});
    const auto grey = frameOf(64, 64);
    const auto tooNarrow = frameOf(10, 64);  // under 12 pixels: no evidence, but a number used
    const auto rotated = frameOf(64, 64, webrtc::kVideoRotation_180);
    for (const auto* frame : {&grey, &tooNarrow, &rotated, &grey}) observer->renderFrame(frame);

    // The four frames take numbers 1 to 4. The narrow one and the rotated one give no evidence but
    // still use up 2 and 3, so a gap in the sequence shows that frames were passed over.
    ASSERT_EQ(seen.evidence.size(), 2u);
    EXPECT_EQ(seen.evidence[0].sequence, 1u);
    EXPECT_EQ(seen.evidence[1].sequence, 4u);
    EXPECT_EQ(seen.evidence[0].sessionID, session);
    EXPECT_EQ(seen.evidence[0].width, 64);
    EXPECT_EQ(seen.evidence[0].timestampNs, 7'000'000);
    EXPECT_EQ(seen.evidence[0].lumaGridDigestHex.size(), 16u);
    EXPECT_EQ(seen.evidence[0].fixtureNonce, std::nullopt);
}

// Records what reaches the view and lets the clock move while it works.
class SlowTarget final : public VideoRenderer {
public:
    // Holds the test's own clock by reference. The proxy reads the same variable, so time spent in
    // renderFrame is visible to it without real waiting.
    explicit SlowTarget(std::uint64_t& clock) : clock_(clock) {}
    void setSize(double w, double h) override { sizes.emplace_back(w, h); }
    void renderFrame(const DecodedFrame* frame) override {
        frames.push_back(frame != nullptr);
        // Each call uses up one queued duration; with none queued, the hand-over takes no time.
        if (!workNs.empty()) {
            clock_ += workNs.front();
            workNs.pop_front();
        }
    }
    std::vector<bool> frames;
    std::vector<std::pair<double, double>> sizes;
    std::deque<std::uint64_t> workNs;

private:
    std::uint64_t& clock_;
};

TEST(RendererSubmissionProxyTest, TimesAtMostOneHandOverASecondAndDropsImplausibleTimes) {
    std::uint64_t clock = 5'000'000'000;
    auto target = std::make_shared<SlowTarget>(clock);
    Seen seen;
    std::vector<double> reports;
    // The reporting function receives milliseconds, although the clock counts nanoseconds.
    RendererSubmissionProxy proxy(target, observing(seen), [&clock] { return clock; },
                                  [&reports](double ms) { reports.push_back(ms); });
    const auto frame = frameOf(32, 32);
    // Frames 0.5 s apart, each taking 2 ms to hand over; then one that takes 700,000 s.
    for (int i = 0; i < 4; ++i) {
        target->workNs.push_back(2'000'000);
        proxy.renderFrame(&frame);
        // Takes off the 2 ms already spent in the hand-over, so frames start at 5.0, 5.5, 6.0 and
        // 6.5 s.
        clock += 500'000'000 - 2'000'000;
    }
    // The clock now stands at 8 s, well over a second after the last timed frame at 6 s. The next
    // frame is therefore due for timing, and its missing report can only come from its implausible
    // length.
    clock += 1'000'000'000;
    target->workNs.push_back(700'000'000'000'000);
    proxy.renderFrame(&frame);
    // Null is passed on to the view, which is why frames ends in false, but the observer does not
    // count it.
    proxy.renderFrame(nullptr);
    proxy.setSize(1280, 720);

    EXPECT_EQ(reports, (std::vector<double>{2.0, 2.0}));  // the first frame, then every other one
    EXPECT_EQ(target->frames, (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(target->sizes, (std::vector<std::pair<double, double>>{{1280, 720}}));
    EXPECT_EQ(seen.rendered, 5);  // the observer saw each frame after the view had it
}

}  // namespace
}  // namespace velto::transport
