/*
 * Lists the desktop's monitors for capture and records one of them per stream. A new stream opens
 * nothing until start, which checks its monitor against a newly read list, opens a session
 * recording it and hands the session's PipeWire node to a frame consumer that feeds the sample
 * handler. A closed session, an ended PipeWire stream and a changed monitor all meet in
 * reportStop, which calls the stop handler at most once. A stream serves one run: after stop,
 * start does nothing.
 */
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"

#include <algorithm>
#include <atomic>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/PipeWire/PipeWireScreenStream.h"

namespace velto::host::mutter {

namespace {

// One monitor's stream: the session that records it and the consumer of its frames.
class MutterScreenStream final : public ScreenStream {
public:
    MutterScreenStream(DBusBus bus, std::shared_ptr<DBusConnection> connection, std::chrono::milliseconds answerWait,
                       CaptureDisplay display, ScreenStreamConfiguration configuration, SampleHandler onSample,
                       StopHandler onStop)
        : bus_(std::move(bus)),
          connection_(std::move(connection)),
          answerWait_(answerWait),
          display_(std::move(display)),
          configuration_(configuration),
          onSample_(std::move(onSample)),
          onStop_(std::move(onStop)) {}

    ~MutterScreenStream() override { stop(); }

    // Holds lock_ for the whole set-up, so a stop from another thread waits until it has succeeded
    // or failed. A throw leaves started_ false and the members empty, so start may be called
    // again.
    void start() override {
        std::lock_guard guard(lock_);
        if (started_ || stopped_) return;
        auto connector = MutterMonitorDirectory::connectorForId(display_.id);
        auto monitors = connection_ ? MutterMonitorDirectory::list(*connection_, answerWait_) : std::nullopt;
        if (!monitors) {
            throw CaptureStreamError(CaptureStopCode::monitorListUnavailable, "the monitor list cannot be read");
        }
        auto found = std::find_if(monitors->begin(), monitors->end(),
                                  [&](const MutterMonitor& m) { return m.display.id == display_.id; });
        // The id alone is not enough: a display captured as being at 0,0 that now sits at 1920,0
        // has other bounds and is refused, since the caller still works with the old ones.
        if (!connector || found == monitors->end() || found->display.bounds != display_.bounds) {
            throw CaptureStreamError(CaptureStopCode::displayGone, "the monitor is gone or has moved");
        }
        MutterRemoteDesktopSession::Options options;
        // Exactly one connector is asked for, so the front stream used below is this monitor's.
        options.connectors = {*connector};
        options.cursorMode = configuration_.showsCursor ? CursorMode::embedded : CursorMode::hidden;
        options.timeout = answerWait_;
        options.onClosed = [this] { reportStop(CaptureStopCode::displayGone, "mutter closed the screen cast"); };
        // Mutter goes on with the stream of a monitor that was switched off or moved, without
        // pictures: such a stream ends here, as it would on X11.
        options.onMonitorsChanged = [this] { checkMonitor(); };
        std::string error;
        auto session = MutterRemoteDesktopSession::open(bus_, std::move(options), &error);
        if (!session) {
            throw CaptureStreamError(CaptureStopCode::displayGone, "the screen cast cannot start: " + error);
        }
        auto frames = std::make_unique<PipeWireScreenStream>(
            PipeWireSource{session->streams().front().nodeId, -1}, configuration_, onSample_,
            [this](std::int64_t code) { reportStop(code, "the PipeWire stream ended"); });
        frames->start();
        session_ = std::move(session);
        frames_ = std::move(frames);
        started_ = true;
        // Set last: until then checkMonitor and reportStop return at once, so a handler firing
        // during the set-up neither reports a stop nor uses up the single report.
        running_ = true;
    }

