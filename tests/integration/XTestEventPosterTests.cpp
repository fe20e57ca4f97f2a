/*
 * Sends input through XTestEventPoster to a real X display and checks what a recording window on
 * that display sees of it. The first fixture injects events straight through an InputInjector; the
 * second feeds encoded events to an input channel session, which may refuse them. Results are read
 * in two ways: as events the window recorded, and as the display's present state of held keys,
 * pointer place and button mask. Reading the recorded events uses them up, so each check sees only
 * what came since the last read, and the order of reads matters.
 */
#include "VeltoHost/Platform/X11/XTestEventPoster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VeltoHost/Input/InputInjector.h"
#include "integration/InputRecordingWindow.h"
#include "support/EngineLoop.h"
#include "support/InputChannelSession.h"

namespace velto::host {
namespace {

using testing::ArrivedEvent;
using testing::InputRecordingWindow;
using Kind = ArrivedEvent::Kind;

const DesktopRect& leftMonitor = testing::inputDisplayLeftMonitor;
const DesktopRect& rightMonitor = testing::inputDisplayRightMonitor;
// The recording window sits in the lower right corner of RIGHT.
constexpr std::int16_t windowX = 3800;
constexpr std::int16_t windowY = 1040;
// Fractions of the right monitor that lead 8 pixels inside the window's corner: (3808 - 1920) /
// 1920 is about 0.983, which maps back to x 3808. Button and wheel tests aim here because the
// window has to be under the pointer to record them.
const InputEvent::PointerMove intoWindow{(windowX + 8 - 1920) / 1920.0, (windowY + 8) / 1080.0};

// Zero is a real key code here, so it cannot double as a mark for "no key".
constexpr std::uint16_t virtualKeyCodeA = 0x00;
constexpr std::uint16_t virtualKeyShift = 0x38;

class XTestEventPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = testing::inputTestDisplay();
        if (!display) GTEST_SKIP() << "no X display (scripts/test starts Xvfb)";
        window = std::make_unique<InputRecordingWindow>(*display, windowX, windowY);
        ASSERT_TRUE(window->isOpen()) << "cannot open X display " << *display;
        poster = std::make_shared<XTestEventPoster>(*display);
        ASSERT_TRUE(poster->isAvailable()) << "the X server has no XTest";
    }

    // Also runs after a skipped SetUp, when there is no window to ask. The poster has to go before
    // the checks, since its end is what releases keys and buttons a test left down. Injectors are
    // locals of the test bodies and are gone by now, so they no longer share it.
    void TearDown() override {
        if (!window) return;
        poster.reset();
        // Nothing may stay pressed after a test.
        EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{});
        // 0x1F00 holds the five button bits of the X pointer mask, from 0x100 for button 1 to
        // 0x1000 for button 5.
        EXPECT_EQ(window->pointer().mask & 0x1F00, 0);
    }

    InputInjector injector(DesktopRect bounds = rightMonitor) {
        return InputInjector(bounds, AuthorizationTier::full, poster);
    }

    // Drops the events of other kinds for good, because events() hands over its record once. To
    // check presses and releases of the same input, call events() once and sort the result instead
    // of calling this twice.
    std::vector<ArrivedEvent> arrived(Kind kind) {
        std::vector<ArrivedEvent> matching;
        for (const auto& event : window->events()) {
            if (event.kind == kind) matching.push_back(event);
        }
        return matching;
    }

    std::unique_ptr<InputRecordingWindow> window;
    std::shared_ptr<XTestEventPoster> poster;
};

