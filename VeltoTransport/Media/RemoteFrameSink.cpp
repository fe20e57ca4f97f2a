#include "VeltoTransport/Media/RemoteFrameSink.h"

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

#include "VeltoCore/Support/Log.h"

namespace velto::transport {

struct RemoteFrameSink::Engine final : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    std::shared_ptr<webrtc::VideoTrackInterface> track;
    Handler handler;

    void OnFrame(const webrtc::VideoFrame& frame) override {
        try {
            auto i420 = frame.video_frame_buffer()->ToI420();
            if (!i420) return;
            handler(DecodedI420Frame{i420->width(), i420->height(), frame.timestamp_us(), frame.timestamp(),
                                     i420->DataY(), i420->DataU(), i420->DataV(), i420->StrideY(), i420->StrideU(),
                                     i420->StrideV()});
        } catch (const std::exception& error) {
            Log(logsubsystem::transport, "video").error(std::string("decoded frame handler failed: ") + error.what());
        }
    }
};

std::unique_ptr<RemoteFrameSink> RemoteFrameSink::attach(const RemoteVideoTrack& track, Handler handler) {
    if (!track.track) return nullptr;
    auto engine = std::make_unique<Engine>();
    engine->track = track.track;
    engine->handler = std::move(handler);
    engine->track->AddOrUpdateSink(engine.get(), rtc::VideoSinkWants());
    return std::unique_ptr<RemoteFrameSink>(new RemoteFrameSink(std::move(engine)));
}

RemoteFrameSink::RemoteFrameSink(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

RemoteFrameSink::~RemoteFrameSink() { engine_->track->RemoveSink(engine_.get()); }

}  // namespace velto::transport
