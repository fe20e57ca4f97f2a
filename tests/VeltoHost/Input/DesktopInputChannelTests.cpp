/*
 * Sends encoded pointer events through a desktop input channel in a fake session and checks what
 * is posted to the system, why the session ends and whether input stays ready. Most checks are
 * rows of one table: the test presses the left button, lets the row change the session, builds the
 * message from that changed session and then delivers it. The held button makes a dropped event
 * visible, since letting go of it posts a release. Two separate tests start without a held button
 * and cover input after an unlock and a session without injector or capture.
 */
#include "VeltoHost/Input/DesktopInputChannel.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Input/RecordingEventPoster.h"
#include "support/EngineLoop.h"
#include "support/InputChannelSession.h"

namespace velto::host {
namespace {

using Session = testing::InputChannelSession<RecordingEventPoster>;

const InputEvent centre = InputEvent::PointerMove{0.5, 0.5};
const InputEvent pressLeft = InputEvent::PointerButton{MouseButton::left, true, 0.25, 0.25};

// The left button is held, so a move drags.
std::vector<SystemInputEvent> moveTo(double x, double y) {
    return {MouseEvent{MouseEventType::leftMouseDragged, MouseButton::left, {x, y}, 0}};
}
// The release comes where the button was pressed, 0.25 of 1000 and of 500, and not at the centre.
// A dropped move therefore leaves the pointer position alone.
const std::vector<SystemInputEvent> leftUpAtQuarter{
    MouseEvent{MouseEventType::leftMouseUp, MouseButton::left, {250, 125}, 1}};

struct Case {
    std::string name;
    std::function<void(Session&)> arrange;
    // Called after arrange, so the message is built from the session as the row has changed it.
    std::function<Bytes(Session&)> message;
    // Posted after the held left button was pressed.
    std::vector<SystemInputEvent> posted;
    // Empty means that the session goes on.
    std::vector<std::string> endReasons = {};
    bool readyAfter = true;
};

std::vector<Case> cases() {
    // A bare event is just the encoded event, while a wrapped one is built by the session and
    // carries its identifier.
    auto bare = [](const InputEvent& event) { return [event](Session&) { return event.encoded(); }; };
    auto wrapped = [](const InputEvent& event) { return [event](Session& s) { return s.canvasMessage(event); }; };
    auto plain = [](Session& s) { s.desktopInputReady = false; };
    return {
        {"a bare move without canvas support goes to the centre of the captured display", plain, bare(centre),
         moveTo(500, 250), {}, false},
        {"the bounds are refreshed from the capture before each event",
         [](Session& s) {
             s.desktopInputReady = false;
             // The left edge at 1920 plus half of 1920 gives 2880, and half of 1080 gives 540. The
             // old bounds would have given 500 and 250.
             s.fake->activeBounds = DesktopRect{1920, 0, 1920, 1080};
         },
         bare(centre), moveTo(2880, 540), {}, false},
        {"an undecodable bare event ends the session with protocol and leaves release to the teardown", plain,
         [](Session&) { return Bytes{'{', '}'}; }, {}, {"protocol"}, false},
        {"with canvas version 1 a bare event releases what is held and ends with desktop_input",
         [](Session& s) { s.speakCanvas(); }, bare(centre), leftUpAtQuarter, {"desktop_input"}},
        {"another session's identifier releases what is held and ends with desktop_input",
         [](Session& s) { s.speakCanvas(); },
         [](Session& s) { return s.canvasMessage(centre, UUID::random()); }, leftUpAtQuarter, {"desktop_input"}},
        {"input before desktop input is ready is ignored",
         [](Session& s) {
             s.speakCanvas();
             // Nothing is posted, not even a release: input that comes too early is ignored and
             // what is held stays held.
             s.desktopInputReady = false;
         },
         wrapped(centre), {}, {}, false},
        {"ready canvas input is injected through the layout", [](Session& s) { s.speakCanvas(); }, wrapped(centre),
         moveTo(500, 250)},
        {"an invalid capture at arrival releases, clears readiness and ends with desktop_changed",
         [](Session& s) {
             s.speakCanvas();
             // The capture is already invalid when the message arrives, which ends the session.
             // The same loss during the wait, in a later row, only drops the event.
             s.fake->valid = false;
         },
         wrapped(centre), leftUpAtQuarter, {"desktop_changed"}, false},
        {"a locked screen drops the event and releases what is held",
         [](Session& s) {
             s.speakCanvas();
             s.fake->screenAvailable = false;
         },
         wrapped(centre), leftUpAtQuarter},
        {"a recovering capture without active bounds drops the event and releases",
         [](Session& s) {
             s.speakCanvas();
             s.fake->activeBounds.reset();
         },
         wrapped(centre), leftUpAtQuarter},
        {"an emergency stop during the wait drops the event and releases",
         [](Session& s) {
             s.speakCanvas();
             // The hook runs while the channel is waiting, after the checks made on arrival have
             // passed. The state has to be checked again after the wait, or the event would still
             // be injected.
             s.fake->duringWait = [&s] { s.emergencyStopped = true; };
         },
         wrapped(centre), leftUpAtQuarter},
        {"the session ending during the wait drops the event and releases",
         [](Session& s) {
             s.speakCanvas();
             s.fake->duringWait = [&s] { s.finished = true; };
         },
         wrapped(centre), leftUpAtQuarter},
        {"the machine leaving its connected state during the wait drops the event and releases",
         [](Session& s) {
             s.speakCanvas();
             s.fake->duringWait = [&s] { s.connected = false; };
         },
         wrapped(centre), leftUpAtQuarter},
        {"the capture going invalid during the wait drops the event and releases; the session goes on",
         [](Session& s) {
             s.speakCanvas();
             // Unlike an invalid capture on arrival, this gives no end reason and leaves readiness
             // set.
             s.fake->duringWait = [&s] { s.fake->valid = false; };
         },
         wrapped(centre), leftUpAtQuarter},
        {"a capture invalidated just before the injection releases and clears readiness",
         [](Session& s) {
             s.speakCanvas();
             // The last moment at which the capture can be lost, after the checks that follow the
             // wait. Readiness is cleared here, but the session does not end.
             s.fake->invalidateBeforeInjection = true;
         },
         wrapped(centre), leftUpAtQuarter, {}, false},
        {"a session not connected drops the event silently",
         [](Session& s) {
             s.speakCanvas();
             // Not connected already on arrival, so the button is not let go of; when the
             // connection is lost during the wait, it is.
             s.connected = false;
         },
         wrapped(centre), {}},
    };
}

class DesktopInputChannelTable : public ::testing::TestWithParam<Case> {};

TEST_P(DesktopInputChannelTable, DecidesWhetherInputIsInjected) {
    const Case& c = GetParam();
    EngineLoop loop;
    Session session(std::make_shared<RecordingEventPoster>());
    // Something held down, to see when it is let go of.
    session.injector->inject(pressLeft);
    // Takes the press out of the recording, so that the comparison below sees only what the
    // message caused.
    session.poster->take();
    c.arrange(session);
    session.receive(loop, c.message(session));
    EXPECT_EQ(session.poster->take(), c.posted);
    EXPECT_EQ(session.endReasons, c.endReasons);
    if (session.desktopCanvasVersion == 1) {
        EXPECT_EQ(session.desktopInputReady, c.readyAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, DesktopInputChannelTable, ::testing::ValuesIn(cases()), [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in these names, so every other
    // character becomes an underscore. The names must still differ after that. The cast is needed
    // because std::isalnum is undefined for negative values.
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(DesktopInputChannel, InputIsInjectedAgainOnceTheScreenIsUnlocked) {
    EngineLoop loop;
    Session session(std::make_shared<RecordingEventPoster>());
    session.speakCanvas();
    session.fake->screenAvailable = false;
    session.receive(loop, session.canvasMessage(centre));
    // No button is held here, so the dropped event has nothing to release and posts nothing at
    // all.
    EXPECT_TRUE(session.poster->take().empty());
    EXPECT_EQ(session.heldBack, 1) << "the session is told, to say why";
    session.fake->screenAvailable = true;
    session.receive(loop, session.canvasMessage(centre));
    // With no button down the same event is a plain move and not a drag. The locked screen did not
    // end the session or clear its readiness.
    EXPECT_EQ(session.poster->take(),
              (std::vector<SystemInputEvent>{MouseEvent{MouseEventType::mouseMoved, MouseButton::left, {500, 250}, 0}}));
}

TEST(DesktopInputChannel, WithoutInjectorOrCaptureNothingHappens) {
    EngineLoop loop;
    Session session(std::make_shared<RecordingEventPoster>());
    session.injector.reset();
    session.receive(loop, centre.encoded());
    // The injector is put back with the same poster before the capture is taken away, so each half
    // lacks just one part and the one check at the end covers both.
    session.injector = std::make_shared<InputInjector>(DesktopRect{0, 0, 10, 10}, AuthorizationTier::full, session.poster);
    session.capture.reset();
    session.receive(loop, centre.encoded());
    EXPECT_TRUE(session.poster->take().empty());
    EXPECT_TRUE(session.endReasons.empty());
}

}  // namespace
}  // namespace velto::host
