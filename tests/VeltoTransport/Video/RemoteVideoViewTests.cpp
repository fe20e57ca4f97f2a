// The remote video view on a track that a host peer streams to a client peer, on loopback with
// the real engine; Qt runs offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <mutex>

#include "VeltoCore/Video/QualificationMarker.h"
#include "VeltoTransport/Video/RemoteVideoView.h"
#include "../LoopbackPeers.h"

namespace velto::transport {
namespace {

QApplication& application() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velto_transport_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);  // kept to the end: engine threads may still post to it
    }();
    return *app;
}

// Runs the user-interface loop until `done` holds or the deadline passes.
bool processUntil(const std::function<bool()>& done) {
    QTimer heartbeat;  // wakes the loop while nothing else arrives
    heartbeat.start(20);
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A 640 x 360 frame showing the qualification marker of `nonce`: on cells white, off black.
PixelBuffer markerFrame(std::uint32_t nonce) {
    constexpr int width = 640, height = 360, side = int(QualificationMarker::gridSide);
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    const auto cells = QualificationMarker::cells(nonce);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto cell = std::size_t((y * side / height) * side + x * side / width);
            frame.plane(0).data[y * frame.plane(0).stride + x] = cells[cell] ? 235 : 16;
        }
    }
    for (int p : {1, 2}) std::memset(frame.plane(p).data, 128, std::size_t(frame.plane(p).stride) * (height / 2));
    return frame;
}

struct Watched {
    std::mutex lock;
    std::vector<DecodedFrameEvidence> evidence;
    std::atomic<int> rendered{0};
    std::atomic<int> decoded{0};
    VideoSize bound;

    std::vector<DecodedFrameEvidence> snapshot() {
        std::lock_guard guard(lock);
        return evidence;
    }
};

class RemoteVideoViewTest : public WebRTCPeerTest {
protected:
    RemoteVideoView::Configuration configuration(Watched& watched, std::optional<UUID> session) {
        return RemoteVideoView::Configuration{
            remoteTrack(),
            VideoSizeBinding{[&watched] { return watched.bound; }, [&watched](VideoSize size) { watched.bound = size; }},
            [&watched] { ++watched.rendered; },
            [&watched](std::int64_t, std::int64_t) { ++watched.decoded; },
            session,
            [&watched](const DecodedFrameEvidence& e) {
                std::lock_guard guard(watched.lock);
                watched.evidence.push_back(e);
            },
        };
    }

    SupportDiagnostics diagnostics{128, 900, 60, 32768, [] { return 0.0; }};
};

TEST_F(RemoteVideoViewTest, ShowsTheTrackAndReportsEvidenceOfRealDecodedFrames) {
    application();
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    negotiate();
    loop.await(host->configureVideoQuality(
        ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), 30, ScreenDegradationPreference::maintainResolution)));
    auto source = loop.await(host->makeVideoSource());

    Watched watched;
    const auto first = UUID::random();
    RemoteVideoView view(configuration(watched, first), nullptr, diagnostics);
    view.resize(320, 320);
    constexpr std::uint32_t nonce = 0xC0FFEE42;
    const auto frame = markerFrame(nonce);
    Pacer pacer(33ms, [&](std::int64_t) { source->push(frame, monotonicNs()); });

    auto hasNonce = [&](const UUID& session) {
        for (const auto& e : watched.snapshot()) {
            if (e.sessionID == session && e.fixtureNonce == nonce) return true;
        }
        return false;
    };
    ASSERT_TRUE(processUntil([&] { return hasNonce(first) && watched.bound == VideoSize{640, 360}; }))
        << watched.snapshot().size() << " records, size " << watched.bound.width << "x" << watched.bound.height;
    const auto records = watched.snapshot();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sequence, i + 1);
        EXPECT_EQ(records[i].width, 640);
        EXPECT_EQ(records[i].height, 360);
    }
    EXPECT_GE(watched.decoded.load(), int(records.size()));
    EXPECT_GE(watched.rendered.load(), int(records.size()));

    // The picture as painted: fitted into 320 x 320 and centred; the tag's first byte 0x51 makes
    // cell 0 dark and cell 1 bright.
    EXPECT_EQ(view.pictureRect(), QRectF(0, 70, 320, 180));
    const auto image = view.currentImage();
    ASSERT_EQ(image.size(), QSize(640, 360));
    EXPECT_LT(qGray(image.pixel(26, 15)), 60);
    EXPECT_GT(qGray(image.pixel(80, 15)), 190);
    const auto report = diagnostics.exportForUserRequest();
    EXPECT_NE(std::string(report.begin(), report.end()).find("rendererSubmission"), std::string::npos);

    // Evaluated again with the same track and session: the numbering runs on.
    const auto before = watched.snapshot().back().sequence;
    view.reconfigure(configuration(watched, first));
    ASSERT_TRUE(processUntil([&] { return watched.snapshot().back().sequence > before + 1; }));

    // A new session starts the numbering again.
    const auto second = UUID::random();
    view.reconfigure(configuration(watched, second));
    ASSERT_TRUE(processUntil([&] { return hasNonce(second); }));
    for (const auto& e : watched.snapshot()) {
        if (e.sessionID == second) {
            EXPECT_EQ(e.sequence, 1u);
            break;
        }
    }

    // A session without a handler, or a handler without a session, gives no evidence.
    auto withoutHandler = configuration(watched, second);
    withoutHandler.onDecodedFrameEvidence = {};
    view.reconfigure(withoutHandler);
    const int renderedBefore = watched.rendered.load();
    ASSERT_TRUE(processUntil([&] { return watched.rendered.load() > renderedBefore + 3; }));
    const auto count = watched.snapshot().size();
    view.reconfigure(configuration(watched, std::nullopt));
    const int renderedLater = watched.rendered.load();
    ASSERT_TRUE(processUntil([&] { return watched.rendered.load() > renderedLater + 3; }));
    EXPECT_LE(watched.snapshot().size(), count + 1);  // at most one frame that was on its way
}

}  // namespace
}  // namespace velto::transport
