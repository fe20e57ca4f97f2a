// What the peer writes into the engine's senders and estimate, read back from the engine, and
// what the encoder then does with it, on loopback with the real engine.
#include <gtest/gtest.h>

#include <cstring>

#include "api/media_stream_interface.h"

#include "VeltoTransport/Peer/WebRTCPeerEngine.h"
#include "../LoopbackPeers.h"

namespace velto::transport {
namespace {

const ScreenBitrateCaps caps{
    .encodingMinBps = 400'000, .encodingMaxBps = 6'000'000, .bweMinBps = 300'000, .bweStartBps = 3'000'000,
    .bweMaxBps = 8'000'000};
const ScreenVideoQualityPolicy policy(ScreenCaptureResolutionLimit::native(), 30, ScreenDegradationPreference::maintainResolution);

double number(const PeerStatisticsEntry& entry, const char* key) {
    auto it = entry.values.find(key);
    auto* value = it == entry.values.end() ? nullptr : std::get_if<double>(&it->second);
    return value ? *value : -1;
}

std::string text(const PeerStatisticsEntry& entry, const char* key) {
    auto it = entry.values.find(key);
    auto* value = it == entry.values.end() ? nullptr : std::get_if<std::string>(&it->second);
    return value ? *value : std::string();
}

// A 640 x 360 frame of fine grain: kept, it takes every bit a high rate gives; at a low rate
// the encoder smooths it away.
PixelBuffer noiseFrame(std::uint32_t noise) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, 640, 360);
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) {
            noise = noise * 1664525U + 1013904223U;
            frame.plane(0).data[y * frame.plane(0).stride + x] = std::uint8_t(120 + (noise >> 28));
        }
    }
    for (int p : {1, 2}) std::memset(frame.plane(p).data, 128, std::size_t(frame.plane(p).stride) * 180);
    return frame;
}

class PeerMediaSettingsTest : public WebRTCPeerTest {
protected:
    void connect() {
        host = WebRTCPeer::make(loop.executor(), WebRTCPeer::Role::answerer, hostChannels, ICEConfiguration{}, caps);
        client = makePeer(WebRTCPeer::Role::offerer);
        negotiate();
    }

    // The host's outbound video entry, or none yet.
    std::optional<PeerStatisticsEntry> outboundVideo() {
        auto report = loop.await(host->sampleStatistics());
        if (!report) return std::nullopt;
        for (const auto& [id, entry] : *report) {
            if (entry.type == "outbound-rtp" && text(entry, "kind") == "video") return entry;
        }
        return std::nullopt;
    }

    // Polls the statistics until `done` holds for the outbound video entry.
    bool waitForOutbound(const std::function<bool(const PeerStatisticsEntry&)>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (auto entry = outboundVideo(); entry && done(*entry)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Bits per second the host sent over `span` while frames flow.
    double sentRate(std::chrono::milliseconds span) {
        const auto before = number(*outboundVideo(), "bytesSent");
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        const auto after = number(*outboundVideo(), "bytesSent");
        return (after - before) * 8 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(PeerMediaSettingsTest, TheAnswerWritesTheCapsAndKeepsAudioOffUntilItStarts) {
    connect();
    auto& engine = host->engine();
    ASSERT_TRUE(engine.videoSender && engine.audioSender);
    EXPECT_EQ(engine.videoSender->track()->id(), "screen");
    const auto video = engine.videoSender->GetParameters();
    ASSERT_FALSE(video.encodings.empty());
    for (const auto& encoding : video.encodings) {
        EXPECT_EQ(encoding.min_bitrate_bps, 400'000);
        EXPECT_EQ(encoding.max_bitrate_bps, 6'000'000);
    }
    for (const auto& encoding : engine.audioSender->GetParameters().encodings) EXPECT_FALSE(encoding.active);
    EXPECT_EQ(engine.audioSender->track(), nullptr);

    loop.await(host->startAudio());
    ASSERT_NE(engine.audioSender->track(), nullptr);
    EXPECT_EQ(engine.audioSender->track()->id(), "system-audio");
    for (const auto& encoding : engine.audioSender->GetParameters().encodings) EXPECT_TRUE(encoding.active);

    // The quality policy adds its frame rate and scale and keeps the caps.
    loop.await(host->configureVideoQuality(policy));
    const auto configured = engine.videoSender->GetParameters();
    EXPECT_EQ(configured.degradation_preference, webrtc::DegradationPreference::MAINTAIN_RESOLUTION);
    for (const auto& encoding : configured.encodings) {
        EXPECT_EQ(encoding.max_framerate, 30.0);
        EXPECT_EQ(encoding.scale_resolution_down_by, 1.0);
        EXPECT_EQ(encoding.min_bitrate_bps, 400'000);
        EXPECT_EQ(encoding.max_bitrate_bps, 6'000'000);
    }
}

// The estimate starts where the caps say, a lowered estimate lowers what the encoder sends, and
// a key frame asked for by the receiver is encoded.
TEST_F(PeerMediaSettingsTest, TheEncoderFollowsTheEstimateAndAnswersKeyFrameRequests) {
    connect();
    loop.await(host->configureVideoQuality(policy));
    auto source = loop.await(host->makeVideoSource());
    std::vector<PixelBuffer> frames;
    for (std::uint32_t i = 0; i < 8; ++i) frames.push_back(noiseFrame(i));
    Pacer pacer(33ms, [&](std::int64_t tick) { source->push(frames[std::size_t(tick) % frames.size()], monotonicNs()); });

    // Without the start value the engine would begin at 300 kbit/s.
    ASSERT_TRUE(waitForOutbound([](const auto& e) { return number(e, "framesEncoded") > 10; }));
    const auto target = number(*outboundVideo(), "targetBitrate");
    EXPECT_GE(target, 1'500'000);
    EXPECT_LE(target, 6'000'000);
    EXPECT_GT(sentRate(1500ms), 1'000'000);

    // The estimate lowered below what is sent.
    loop.await([](std::shared_ptr<WebRTCPeer> peer) -> asio::awaitable<void> {
        webrtc::BitrateSettings lower;
        lower.min_bitrate_bps = 300'000;
        lower.max_bitrate_bps = 600'000;
        peer->engine().connection->SetBitrate(lower);
        co_return;
    }(host));
    ASSERT_TRUE(waitForOutbound([](const auto& e) { return number(e, "targetBitrate") <= 600'000; }));
    std::this_thread::sleep_for(500ms);  // what the encoder had already queued leaves first
    EXPECT_LT(sentRate(2000ms), 900'000);

    // A key frame the receiver asks for.
    const auto keyFrames = number(*outboundVideo(), "keyFramesEncoded");
    auto track = remoteTrack();
    track.track->GetSource()->GenerateKeyFrame();
    EXPECT_TRUE(waitForOutbound([keyFrames](const auto& e) { return number(e, "keyFramesEncoded") > keyFrames; }));
}

}  // namespace
}  // namespace velto::transport