TEST_F(XTestEventPosterTest, AMoveToTheMiddleCentresThePointerOnTheCapturedMonitor) {
    struct Row {
        DesktopRect monitor;
        double x, y;
        std::int16_t expectedX, expectedY;
    };
    // The middle of the right monitor is 1920 + 0.5 * 1920 = 2880. A fraction of 1 would give
    // 3840, one pixel too far, so it lands on 3839; -3 and 7 are likewise held to the edges 0 and
    // 1079.
    for (const Row& row : {Row{leftMonitor, 0.5, 0.5, 960, 540}, Row{rightMonitor, 0.5, 0.5, 2880, 540},
                           Row{rightMonitor, 1, 1, 3839, 1079}, Row{leftMonitor, -3, 7, 0, 1079}}) {
        auto input = injector(row.monitor);
        input.inject(InputEvent::PointerMove{row.x, row.y});
        auto pointer = window->pointer();
        EXPECT_EQ(pointer.x, row.expectedX) << row.x << "," << row.y;
        EXPECT_EQ(pointer.y, row.expectedY) << row.x << "," << row.y;
    }
}

TEST_F(XTestEventPosterTest, ShiftAArrivesAsCapitalAAndNoModifierStaysDown) {
    auto input = injector();
    // Shift is named only as a modifier of the key, with no Shift key event before it, so it has
    // to be pressed and released on the client's behalf. The lower-case letter of the last round
    // would fail if that Shift stayed down.
    input.inject(InputEvent::Key{virtualKeyCodeA, true, {KeyModifiers::shift}});
    input.inject(InputEvent::Key{virtualKeyCodeA, false, {KeyModifiers::shift}});
    // Once more with the client pressing Shift itself.
    input.inject(InputEvent::Key{virtualKeyShift, true, {KeyModifiers::shift}});
    input.inject(InputEvent::Key{virtualKeyCodeA, true, {KeyModifiers::shift}});
    input.inject(InputEvent::Key{virtualKeyCodeA, false, {KeyModifiers::shift}});
    input.inject(InputEvent::Key{virtualKeyShift, false, {}});
    // And without Shift.
    input.inject(InputEvent::Key{virtualKeyCodeA, true, {}});
    input.inject(InputEvent::Key{virtualKeyCodeA, false, {}});

    std::vector<std::uint32_t> letters;
    for (const auto& press : arrived(Kind::keyPress)) {
        // Keysyms of Shift and other non-character keys start at 0xFF00, so this keeps just the
        // letters.
        if (press.keysym < 0xFF00) letters.push_back(press.keysym);
    }
    EXPECT_EQ(letters, (std::vector<std::uint32_t>{'A', 'A', 'a'}));
    EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{});
}

TEST_F(XTestEventPosterTest, TextArrivesAsSentAndBorrowedKeycodesAreGivenBack) {
    std::vector<std::uint8_t> borrowed;
    {
        auto input = injector();
        input.inject(InputEvent::Text{"é✓ Ab\n"});
        std::vector<std::uint32_t> keysyms;
        for (const auto& press : arrived(Kind::keyPress)) {
            if (press.keysym == 0xFFE1) continue;  // Shift for the capital
            keysyms.push_back(press.keysym);
            // Latin-1 characters are their own keysyms, so é is 0xE9; others add 0x1000000 to the
            // code point, so U+2713 becomes 0x1002713. The keycodes are kept in order of arrival:
            // é first, then ✓.
            if (press.keysym == 0xE9 || press.keysym == 0x1002713) borrowed.push_back(press.detail);
        }
        EXPECT_EQ(keysyms, (std::vector<std::uint32_t>{0xE9, 0x1002713, ' ', 'A', 'b', 0xFF0D}));
        ASSERT_EQ(borrowed.size(), 2u);

        // The same text again reuses the keycodes it borrowed.
        input.inject(InputEvent::Text{"✓é"});
        auto again = arrived(Kind::keyPress);
        ASSERT_EQ(again.size(), 2u);
        // The second text has the two characters swapped, so keycodes handed out afresh in order
        // of use would not match.
        EXPECT_EQ(again[0].detail, borrowed[1]);
        EXPECT_EQ(again[1].detail, borrowed[0]);
    }
    // Works only after the block above has ended, because the injector shares the poster.
    poster.reset();
    for (auto keycode : borrowed) {
        auto columns = window->mapping(keycode);
        // Zero means no keysym in an X keyboard mapping, so a keycode given back has zeros in all
        // its columns, or no columns.
        EXPECT_TRUE(std::all_of(columns.begin(), columns.end(), [](auto keysym) { return keysym == 0; }))
            << "keycode " << int(keycode) << " still mapped";
    }
}

