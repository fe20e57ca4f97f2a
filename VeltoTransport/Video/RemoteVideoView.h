#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QImage>
#include <QWidget>

#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"
#include "VeltoTransport/Video/DecodedFrameEvidence.h"
#include "VeltoTransport/Video/FrameObserver.h"
#include "VeltoTransport/Video/RemoteVideoTrackRenderer.h"
#include "VeltoTransport/Video/RendererSubmissionProxy.h"

namespace velto::transport {

// A size in pixels.
struct VideoSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// A size owned by the caller that the view writes; the view reads it first and writes only a
// different value.
struct VideoSizeBinding {
    std::function<VideoSize()> get;
    std::function<void(VideoSize)> set;
};

// Shows a received video track and reports what it shows: the displayed size (through the
// binding), every decoded and every rendered frame, the time each hand-over to the picture
// takes (into the support diagnostics, as `rendererSubmission`, at most once a second) and,
// while asked with a session identifier, one `DecodedFrameEvidence` per frame. The picture is
// fitted into the widget with its aspect ratio, centred, never cropped.
//
// The widget lives on the user-interface thread. Frames arrive on the engine's rendering
// thread, where `onDecodedFrame`, `onRenderedFrame` and `onDecodedFrameEvidence` are called;
// the binding is written on the user-interface thread.
class RemoteVideoView final : public QWidget {
public:
    struct Configuration {
        RemoteVideoTrack track;
        VideoSizeBinding videoSize;
        std::function<void()> onRenderedFrame;
        std::function<void(std::int64_t width, std::int64_t height)> onDecodedFrame;
        // No evidence unless both are given.
        std::optional<UUID> evidenceSessionID;
        std::function<void(const DecodedFrameEvidence&)> onDecodedFrameEvidence;
    };

    explicit RemoteVideoView(Configuration configuration, QWidget* parent = nullptr,
                             SupportDiagnostics& diagnostics = SupportDiagnostics::shared());
    ~RemoteVideoView() override;

    // The caller's view was evaluated again. With the same track and session identifier only
    // the handlers change and the evidence sequence runs on; otherwise the view attaches anew
    // and the sequence starts again at 1.
    void reconfigure(Configuration configuration);

    // The newest picture, unrotated into its displayed orientation; null before the first.
    QImage currentImage() const;
    // Where the picture is painted inside the widget.
    QRectF pictureRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Surface;

    void attach();
    void detach();
    void applyHandlers();
    void writeVideoSize(double width, double height);

    Configuration configuration_;
    SupportDiagnostics& diagnostics_;
    std::shared_ptr<Surface> surface_;
    std::shared_ptr<FrameObserver> observer_;
    std::shared_ptr<RendererSubmissionProxy> renderer_;
    std::unique_ptr<RemoteVideoTrackRenderer> attachment_;
    RemoteVideoTrack attachedTrack_;
    std::optional<UUID> attachedSessionID_;
};

}  // namespace velto::transport
