// Screen and sound leave a host peer and are decoded by a client peer, on loopback with the
// real engine in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <thread>

#include "VeltoTransport/Audio/PlayedAudio.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"
#include "VeltoTransport/Media/RemoteFrameSink.h"
#include "VeltoTransport/Media/ScreenColour.h"
#include "VeltoTransport/Media/ScreenFrameTrace.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"
#include "VeltoTransport/Video/RemoteVideoTrackRenderer.h"
#include "../LoopbackPeers.h"

namespace velto::transport {
namespace {

const ScreenVideoQualityPolicy policy(ScreenCaptureResolutionLimit::native(), 30,
                                      ScreenDegradationPreference::maintainResolution);

struct Colour {
    int y = 0, u = 0, v = 0;
};

class ScreenStreamingTest : public WebRTCPeerTest {
protected:
    void connect() {
        host = makePeer(WebRTCPeer::Role::answerer);
        client = makePeer(WebRTCPeer::Role::offerer);
        answer = negotiate();
    }

    // New peers up to the host's `answer`, which the client has not applied yet; returns the
    // host's screen source, made under the test's policy.
    std::shared_ptr<ScreenVideoSource> answeredWithScreen() {
        hostEvents = std::make_shared<EventLog>();
        clientEvents = std::make_shared<EventLog>();
        host = makePeer(WebRTCPeer::Role::answerer);
        client = makePeer(WebRTCPeer::Role::offerer);
        startPumps();
        const auto offer = loop.await(client->createOffer());
        answer = loop.await(host->acceptOffer(carriedDescription(offer)));
        loop.await(host->configureVideoQuality(policy));
        return loop.await(host->makeVideoSource());
    }

    bool hostConnected() {
        return hostEvents->waitFor([](const auto& events, bool) {
            return std::any_of(events.begin(), events.end(), [](const WebRTCPeerEvent& e) {
                auto s = e.as<WebRTCPeerEvent::ConnectionState>();
                return s && s->state == WebRTCPeerConnectionState::connected;
            });
        });
    }

    std::string answer;
};

// A 640 x 360 frame, black but for its right half in `colour`.
PixelBuffer i420Frame(Colour colour) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, 640, 360);
    for (int y = 0; y < 360; ++y) {
        std::memset(frame.plane(0).data + y * frame.plane(0).stride, 16, 320);
        std::memset(frame.plane(0).data + y * frame.plane(0).stride + 320, colour.y, 320);
    }
    for (int y = 0; y < 180; ++y) {
        std::memset(frame.plane(1).data + y * frame.plane(1).stride, 128, 160);
        std::memset(frame.plane(1).data + y * frame.plane(1).stride + 160, colour.u, 160);
        std::memset(frame.plane(2).data + y * frame.plane(2).stride, 128, 160);
        std::memset(frame.plane(2).data + y * frame.plane(2).stride + 160, colour.v, 160);
    }
    return frame;
}

PixelBuffer bgraFrame(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::bgra, 640, 360);
    for (int y = 0; y < 360; ++y) {
        auto* row = frame.plane(0).data + y * frame.plane(0).stride;
        for (int x = 0; x < 640; ++x) {
            const bool region = x >= 320;
            const std::uint8_t pixel[4] = {region ? b : std::uint8_t{0}, region ? g : std::uint8_t{0},
                                           region ? r : std::uint8_t{0}, 255};
            std::memcpy(row + 4 * x, pixel, 4);
        }
    }
    return frame;
}

struct Decoded {
    int frames = 0;
    int width = 0, height = 0;
    Colour region;   // centre of the right half
    Colour outside;  // centre of the left half
};

bool near(const Colour& a, const Colour& b, int tolerance = 6) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

Colour colourAt(const DecodedI420Frame& frame, int x, int y) {
    return {frame.dataY[y * frame.strideY + x], frame.dataU[(y / 2) * frame.strideU + x / 2],
            frame.dataV[(y / 2) * frame.strideV + x / 2]};
}