TEST_F(XTestEventPosterTest, TextTypesWhatItSaysWhileTheClientHoldsShift) {
    auto input = injector();
    input.inject(InputEvent::Key{virtualKeyShift, true, {KeyModifiers::shift}});
    input.inject(InputEvent::Text{"a1"});
    input.inject(InputEvent::Key{virtualKeyShift, false, {}});
    std::vector<std::uint32_t> keysyms;
    for (const auto& press : arrived(Kind::keyPress)) {
        // Shift presses are left out, since only the characters matter. Were the held Shift to act
        // on the text, 'A' would arrive in place of 'a'.
        if (press.keysym != 0xFFE1) keysyms.push_back(press.keysym);
    }
    EXPECT_EQ(keysyms, (std::vector<std::uint32_t>{'a', '1'}));
}

TEST_F(XTestEventPosterTest, ScrollsArriveAsWheelButtonsWithRemaindersCarriedAndClicksCapped) {
    struct Row {
        double dx, dy;
        std::vector<std::uint8_t> buttons;
    };
    // The rows build on each other and must keep their order: 50 pixels give one click and leave
    // 10, which the next 30 fill up to a second click. 25000 pixels would be 625 clicks but stop
    // at 10, and the closing zero row shows that the rest is not delivered later.
    auto input = injector();
    // 40 pixels make one click.
    for (const Row& row : {Row{0, 80, {4, 4}}, Row{0, -120, {5, 5, 5}}, Row{50, 0, {6}}, Row{30, 0, {6}},
                           Row{-39, 0, {}}, Row{0, 25000, std::vector<std::uint8_t>(10, 4)}, Row{0, 0, {}}}) {
        input.inject(InputEvent::Scroll{row.dx, row.dy, intoWindow.x, intoWindow.y});
        std::vector<std::uint8_t> pressed;
        for (const auto& press : arrived(Kind::buttonPress)) {
            pressed.push_back(press.detail);
            EXPECT_EQ(press.rootX, windowX + 8);
        }
        EXPECT_EQ(pressed, row.buttons) << row.dx << "," << row.dy;
    }
}

TEST_F(XTestEventPosterTest, ButtonsArriveWhereThePointerIsAndReleaseAllLetsGoOfEverything) {
    auto input = injector();
    input.inject(InputEvent::PointerButton{MouseButton::left, true, intoWindow.x, intoWindow.y});
    input.inject(InputEvent::PointerButton{MouseButton::right, true, intoWindow.x, intoWindow.y});
    input.inject(InputEvent::Key{virtualKeyCodeA, true, {KeyModifiers::shift, KeyModifiers::control}});
    auto presses = arrived(Kind::buttonPress);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].detail, 1);
    EXPECT_EQ(presses[1].detail, 3);
    EXPECT_NE(window->pointer().mask & XCB_BUTTON_MASK_1, 0);
    // The letter key plus the two modifiers pressed for it.
    EXPECT_EQ(window->keysDown().size(), 3u);

    input.releaseAll();
    EXPECT_EQ(window->pointer().mask & 0x1F00, 0);
    EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{});
    auto releases = arrived(Kind::buttonRelease);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].detail, 1);
    EXPECT_EQ(releases[1].detail, 3);
}

