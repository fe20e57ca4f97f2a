/*
 * Shows a remote video track in a Qt widget. Frames are converted to images on the rendering
 * thread and stored behind a lock; painting and size changes are queued to the widget's own
 * thread. attach builds the chain of observer, surface and renderer for the configured track, and
 * detach takes it down, starting at the track. The surface outlives these rebuilds, so the last
 * picture stays until another replaces it.
 */
#include "VeltoTransport/Video/RemoteVideoView.h"

#include <algorithm>
#include <mutex>

#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QTransform>

namespace velto::transport {

// The picture itself: turns each frame into an image on the rendering thread and asks the
// widget to repaint.
class RemoteVideoView::Surface final : public VideoRenderer {
public:
    explicit Surface(RemoteVideoView* view) : view_(view) {}

    void setSize(double, double) override {}

    void renderFrame(const DecodedFrame* frame) override {
        if (!frame || frame->width() <= 0 || frame->height() <= 0) return;
        QImage image(static_cast<int>(frame->width()), static_cast<int>(frame->height()), QImage::Format_RGB32);
        // QImage chooses the row length, so its own bytesPerLine is passed as the stride. A failed
        // conversion leaves the previous picture in place.
        if (image.isNull() || !frame->toBGRA(image.bits(), image.bytesPerLine())) return;
        if (const int degrees = frame->rotationDegrees(); degrees != 0) {
            // Turned here once per frame, so painting needs no rotation; at 90 or 270 degrees the
            // image's width and height change places.
            image = image.transformed(QTransform().rotate(degrees));
        }
        {
            // Conversion and rotation are already done, so the lock covers just the move and a
            // repaint hardly waits for it.
            std::lock_guard guard(lock_);
            image_ = std::move(image);
        }
        // Widgets may be touched only on the user-interface thread, hence the queued call. The
        // QPointer turns null if the widget is destroyed before the call runs.
        QMetaObject::invokeMethod(view_, [view = QPointer<RemoteVideoView>(view_)] {
            if (view) view->update();
        }, Qt::QueuedConnection);
    }

    QImage image() const {
        std::lock_guard guard(lock_);
        // The copy shares its pixels with the stored image. A later frame puts a new image in
        // place instead of writing into this one, so the caller can draw it without the lock.
        return image_;
    }

private:
    RemoteVideoView* view_;
    mutable std::mutex lock_;
    QImage image_;
};

RemoteVideoView::RemoteVideoView(Configuration configuration, QWidget* parent, SupportDiagnostics& diagnostics)
    : QWidget(parent), configuration_(std::move(configuration)), diagnostics_(diagnostics),
      surface_(std::make_shared<Surface>(this)) {
    // Qt no longer clears the background before painting, so paintEvent has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    attach();
}

// Detaching first stops the frames while the members they pass through still exist.
RemoteVideoView::~RemoteVideoView() { detach(); }

void RemoteVideoView::reconfigure(Configuration configuration) {
    // Stored before attach, which compares the new configuration with what is attached now.
    configuration_ = std::move(configuration);
    attach();
}

void RemoteVideoView::attach() {
    // With the same track and session, just the handlers are exchanged; the observer keeps its
    // last size and its evidence numbering. Without a track, attachment_ is null and everything
    // below runs again.
    if (attachment_ && attachedTrack_ == configuration_.track && attachedSessionID_ == configuration_.evidenceSessionID) {
        applyHandlers();
        return;
    }
    detach();
    // A fresh observer reports the size with its first frame, even if unchanged, and numbers
    // evidence from 1 again.
    observer_ = std::make_shared<FrameObserver>();
    // Runs on the rendering thread, so the write to the binding is queued to the widget's thread.
    observer_->setSizeHandler([view = QPointer<RemoteVideoView>(this)](double width, double height) {
        QMetaObject::invokeMethod(view, [view, width, height] {
            if (view) view->writeVideoSize(width, height);
        }, Qt::QueuedConnection);
    });
    attachedTrack_ = configuration_.track;
    attachedSessionID_ = configuration_.evidenceSessionID;
    applyHandlers();
    renderer_ = std::make_shared<RendererSubmissionProxy>(
        surface_, observer_, uptimeNanoseconds, [&diagnostics = diagnostics_](double milliseconds) {
            diagnostics.record(SupportEvent::latency(SupportStage::rendererSubmission, milliseconds));
        });
    // Added last, because frames can arrive from here on and need the handlers and the renderer in
    // place. Null when the configuration has no track.
    attachment_ = RemoteVideoTrackRenderer::add(attachedTrack_, renderer_);
}

void RemoteVideoView::detach() {
    // Removing the renderer waits for a frame on its way through, so none reaches what follows.
    attachment_.reset();
    renderer_.reset();
    attachedTrack_ = {};
    attachedSessionID_.reset();
}

void RemoteVideoView::applyHandlers() {
    observer_->setFrameHandler(configuration_.onRenderedFrame);
    observer_->setDecodedFrameHandler(configuration_.onDecodedFrame);
    // Evidence needs both a session and a receiver; clearing the handler otherwise spares the
    // sampling of each frame.
    if (configuration_.evidenceSessionID && configuration_.onDecodedFrameEvidence) {
        observer_->setEvidenceHandler(
            EvidenceObservation{*configuration_.evidenceSessionID, configuration_.onDecodedFrameEvidence});
    } else {
        observer_->setEvidenceHandler(std::nullopt);
    }
}

void RemoteVideoView::writeVideoSize(double width, double height) {
    const VideoSize size{width, height};
    auto& binding = configuration_.videoSize;
    // An unchanged size stops here, which avoids a needless write and a new layout. Without a
    // getter there is nothing to compare, so each report is written.
    if (binding.get && binding.get() == size) return;
    if (binding.set) binding.set(size);
    // sizeHint follows the video size, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QImage RemoteVideoView::currentImage() const { return surface_->image(); }

// Fits the picture into the widget, centred and with its proportions kept. A 1920 x 1080 video in
// an 800 x 800 widget gets the scale min(0.417, 0.741), so it becomes 800 x 450 and starts 175
// below the top.
QRectF RemoteVideoView::pictureRect() const {
    const QRectF area = rect();
    VideoSize size = configuration_.videoSize.get ? configuration_.videoSize.get() : VideoSize{};
    // The binding may be absent or not yet written; the stored image, already rotated, then gives
    // the proportions.
    if (size.width <= 0 || size.height <= 0) {
        const auto image = currentImage();
        size = {static_cast<double>(image.width()), static_cast<double>(image.height())};
    }
    // Without a usable size the whole area is returned, which also avoids a division by zero.
    if (size.width <= 0 || size.height <= 0 || area.isEmpty()) return area;
    const double scale = std::min(area.width() / size.width, area.height() / size.height);
    const QSizeF fitted(size.width * scale, size.height * scale);
    return QRectF(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

QSize RemoteVideoView::sizeHint() const {
    const VideoSize size = configuration_.videoSize.get ? configuration_.videoSize.get() : VideoSize{};
    if (size.width > 0 && size.height > 0) return QSize(static_cast<int>(size.width), static_cast<int>(size.height));
    // Gives the layout a 16:9 size until the video's own is known.
    return QSize(640, 360);
}

void RemoteVideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Supplies the bars beside the picture, and the whole content before the first frame.
    painter.fillRect(rect(), Qt::black);
    const auto image = currentImage();
    if (image.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), image);
}

}  // namespace velto::transport