TEST_F(ScreenStreamingTest, pushedFramesDecodeWithTheirColourThroughX264) {
    connect();
    EXPECT_NE(answer.find("profile-level-id=42e034"), std::string::npos);
    loop.await(host->configureVideoQuality(policy));
    auto source = loop.await(host->makeVideoSource());
    EXPECT_EQ(source, loop.await(host->makeVideoSource()));

    Recorded<Decoded> decoded;
    auto sink = RemoteFrameSink::attach(remoteTrack(), [&](const DecodedI420Frame& frame) {
        decoded.update([&](Decoded& d) {
            ++d.frames;
            d.width = frame.width;
            d.height = frame.height;
            d.region = colourAt(frame, frame.width * 3 / 4, frame.height / 2);
            d.outside = colourAt(frame, frame.width / 4, frame.height / 2);
        });
    });
    ASSERT_TRUE(sink);

    const Colour teal{120, 170, 60};
    {
        auto frame = i420Frame(teal);
        Pacer pacer(33ms, [&](std::int64_t) {
            source->push(frame, monotonicNs());
        });
        ASSERT_TRUE(decoded.waitFor([&](const Decoded& d) { return d.frames >= 5 && near(d.region, teal); }))
            << "region Y " << decoded.snapshot().region.y << " U " << decoded.snapshot().region.u << " V "
            << decoded.snapshot().region.v;
    }
    EXPECT_EQ(decoded.snapshot().width, 640);
    EXPECT_EQ(decoded.snapshot().height, 360);
    EXPECT_TRUE(near(decoded.snapshot().outside, Colour{16, 128, 128}));

    // BGRA from capture: studio-range BT.709 red.
    {
        auto frame = bgraFrame(0, 0, 255);
        Pacer pacer(33ms, [&](std::int64_t) {
            source->push(frame, monotonicNs());
        });
        EXPECT_TRUE(decoded.waitFor([&](const Decoded& d) { return near(d.region, Colour{63, 102, 240}, 8); }));
    }

    auto path = loop.await(host->sampleVideoPath());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->codecMime, "video/H264");
    EXPECT_EQ(path->encoderImplementation, "x264");
    EXPECT_EQ(path->frameWidth, 640);
    EXPECT_EQ(path->frameHeight, 360);
    EXPECT_GT(path->framesEncoded, 0);
}

// The offer as a client without H.264 makes it: every H.264 format, and the retransmission
// format of each, left out of the video section.
std::string withoutH264(const std::string& offer) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < offer.size();) {
        auto end = offer.find("\r\n", at);
        if (end == std::string::npos) end = offer.size();
        lines.push_back(offer.substr(at, end - at));
        at = end + 2;
    }
    std::set<std::string> dropped;
    auto typeOf = [](const std::string& line) { return line.substr(line.find(':') + 1, line.find(' ') - line.find(':') - 1); };
    for (const auto& line : lines) {
        if (line.rfind("a=rtpmap:", 0) == 0 && line.find(" H264/") != std::string::npos) dropped.insert(typeOf(line));
    }
    for (const auto& line : lines) {
        if (line.rfind("a=fmtp:", 0) != 0) continue;
        auto apt = line.find("apt=");
        if (apt != std::string::npos && dropped.contains(line.substr(apt + 4))) dropped.insert(typeOf(line));
    }
    std::string result;
    for (auto line : lines) {
        if (line.rfind("m=video ", 0) == 0) {
            std::string kept;
            std::size_t field = 0;
            for (std::size_t at = 0; at <= line.size();) {
                auto end = std::min(line.find(' ', at), line.size());
                auto token = line.substr(at, end - at);
                if (field++ < 3 || !dropped.contains(token)) kept += (kept.empty() ? "" : " ") + token;
                at = end + 1;
            }
            line = kept;
        }
        bool formatLine = line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0 || line.rfind("a=rtcp-fb:", 0) == 0;
        if (formatLine && dropped.contains(typeOf(line))) continue;
        if (!line.empty()) result += line + "\r\n";
    }
    return result;
}