TEST_F(XTestEventPosterTest, DestroyingThePosterLetsGoOfWhatItHeld) {
    {
        auto input = injector();
        // This point is x 2112 on the desktop, outside the window, so the test reads the pointer
        // mask and not recorded events.
        input.inject(InputEvent::PointerButton{MouseButton::middle, true, 0.1, 0.1});
        input.inject(InputEvent::Key{virtualKeyCodeA, true, {KeyModifiers::command}});
        EXPECT_EQ(window->keysDown().size(), 2u);
        EXPECT_NE(window->pointer().mask & XCB_BUTTON_MASK_2, 0);
    }
    // TearDown checks that the poster's end released the key, the modifier and the button.
}

}  // namespace
}  // namespace velto::host

namespace velto::host {
namespace {

using Session = testing::InputChannelSession<XTestEventPoster>;

// The input channel over the real poster: what a locked screen or an emergency stop lets through.
class DesktopInputOnXTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = testing::inputTestDisplay();
        if (!display) GTEST_SKIP() << "no X display (scripts/test starts Xvfb)";
        window = std::make_unique<InputRecordingWindow>(*display, windowX, windowY);
        ASSERT_TRUE(window->isOpen()) << "cannot open X display " << *display;
        session = std::make_unique<Session>(std::make_shared<XTestEventPoster>(*display), rightMonitor);
        session->fake->activeBounds = rightMonitor;
    }

    // Goes through the encoded form, so decoding and the session's checks take part as well.
    void receive(const InputEvent& event) { session->receive(loop, event.encoded()); }

    // Declared first and so destroyed last, after the session that is handed this loop.
    EngineLoop loop;
    std::unique_ptr<InputRecordingWindow> window;
    std::unique_ptr<Session> session;
};

TEST_F(DesktopInputOnXTest, ALockedScreenDropsInputAndReleasesTheHeldButton) {
    receive(InputEvent::PointerButton{MouseButton::left, true, intoWindow.x, intoWindow.y});
    EXPECT_NE(window->pointer().mask & XCB_BUTTON_MASK_1, 0);

    session->fake->screenAvailable = false;
    // The button is looked at only after this further event, which is itself dropped: x stays at
    // 3808 instead of going to 2880.
    receive(InputEvent::PointerMove{0.5, 0.5});
    auto pointer = window->pointer();
    EXPECT_EQ(pointer.mask & 0x1F00, 0) << "the button stayed down";
    EXPECT_EQ(pointer.x, windowX + 8) << "the move got through";

    session->fake->screenAvailable = true;
    receive(InputEvent::PointerMove{0.5, 0.5});
    EXPECT_EQ(window->pointer().x, 2880);
    // A locked screen only suspends input; the session goes on and takes the next move.
    EXPECT_TRUE(session->endReasons.empty());
}

TEST_F(DesktopInputOnXTest, AfterAnEmergencyStopNothingIsInjected) {
    receive(InputEvent::PointerMove{0.25, 0.25});
    receive(InputEvent::Key{virtualKeyCodeA, true, {KeyModifiers::control}});
    EXPECT_EQ(window->keysDown().size(), 2u);
    // Discards the presses made before the stop, which the loop at the end would otherwise count
    // as having got through.
    window->events();

    session->emergencyStopped = true;
    receive(InputEvent::PointerMove{0.75, 0.75});
    receive(InputEvent::Text{"no"});
    receive(InputEvent::PointerButton{MouseButton::right, true, 0.75, 0.75});
    // Still the place of the first move, 1920 + 0.25 * 1920 = 2400; the refused one would give
    // 3360.
    EXPECT_EQ(window->pointer().x, 1920 + 480);
    EXPECT_EQ(window->pointer().mask & 0x1F00, 0);
    // The letter and Control held before the stop must be up too, so releases may be recorded
    // below and only presses are failures.
    EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{});
    for (const auto& event : window->events()) {
        EXPECT_NE(event.kind, Kind::keyPress) << "key " << event.keysym << " got through";
        EXPECT_NE(event.kind, Kind::buttonPress);
    }
}

}  // namespace
}  // namespace velto::host
