/*
 * Passes the engine's decoded frames to a plain callback. Attaching wraps the handler in a
 * renderer, registers that on the track and ties the registration to the returned object, so the
 * caller has to keep that object for as long as it wants frames.
 */
#include "VeltoTransport/Media/RemoteFrameSink.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Video/DecodedFrameEngine.h"

namespace velto::transport {

namespace {

class PlanesRenderer final : public VideoRenderer {
public:
    explicit PlanesRenderer(RemoteFrameSink::Handler handler) : handler_(std::move(handler)) {}

    void setSize(double, double) override {}

    void renderFrame(const DecodedFrame* decoded) override {
        if (!decoded) return;
        try {
            const auto& frame = decoded->engine().frame;
            // This reference keeps the converted planes alive while the handler reads them through
            // raw pointers; a handler that needs the pixels later must copy them.
            auto i420 = frame.video_frame_buffer()->ToI420();
            if (!i420) return;
            handler_(DecodedI420Frame{i420->width(), i420->height(), frame.timestamp_us(), frame.timestamp(),
                                      i420->DataY(), i420->DataU(), i420->DataV(), i420->StrideY(), i420->StrideU(),
                                      i420->StrideV()});
        } catch (const std::exception& error) {
            Log(logsubsystem::transport, "video").error(std::string("decoded frame handler failed: ") + error.what());
        }
    }

private:
    RemoteFrameSink::Handler handler_;
};

}  // namespace

std::unique_ptr<RemoteFrameSink> RemoteFrameSink::attach(const RemoteVideoTrack& track, Handler handler) {
    auto renderer = RemoteVideoTrackRenderer::add(track, std::make_shared<PlanesRenderer>(std::move(handler)));
    if (!renderer) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<RemoteFrameSink>(new RemoteFrameSink(std::move(renderer)));
}

RemoteFrameSink::RemoteFrameSink(std::unique_ptr<RemoteVideoTrackRenderer> renderer) : renderer_(std::move(renderer)) {}

RemoteFrameSink::~RemoteFrameSink() = default;

}  // namespace velto::transport