// A client that offers no H.264 gets VP8, and the sample says the offer had none: the host's
// own choice, which the video path check does not count as a fault.
TEST_F(ScreenStreamingTest, aClientWithoutH264GetsVP8AndTheSampleSaysWhy) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    startPumps();
    const auto offer = withoutH264(loop.await(client->createOffer()));
    ASSERT_EQ(offer.find("H264"), std::string::npos);
    ASSERT_NE(offer.find("VP8/90000"), std::string::npos);
    answer = loop.await(host->acceptOffer(carriedDescription(offer)));
    loop.await(client->acceptAnswer(carriedDescription(answer)));
    loop.await(host->configureVideoQuality(policy));
    auto source = loop.await(host->makeVideoSource());

    Recorded<int> decoded;
    auto sink = RemoteFrameSink::attach(remoteTrack(), [&](const DecodedI420Frame&) { decoded.update([](int& n) { ++n; }); });
    ASSERT_TRUE(sink);
    auto frame = i420Frame(Colour{120, 170, 60});
    Pacer pacer(33ms, [&](std::int64_t) { source->push(frame, monotonicNs()); });
    ASSERT_TRUE(decoded.waitFor([](int n) { return n >= 3; }));

    // The engine reports the codec a moment after the first frames.
    std::optional<VideoPathSample> path;
    for (int attempt = 0; attempt < 200 && !(path && !path->codecMime.empty()); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        path = loop.await(host->sampleVideoPath());
    }
    ASSERT_TRUE(path && !path->codecMime.empty());
    EXPECT_EQ(path->codecMime, "video/VP8");
    EXPECT_FALSE(path->peerOffersH264);
    EXPECT_EQ(VideoPathCheck::evaluate(path, 640, 360, VideoPathSizePolicy::uniformDownscale, std::nullopt),
              VideoPathVerdict::otherCodec("VP8"));
}

// What the client shows at the centre of each decoded frame, through the frame's own colour
// description.
class CentrePixel final : public VideoRenderer {
public:
    struct Seen {
        int frames = 0;
        int r = -1, g = -1, b = -1;
        std::optional<int> matrix;
        bool fullRange = true;
    };
    void setSize(double, double) override {}
    void renderFrame(const DecodedFrame* frame) override {
        if (!frame) return;
        std::vector<std::uint8_t> pixels(std::size_t(frame->width() * frame->height() * 4));
        if (!frame->toBGRA(pixels.data(), frame->width() * 4)) return;
        const auto* centre = pixels.data() + ((frame->height() / 2) * frame->width() + frame->width() / 2) * 4;
        seen.update([&](Seen& s) {
            ++s.frames;
            s.b = centre[0];
            s.g = centre[1];
            s.r = centre[2];
            s.matrix = frame->colourMatrix();
            s.fullRange = frame->fullRange();
        });
    }
    Recorded<Seen> seen;
};

PixelBuffer solidBGRA(int r, int g, int b) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::bgra, 640, 360);
    for (int i = 0; i < 640 * 360; ++i) {
        const std::uint8_t pixel[4] = {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 255};
        std::memcpy(frame.plane(0).data + 4 * i, pixel, 4);
    }
    return frame;
}

PixelBuffer solidNV12(int r, int g, int b) {
    const auto sample = bt709FromRGB(r, g, b);
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::nv12, 640, 360);
    std::memset(frame.plane(0).data, sample.y, std::size_t(frame.plane(0).stride) * 360);
    for (int i = 0; i < frame.plane(1).stride * 180; i += 2) {
        frame.plane(1).data[i] = std::uint8_t(sample.u);
        frame.plane(1).data[i + 1] = std::uint8_t(sample.v);
    }
    return frame;
}

