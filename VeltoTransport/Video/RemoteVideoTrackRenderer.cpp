/*
 * Connects a renderer to a remote track for as long as the returned object lives. The engine holds
 * the sink by plain pointer, so Engine sits on the heap at a fixed address and the destructor
 * takes it off the track before freeing it. Each frame arrives in OnFrame, is wrapped as a
 * DecodedFrame and is handed on within the same call.
 */
#include "VeltoTransport/Video/RemoteVideoTrackRenderer.h"

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Video/DecodedFrameEngine.h"

namespace velto::transport {

struct RemoteVideoTrackRenderer::Engine final : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    std::shared_ptr<webrtc::VideoTrackInterface> track;
    std::shared_ptr<VideoRenderer> renderer;

    void OnFrame(const webrtc::VideoFrame& frame) override {
        try {
            // Copying the engine's frame shares its pixel buffer. The wrapper is a local, so a
            // renderer that needs the frame after returning must copy the DecodedFrame, not keep
            // the pointer.
            const auto decoded = decodedFrame(frame);
            renderer->renderFrame(&decoded);
        } catch (const std::exception& error) {
            // Nothing may be thrown into the engine's thread.
            Log(logsubsystem::transport, "video").error(std::string("renderer failed: ") + error.what());
        }
    }
};

std::unique_ptr<RemoteVideoTrackRenderer> RemoteVideoTrackRenderer::add(const RemoteVideoTrack& track,
                                                                         std::shared_ptr<VideoRenderer> renderer) {
    if (!track.track || !renderer) return nullptr;
    auto engine = std::make_unique<Engine>();
    engine->track = track.track;
    engine->renderer = std::move(renderer);
    // Frames may arrive on another thread as soon as the sink is added, so track and renderer are
    // set before this call.
    engine->track->AddOrUpdateSink(engine.get(), rtc::VideoSinkWants());
    // The constructor is private, which std::make_unique cannot reach. Moving the unique_ptr
    // leaves the registered address unchanged.
    return std::unique_ptr<RemoteVideoTrackRenderer>(new RemoteVideoTrackRenderer(std::move(engine)));
}

RemoteVideoTrackRenderer::RemoteVideoTrackRenderer(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

// The track's RemoveSink waits until a frame being handed over has come out.
RemoteVideoTrackRenderer::~RemoteVideoTrackRenderer() { engine_->track->RemoveSink(engine_.get()); }

}  // namespace velto::transport