    void stop() override {
        std::unique_ptr<PipeWireScreenStream> frames;
        std::unique_ptr<MutterRemoteDesktopSession> session;
        {
            // Only the flags and the ownership change under the lock; the waits for the other
            // threads come after it is released. Setting reported_ keeps a stop that was asked for
            // from reaching onStop_. A second call finds both pointers empty and does nothing.
            std::lock_guard guard(lock_);
            stopped_ = true;
            reported_ = true;
            frames = std::move(frames_);
            session = std::move(session_);
        }
        // Each waits for its own thread, so no handler runs once this returns.
        if (frames) frames->stop();
        // The session goes after the frames, because the consumer reads from the node that the
        // session provides.
        session.reset();
    }

private:
    // Session thread.
    void checkMonitor() {
        if (!running_) return;
        auto monitors = MutterMonitorDirectory::list(*connection_);
        if (!monitors) return;  // unknown: the registrar's owner looks again
        // Stricter than the check in start: the pixel size counts too, so a mode change that
        // leaves the bounds alone still ends the stream.
        bool same = std::any_of(monitors->begin(), monitors->end(), [&](const MutterMonitor& m) {
            return m.display.id == display_.id && m.display.bounds == display_.bounds &&
                   m.display.pixelWidth == display_.pixelWidth && m.display.pixelHeight == display_.pixelHeight;
        });
        if (!same) reportStop(CaptureStopCode::displayGone, "the monitor is gone or has changed");
    }

    // Both the session's and the PipeWire stream's handlers come here, and the exchange lets just
    // the first one through. running_ is tested before it, so an early event does not mark the
    // stop as reported.
    void reportStop(std::int64_t code, const char* why) {
        // Before start returned, its failure is thrown instead.
        if (!running_ || reported_.exchange(true)) return;
        captureLog().notice(std::string("screen cast of display ") + std::to_string(display_.id) +
                            " ended: " + why);
        if (onStop_) onStop_(code);
    }

    const DBusBus bus_;
    const std::shared_ptr<DBusConnection> connection_;
    const std::chrono::milliseconds answerWait_;
    const CaptureDisplay display_;
    const ScreenStreamConfiguration configuration_;
    const SampleHandler onSample_;
    const StopHandler onStop_;

    std::mutex lock_;
    bool started_ = false;
    bool stopped_ = false;
    // Atomic because the handlers read these two flags without taking lock_.
    std::atomic<bool> running_ = false;
    std::atomic<bool> reported_ = false;
    std::unique_ptr<MutterRemoteDesktopSession> session_;
    std::unique_ptr<PipeWireScreenStream> frames_;
};

}  // namespace

// Opens the shared connection on first use and again once it has closed; the mutex keeps
// concurrent callers from opening two. The result may be null, and the next call then tries again.
// A stream made earlier keeps the connection it was given.
std::shared_ptr<DBusConnection> MutterScreenCaptureBackend::connection() {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->isClosed()) connection_ = DBusConnection::open(bus_);
    return connection_;
}

// No value means that mutter could not be asked or did not answer; an empty list means that it
// answered with no monitors.
std::optional<std::vector<CaptureDisplay>> MutterScreenCaptureBackend::shareableDisplays() {
    auto bus = connection();
    if (!bus) return std::nullopt;
    auto monitors = MutterMonitorDirectory::list(*bus, answerWait_);
    if (!monitors) return std::nullopt;
    std::vector<CaptureDisplay> displays;
    for (const auto& monitor : *monitors) displays.push_back(monitor.display);
    return displays;
}

// A missing connection is not reported here: the stream takes the null pointer, and its start
// throws monitorListUnavailable.
std::unique_ptr<ScreenStream> MutterScreenCaptureBackend::makeStream(const CaptureDisplay& display,
                                                                     const ScreenStreamConfiguration& configuration,
                                                                     ScreenStream::SampleHandler onSample,
                                                                     ScreenStream::StopHandler onStop) {
    return std::make_unique<MutterScreenStream>(bus_, connection(), answerWait_, display, configuration,
                                                std::move(onSample), std::move(onStop));
}

}  // namespace velto::host::mutter