// The stream says how its colours were converted, so a receiver shows the colour that was
// captured, whichever pixel format capture hands over.
TEST_F(ScreenStreamingTest, aSolidColourDecodesBackToItsRGBFromBothPixelFormats) {
    connect();
    loop.await(host->configureVideoQuality(policy));
    auto source = loop.await(host->makeVideoSource());
    auto centre = std::make_shared<CentrePixel>();
    auto attached = RemoteVideoTrackRenderer::add(remoteTrack(), centre);
    ASSERT_TRUE(attached);

    struct Case {
        const char* name;
        PixelBuffer frame;
        int r, g, b;
    };
    const Case cases[] = {
        {"BGRA", solidBGRA(200, 40, 90), 200, 40, 90},
        {"NV12", solidNV12(30, 160, 220), 30, 160, 220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pacer pacer(33ms, [&](std::int64_t) { source->push(c.frame, monotonicNs()); });
        const bool arrived = centre->seen.waitFor([&](const CentrePixel::Seen& s) {
            return std::abs(s.r - c.r) <= 8 && std::abs(s.g - c.g) <= 8 && std::abs(s.b - c.b) <= 8;
        });
        const auto seen = centre->seen.snapshot();
        EXPECT_TRUE(arrived) << "shown as " << seen.r << "," << seen.g << "," << seen.b;
        EXPECT_EQ(seen.matrix, 1);  // BT.709, from the stream's own description
        EXPECT_FALSE(seen.fullRange);
    }
}

// Until its encoder has a rate the engine holds only the newest frame, and drops it once it
// waited a second; a still screen may push only once, and that frame must still be shown.
TEST_F(ScreenStreamingTest, aFramePushedOnceAroundTheConnectionStartIsShown) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "pushed right after the connection came up" : "pushed before the answer arrived");
        auto source = answeredWithScreen();
        if (!connected) source->push(solidBGRA(30, 160, 220), monotonicNs());
        loop.await(client->acceptAnswer(carriedDescription(answer)));
        if (connected) {
            ASSERT_TRUE(hostConnected());
            source->push(solidBGRA(30, 160, 220), monotonicNs());
        }

        auto centre = std::make_shared<CentrePixel>();
        auto attached = RemoteVideoTrackRenderer::add(remoteTrack(), centre);
        ASSERT_TRUE(attached);
        EXPECT_TRUE(centre->seen.waitFor([](const CentrePixel::Seen& s) {
            return s.frames > 0 && std::abs(s.r - 30) <= 8 && std::abs(s.g - 160) <= 8 && std::abs(s.b - 220) <= 8;
        })) << centre->seen.snapshot().frames << " frames, the last " << centre->seen.snapshot().r << ","
            << centre->seen.snapshot().g << "," << centre->seen.snapshot().b;
        attached.reset();
        loop.await(host->close());
        loop.await(client->close());
    }
}

// A 640 x 360 frame that carries `index` in eight black or white columns, one bit each.
PixelBuffer numberedFrame(int index) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, 640, 360);
    for (int y = 0; y < 360; ++y) {
        for (int bit = 0; bit < 8; ++bit) {
            std::memset(frame.plane(0).data + y * frame.plane(0).stride + bit * 80, (index >> bit) & 1 ? 235 : 16, 80);
        }
    }
    std::memset(frame.plane(1).data, 128, std::size_t(frame.plane(1).stride) * 180);
    std::memset(frame.plane(2).data, 128, std::size_t(frame.plane(2).stride) * 180);
    return frame;
}

int frameNumber(const DecodedI420Frame& frame) {
    int index = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int x = (bit * 80 + 40) * frame.width / 640;
        if (frame.dataY[(frame.height / 2) * frame.strideY + x] > 128) index |= 1 << bit;
    }
    return index;
}

