#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

#include "VeltoCore/Support/Log.h"

namespace velto::transport {

// The stack's stock video encoder list, with H.264 Constrained Baseline "42e034" put first.
class ScreenEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    ScreenEncoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalabilityMode) const override;

    const std::optional<webrtc::SdpVideoFormat>& preferredCodec() const { return preferred_; }
    void setPreferredCodec(std::optional<webrtc::SdpVideoFormat> codec) { preferred_ = std::move(codec); }

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> stock_;
    std::optional<webrtc::SdpVideoFormat> preferred_;
};

// The stack's stock video decoder list, ordered as the encoder's.
class ScreenDecoderFactory final : public webrtc::VideoDecoderFactory {
public:
    ScreenDecoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::unique_ptr<webrtc::VideoDecoderFactory> stock_;
};

std::unique_ptr<ScreenEncoderFactory> makeScreenEncoderFactory();

// The engine's field trials, set for the whole process before its first factory is made.
//
// A screen stream takes its pacing from the engine's screen-share probing trial, on by default
// as "1.0,2875,80,40,-60,3": its pacer sends at the bandwidth estimate itself and lets packets
// wait up to 2.875 s, whatever "WebRTC-Video-Pacing" says (that one only reaches streams not
// marked as screen content). On a LAN the estimate follows what was sent, so a changed screen
// trickled out at 5-15 ms per packet, and a fall of the estimate could hold frames for
// seconds. Here the pacer sends at 2.5 times the estimate, may run 10 ms of that rate ahead (a
// frame leaves in one burst) and speeds up until no packet waits more than 5 ms; the last four
// values (when the stream counts as idle, and the probing then) stay the engine's.
inline constexpr char engineFieldTrials[] =
    "WebRTC-ProbingScreenshareBwe/2.5,5,80,40,-60,3/"
    "WebRTC-BurstyPacer/burst:10ms/"
    "WebRTC-Video-Pacing/factor:2.5,max_delay:5ms/";

// The two process-wide factories, made on first use; each has threads of its own.
struct PeerConnectionFactories {
    static webrtc::PeerConnectionFactoryInterface& answerer();
    static webrtc::PeerConnectionFactoryInterface& offerer();
    // Ends the engine: each factory made (and its media engine) is released, then its threads
    // are stopped and joined. Only once no connection made by them is left.
    static void close();
    // Every packet of the offering peers passes through this thread: a task that holds it holds
    // up their reading and acknowledging (tests use it to fill a sender's buffer for certain).
    static rtc::Thread& offererNetworkThread();
    // Sets the engine up once (its log into the facade, its TLS); making a factory does it too.
    static void prepareEngineLog();
};

// An engine log line as the host writes it: the level by what the line means on this host (a
// routine line the engine files as an error is not one here), and the text without the
// engine's own "ERROR:" or "WARNING:" mark, which the level replaces.
struct EngineLogLine {
    LogLevel level;
    std::string text;
};
EngineLogLine engineLogLine(std::string_view message, rtc::LoggingSeverity severity);

}  // namespace velto::transport
