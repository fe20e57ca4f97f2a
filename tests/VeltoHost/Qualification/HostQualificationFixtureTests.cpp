/*
 * Sends made-up key and mouse events to the fixture's view and checks what comes of them: the
 * count of controls, the calls to close, and the number the view draws. The drawing is grabbed as
 * an image, sampled cell by cell and decoded by QualificationMarker, so a test sees what a reader
 * of the screen would see. The tick fills the high 16 bits of that number and the count the low
 * 16. The offscreen application has to exist before a view is made.
 */
#include "VeltoHost/Qualification/HostQualificationFixture.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string>
#include <vector>

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>

#include "VeltoCore/Video/QualificationMarker.h"
#include "support/QtTestApplication.h"

namespace velto::host {
namespace {

// The view is square, so one cell size serves both directions in drawnNumber.
constexpr int side = 240;

// The number the view's drawing shows, read back from the centre of each cell.
std::optional<std::uint32_t> drawnNumber(FixtureView& view) {
    QImage image = view.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    std::vector<std::uint8_t> luma;
    // Taken from the image and not from the view's size, since a grab can have more pixels than
    // the widget has units. Cells are read row by row from the top left.
    const int cell = image.width() / int(QualificationMarker::gridSide);
    for (std::size_t i = 0; i < QualificationMarker::cellCount; ++i) {
        int x = int(i % QualificationMarker::gridSide) * cell + cell / 2;
        int y = int(i / QualificationMarker::gridSide) * cell + cell / 2;
        luma.push_back(image.pixelColor(x, y).value());
    }
    return QualificationMarker::nonce(luma);
}

// f13Repeat is the auto-repeat of a held key. The last value has Qt's Escape code but a native
// keysym of 0, which tells whether the view goes by the one or the other.
enum class Input { f13, f13Repeat, click, escape, otherKey, qtEscapeWithoutNativeKey };

void send(FixtureView& view, Input input) {
    auto key = [&](int qtKey, quint32 keysym, bool repeat) {
        QKeyEvent event(QEvent::KeyPress, qtKey, Qt::NoModifier, 0, keysym, 0, QString(), repeat);
        // sendEvent delivers before it returns, so the event can live on the stack and the caller
        // can check the view right away.
        QCoreApplication::sendEvent(&view, &event);
    };
    switch (input) {
        case Input::f13: key(Qt::Key_F13, XK_F13, false); break;
        case Input::f13Repeat: key(Qt::Key_F13, XK_F13, true); break;
        case Input::escape: key(Qt::Key_Escape, XK_Escape, false); break;
        case Input::otherKey: key(Qt::Key_A, XK_a, false); break;
        case Input::qtEscapeWithoutNativeKey: key(Qt::Key_Escape, 0, false); break;
        case Input::click: {
            QPointF at(10, 10);
            QMouseEvent event(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &event);
            break;
        }
    }
}

TEST(FixtureViewTest, CountsClicksAndFreshF13PressesAndDrawsTheCount) {
    ASSERT_TRUE(velto::testing::offscreenApplication());
    struct Row {
        std::string name;
        std::vector<Input> inputs;
        std::uint16_t startTick, startControls;
        bool withOnClose;
        std::uint16_t expectedControls;
        int expectedCloses;
    };
    using enum Input;
    const std::vector<Row> rows = {
        {"two F13 and a click", {f13, f13, click}, 0, 0, true, 3, 0},
        {"a held F13 counts once", {f13, f13Repeat, f13Repeat}, 0, 0, true, 1, 0},
        {"other keys are ignored", {otherKey, otherKey}, 0, 0, true, 0, 0},
        {"Escape closes and counts nothing", {escape}, 0, 0, true, 0, 1},
        {"Escape without onClose does nothing", {escape, click}, 0, 0, false, 1, 0},
        {"only the key table's Escape closes", {qtEscapeWithoutNativeKey}, 0, 0, true, 0, 0},
        {"the count wraps to zero", {click, f13}, 7, 65535, true, 1, 0},
    };
    for (const auto& row : rows) {
        FixtureView view;
        view.resize(side, side);
        view.tick = row.startTick;
        view.controls = row.startControls;
        int closes = 0;
        // Without this the callback stays empty; Escape must then do nothing, and the click after
        // it still counts.
        if (row.withOnClose) view.onClose = [&] { ++closes; };
        for (auto input : row.inputs) send(view, input);
        EXPECT_EQ(view.controls, row.expectedControls) << row.name;
        EXPECT_EQ(closes, row.expectedCloses) << row.name;
        // In the wrapping row the count goes from 65535 to 0 with the click and to 1 with F13.
        // With tick 7 the drawing must read 7 * 65536 + 1 = 458753, so the wrap must not carry
        // into the tick.
        EXPECT_EQ(drawnNumber(view), (std::uint32_t(row.startTick) << 16) | row.expectedControls) << row.name;
    }
}

TEST(FixtureViewTest, TheTickIsTheHighHalfOfTheDrawnNumber) {
    ASSERT_TRUE(velto::testing::offscreenApplication());
    FixtureView view;
    view.resize(side, side);
    view.controls = 5;
    view.tick = 0xFFFF;
    EXPECT_EQ(drawnNumber(view), 0xFFFF0005u);
    // 0xFFFF goes round to 0 in 16 bits, which leaves just the count of 5 in the drawn number.
    view.advanceTick();
    EXPECT_EQ(view.tick, 0);
    EXPECT_EQ(drawnNumber(view), 5u);
}

TEST(HostQualificationFixtureTest, EscapeClosesTheFixtureWindow) {
    ASSERT_TRUE(velto::testing::offscreenApplication());
    HostQualificationFixture fixture;
    fixture.show(QRect(0, 0, side, side), std::chrono::milliseconds(0));
    ASSERT_NE(fixture.view(), nullptr);
    QPointer<FixtureWindow> window = fixture.window();
    send(*fixture.view(), Input::escape);
    EXPECT_EQ(fixture.window(), nullptr);
    // The fixture forgets its window at once, but the window object is deleted later through a
    // posted event. No event loop runs here, so that event is delivered by hand, and the QPointer
    // then turns null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace velto::host