// The number of the frame this thread is pushing, -1 outside a push.
thread_local int framePushed = -1;

// What the host did with each screen frame, in the order it happened. A frame handed to the
// engine during a push is known by its number, since the source may move a late frame's stamp.
class FrameTrail {
public:
    using Event = ScreenFrameTrace::Event;
    struct Step {
        Event event;
        std::int64_t stampUs;
        int frame;  // the pushed frame's number, -1 for the rest
    };

    FrameTrail() {
        ScreenFrameTrace::setListener([this](Event event, std::int64_t stampUs) {
            steps.update([&](auto& all) { all.push_back({event, stampUs, framePushed}); });
        });
    }
    ~FrameTrail() { ScreenFrameTrace::setListener({}); }
    FrameTrail(const FrameTrail&) = delete;
    FrameTrail& operator=(const FrameTrail&) = delete;

    Recorded<std::vector<Step>> steps;
};

std::string listed(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers) text += " " + std::to_string(n);
    return text;
}

// The first seconds of a session, capture pushing a new picture at every frame: once a frame
// has been shown, every later one is shown too, in order, also when capture starts before the
// encoder has its rate.
//
// One step belongs to the engine, not to the host: between the screen source and the encoder
// it keeps only the newest frame when a newer one already waits behind it, which happens when
// its encoder thread falls a frame behind on a loaded machine. Such a frame never reaches the
// encoder, and the host's trace tells it apart; everything the host does is held to every
// frame: each is handed to the engine with a stamp the engine accepts, and each the encoder is
// given is encoded and shown.
TEST_F(ScreenStreamingTest, noFrameIsLostAfterTheFirstDecodedOneAtTheSessionStart) {
    using Event = ScreenFrameTrace::Event;
    constexpr int pushed = 90;  // three seconds at the policy's rate
    const auto interval = std::chrono::duration_cast<CapturePacer::Clock::duration>(std::chrono::seconds(1)) /
                          policy.maxFramesPerSecond;
    std::vector<PixelBuffer> frames;
    for (int i = 0; i < pushed; ++i) frames.push_back(numberedFrame(i));

    for (const bool beforeRate : {true, false}) {
        SCOPED_TRACE(beforeRate ? "capture starts before the encoder has a rate" : "capture starts once connected");
        auto source = answeredWithScreen();

        FrameTrail trail;
        Recorded<std::vector<int>> shown;
        std::unique_ptr<RemoteFrameSink> sink;
        std::optional<CapturePacer> capture;
        auto push = [&](std::int64_t frame, CapturePacer::Clock::time_point grabTime) {
            if (frame >= pushed) return;
            const auto stampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(grabTime.time_since_epoch()).count();
            framePushed = int(frame);
            source->push(frames[std::size_t(frame)], stampNs);
            framePushed = -1;
        };
        if (beforeRate) {
            capture.emplace(interval, push);
            // Frames reach the engine before the connection can give its encoder a rate.
            ASSERT_TRUE(trail.steps.waitFor([](const auto& steps) {
                return std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.event == Event::handedToEngine; });
            }));
        }
        loop.await(client->acceptAnswer(carriedDescription(answer)));
        sink = RemoteFrameSink::attach(remoteTrack(), [&](const DecodedI420Frame& frame) {
            shown.update([&](auto& numbers) { numbers.push_back(frameNumber(frame)); });
        });
        ASSERT_TRUE(sink);
        if (!beforeRate) {
            ASSERT_TRUE(hostConnected());
            capture.emplace(interval, push);
        }
        ASSERT_TRUE(shown.waitFor([](const auto& numbers) { return !numbers.empty() && numbers.back() == pushed - 1; }))
            << "shown:" << listed(shown.snapshot());
        capture.reset();
        sink.reset();

        // The encoder takes frames in order and reports each before the client can show it, so
        // once the last one is shown the trail holds all that the host did with the others.
        const auto numbers = shown.snapshot();
        const auto steps = trail.steps.snapshot();
        std::map<std::int64_t, int> frameOf;  // by the stamp the engine got
        for (const auto& step : steps) {
            if (step.event == Event::handedToEngine && step.frame >= 0) frameOf[step.stampUs] = step.frame;
        }
        struct Fate {
            std::optional<std::size_t> handedAt;
            bool given = false, encoded = false;
        };
        std::vector<Fate> fates(pushed);
        std::optional<std::size_t> rateAt;
        std::optional<int> firstGiven;
        std::optional<std::int64_t> lastHandedUs;
        std::vector<int> staleStamps;  // frames the engine would drop for a stamp that does not advance
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const auto& step = steps[k];
            if (step.event == Event::encoderRate) {
                if (!rateAt) rateAt = k;
                continue;
            }
            const auto known = frameOf.find(step.stampUs);
            if (step.event == Event::handedToEngine) {
                if (lastHandedUs && step.stampUs - *lastHandedUs < 1000) staleStamps.push_back(known == frameOf.end() ? -1 : known->second);
                lastHandedUs = step.stampUs;
            }
            if (known == frameOf.end()) continue;  // the newest frame handed on again while capture was quiet
            auto& fate = fates[std::size_t(known->second)];
            switch (step.event) {
            case Event::handedToEngine: fate.handedAt = k; break;
            case Event::encoderInput:
                fate.given = true;
                if (!firstGiven) firstGiven = known->second;
                break;
            case Event::encoderOutput: fate.encoded = true; break;
            case Event::encoderRate: break;
            }
        }

        // From the first frame the encoder was given on, every frame is held to what the host
        // does with it. Whether a frame was shown counts from the first one the client's sink
        // saw: the sink is attached once the client has the answer, which on a loaded machine
        // can be after the first frames were decoded.
        ASSERT_TRUE(firstGiven) << frameOf.size() << " frames handed on, "
                                << std::count_if(steps.begin(), steps.end(), [](const auto& step) {
                                       return step.event == Event::encoderInput;
                                   }) << " given to the encoder";
        const int firstShown = numbers.front();
        const std::set<int> seen(numbers.begin(), numbers.end());
        std::vector<int> heldBack, notEncoded, notShown, keptFromTheEncoder;
        for (int i = *firstGiven; i < pushed; ++i) {
            const auto& fate = fates[std::size_t(i)];
            if (!fate.handedAt) heldBack.push_back(i);
            else if (!fate.given) keptFromTheEncoder.push_back(i);
            else if (!fate.encoded) notEncoded.push_back(i);
            else if (i >= firstShown && !seen.count(i)) notShown.push_back(i);
        }
        // A frame handed on again while capture was quiet may be shown twice; never an older one
        // after a newer one.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "shown:" << listed(numbers);
        EXPECT_EQ(listed(heldBack), "") << "kept from the engine by the screen source";
        EXPECT_EQ(listed(staleStamps), "") << "handed on with a stamp less than a millisecond after the one before";
        EXPECT_EQ(listed(notEncoded), "") << "given to the encoder, which made nothing of them";
        EXPECT_EQ(listed(notShown), "") << "encoded and never shown";
        RecordProperty(beforeRate ? "keptFromTheEncoderBeforeRate" : "keptFromTheEncoderOnceConnected",
                       listed(keptFromTheEncoder));

        if (beforeRate) {
            // Until its encoder has a rate the engine holds the newest frame and encodes it when
            // the rate comes: the first frame the encoder is given was captured before that.
            ASSERT_TRUE(rateAt);
            RecordProperty("framesHandedBeforeTheEncoderHadARate",
                           int(std::count_if(fates.begin(), fates.end(), [&](const Fate& f) { return f.handedAt && *f.handedAt < *rateAt; })));
            const auto& held = fates[std::size_t(*firstGiven)];
            EXPECT_TRUE(held.handedAt && *held.handedAt < *rateAt) << "first given frame " << *firstGiven;
        }
        loop.await(host->close());
        loop.await(client->close());
    }
}

