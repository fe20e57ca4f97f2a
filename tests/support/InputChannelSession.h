/*
 * Surrounds a DesktopInputChannel with plain fields and a scripted capture, so that a test decides
 * what the channel finds and can read back what it did. The session struct holds that state and
 * hands it to the channel along with callbacks, which read the connection flags or record end
 * reasons and held-back calls. A test sets the fields, calls speakCanvas if it wants a canvas
 * session, then passes encoded bytes to receive, which blocks until the channel's coroutine has
 * finished on the loop. Nothing here locks, so change fields between receive calls or from the
 * capture's hook.
 */
#pragma once

// The input channel's view of a session, over a capture whose validity, screen state and active
// bounds the test sets.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Input/DesktopInputChannel.h"
#include "support/EngineLoop.h"

namespace velto::host::testing {

// A capture whose validity, screen state and active bounds the test sets; nothing else of it
// is used by the input channel.
class FakeCapture final : public ScreenCaptureSession {
public:
    bool valid = true;
    bool screenAvailable = true;
    std::optional<DesktopRect> activeBounds = DesktopRect{0, 0, 1000, 500};
    // Runs while the channel waits for the bounds, as other calls on the executor would.
    std::function<void()> duringWait;
    // Invalidates the capture between the channel's checks and the injection.
    bool invalidateBeforeInjection = false;

    bool isValid() const override { return valid; }
    bool isScreenAvailable() const override { return screenAvailable; }
    // The flag drops before the step runs, so a step that asks isValid already gets false. The
    // step runs even if the capture was invalid before.
    void invalidate(const std::function<void()>& step) override {
        valid = false;
        step();
    }
    bool performIfValid(const std::function<void()>& step) override {
        // An earlier isValid call could still return true, yet the step is skipped here and the
        // caller gets false. The capture then stays invalid until a test sets valid again.
        if (invalidateBeforeInjection) valid = false;
        if (!valid) return false;
        step();
        return true;
    }
    Awaitable<std::optional<DesktopRect>> activeCaptureBounds() override {
        // The hook runs before activeBounds is read, so bounds it changes are the ones returned.
        if (duringWait) duringWait();
        co_return activeBounds;
    }

    Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource>, GiveUpHandler) override { unused(); }
    Awaitable<void> stop() override { unused(); }
    Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy) override { unused(); }
    Awaitable<void> setExcludesHostApplication(bool) override { unused(); }
    Awaitable<void> handleSystemEvent(HostSystemEvent) override { unused(); }
    Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID) override { unused(); }
    Awaitable<std::optional<DesktopLayout>> desktopLayout() override { unused(); }
    Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() override { unused(); }
    Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() override { unused(); }
    Awaitable<CaptureSize> outputSize() override { unused(); }
    Awaitable<DesktopRect> captureBounds() override { unused(); }
    Awaitable<HostReadinessSnapshot> displayReadiness() override { unused(); }
    Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t) override { unused(); }

private:
    // The overrides that call this contain no co_return, so they are ordinary functions and throw
    // at the call itself, not when the result is awaited.
    [[noreturn]] static void unused() { throw std::logic_error("not used by the input channel"); }
};

// The coordinator's fields, as the channel sees them.
template <class Poster>
struct InputChannelSession {
    // The parameter hides the member and is empty once moved from, so the injector takes
    // this->poster. That works because poster is declared before injector and is therefore
    // initialised first.
    explicit InputChannelSession(std::shared_ptr<Poster> poster, DesktopRect bounds = {0, 0, 1000, 500})
        : poster(std::move(poster)), injector(std::make_shared<InputInjector>(bounds, AuthorizationTier::full, this->poster)) {}
    // The channel's callbacks capture this, so a copy's callbacks would still point at the
    // original session.
    InputChannelSession(const InputChannelSession&) = delete;
    InputChannelSession& operator=(const InputChannelSession&) = delete;

    UUID sessionID = UUID::random();
    std::optional<std::int64_t> desktopCanvasVersion;
    std::shared_ptr<Poster> poster;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<FakeCapture> fake = std::make_shared<FakeCapture>();
    // The same object as fake: tests flip its switches through fake while the channel sees the
    // base type.
    std::shared_ptr<ScreenCaptureSession> capture = fake;
    std::optional<DesktopLayout> desktopLayout;
    bool desktopInputReady = false;
    bool finished = false;
    bool connected = true;
    bool emergencyStopped = false;
    std::vector<std::string> endReasons;
    int heldBack = 0;

    // Declared last because its initialiser uses the members above, which must already be
    // constructed.
    DesktopInputChannel channel{sessionID,
                                desktopCanvasVersion,
                                injector,
                                capture,
                                desktopLayout,
                                desktopInputReady,
                                finished,
                                [this] { return connected; },
                                [this] { return emergencyStopped; },
                                [this](std::string reason) -> boost::asio::awaitable<void> {
                                    endReasons.push_back(std::move(reason));
                                    co_return;
                                },
                                [this]() -> boost::asio::awaitable<void> {
                                    ++heldBack;
                                    co_return;
                                }};

    // A canvas session whose client accepted the layout.
    void speakCanvas() {
        desktopCanvasVersion = 1;
        DesktopLayout layout;
        layout.sessionID = sessionID;
        layout.frameWidth = 1000;
        layout.frameHeight = 500;
        layout.desktopBounds = {0, 0, 1000, 500};
        layout.displays = {{1, {0, 0, 1000, 500}, {0, 0, 1000, 500}, 1000, 500, true}};
        // Session and injector get the same layout, since updating one alone would leave them
        // disagreeing.
        desktopLayout = layout;
        injector->desktopLayout = layout;
        desktopInputReady = true;
    }

    // Rethrows what the coroutine throws, and throws std::runtime_error itself after the loop's
    // default 20 s.
    void receive(EngineLoop& loop, const Bytes& message) { loop.await(channel.handleInputMessage(message)); }
    // Passing another id builds a message that names a different session.
    Bytes canvasMessage(const InputEvent& event, std::optional<UUID> id = std::nullopt) {
        return DesktopInput(id.value_or(sessionID), event).encoded();
    }
};

}  // namespace velto::host::testing