WebRTCPeerError errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const WebRTCPeerError& error) {
        return error;
    }
    throw std::runtime_error("the operation did not fail");
}

TEST_F(ScreenStreamingTest, videoQualityIsAppliedOnceAndFixedForThePeer) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    EXPECT_EQ(errorOf([&] { loop.await(host->configureVideoQuality(policy)); }),
              WebRTCPeerError::negotiation("video sender unavailable for quality policy"));
    EXPECT_EQ(errorOf([&] { loop.await(client->configureVideoQuality(policy)); }), WebRTCPeerError::wrongRole());
    answer = negotiate();

    loop.await(host->configureVideoQuality(policy));
    loop.await(host->configureVideoQuality(policy));  // the same again: nothing to do

    auto balanced = policy;
    balanced.degradationPreference = ScreenDegradationPreference::balanced;
    EXPECT_EQ(errorOf([&] { loop.await(host->configureVideoQuality(balanced)); }),
              WebRTCPeerError::negotiation("video quality is fixed for this peer"));
    auto still = policy;
    still.maxFramesPerSecond = 0;
    EXPECT_EQ(errorOf([&] { loop.await(host->configureVideoQuality(still)); }),
              WebRTCPeerError::negotiation("invalid video quality policy"));

    loop.await(host->close());
    EXPECT_EQ(errorOf([&] { loop.await(host->configureVideoQuality(policy)); }), WebRTCPeerError::closed());
}

double rms(const std::vector<std::int16_t>& samples, std::size_t channel) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = channel; i < samples.size(); i += 2, ++count) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

TEST_F(ScreenStreamingTest, aStereoToneArrivesWithItsTwoChannels) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    EXPECT_EQ(errorOf([&] { loop.await(host->startAudio()); }),
              WebRTCPeerError::negotiation("audio started before the offer was applied"));
    EXPECT_EQ(errorOf([&] { loop.await(client->startAudio()); }), WebRTCPeerError::wrongRole());
    answer = negotiate();
    EXPECT_EQ(&host->makeAudioSource(), &ScreenAudioSource::shared());

    // What the client plays, from the first block with sound on.
    Recorded<std::vector<std::int16_t>> played;
    PlayedAudio::setListener([&](std::span<const std::int16_t> block) {
        played.update([&](auto& samples) {
            const bool sound = std::any_of(block.begin(), block.end(), [](std::int16_t s) { return s != 0; });
            if (sound || !samples.empty()) samples.insert(samples.end(), block.begin(), block.end());
        });
    });
    loop.await(host->startAudio());
    loop.await(host->startAudio());  // a second start keeps the one track

    {
        // 440 Hz on the left, silence on the right, 10 ms at a time.
        Pacer pacer(10ms, [&](std::int64_t tick) {
            std::vector<std::int16_t> block(960);
            for (std::size_t i = 0; i < 480; ++i) {
                const double t = double(tick * 480 + static_cast<std::int64_t>(i)) / 48000.0;
                block[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
            }
            ScreenAudioSource::shared().push(block);
        });
        // A second of sound; the first half lets the decoder settle.
        ASSERT_TRUE(played.waitFor([](const auto& samples) { return samples.size() >= 2 * 48000; }));
    }
    PlayedAudio::setListener({});

    auto samples = played.snapshot();
    samples.erase(samples.begin(), samples.begin() + 2 * 24000);
    const double left = rms(samples, 0);
    const double right = rms(samples, 1);
    EXPECT_GT(left, 3000) << "right " << right;  // a 8000-peak sine has an RMS of about 5657
    EXPECT_LT(right, left / 10) << "left " << left;
}

}  // namespace
}  // namespace velto::transport
