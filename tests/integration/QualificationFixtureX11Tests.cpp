// The qualification fixture on a real X server: input that a client sends through the host's
// injection reaches the fixture window, which counts it and draws the new count.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "VeltoCore/Video/QualificationMarker.h"
#include "VeltoHost/Input/InputInjector.h"
#include "VeltoHost/Platform/X11/XTestEventPoster.h"
#include "VeltoHost/Qualification/HostQualificationFixture.h"
#include "integration/InputRecordingWindow.h"

namespace velto::host {
namespace {

// The fixture sits on the LEFT monitor of the input test display.
const DesktopRect& fixtureMonitor = testing::inputDisplayLeftMonitor;
const QRect fixtureGeometry(96, 120, 240, 240);
const InputEvent::PointerMove intoFixture{(96 + 120) / 1920.0, (120 + 120) / 1080.0};

// A widgets application on the xcb platform of `display`, made once for the process; none when
// another Qt application already runs here (ctest runs each test in a process of its own).
QApplication* xcbApplication(const std::string& display) {
    static QApplication* app = [&]() -> QApplication* {
        if (QCoreApplication::instance()) return nullptr;
        static std::string displayArgument = display;
        static int argc = 5;
        static char arg0[] = "velto_integration_tests", arg1[] = "-platform", arg2[] = "xcb", arg3[] = "-display";
        static char* argv[] = {arg0, arg1, arg2, arg3, displayArgument.data(), nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// The number the window shows on the X server's screen, read from the centre of each cell.
std::optional<std::uint32_t> numberOnScreen(QWidget& window) {
    QImage image = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_Grayscale8);
    if (image.width() < fixtureGeometry.width()) return std::nullopt;
    const int cell = image.width() / int(QualificationMarker::gridSide);
    std::vector<std::uint8_t> luma;
    for (std::size_t i = 0; i < QualificationMarker::cellCount; ++i) {
        luma.push_back(image
                           .pixelColor(int(i % QualificationMarker::gridSide) * cell + cell / 2,
                                       int(i / QualificationMarker::gridSide) * cell + cell / 2)
                           .value());
    }
    return QualificationMarker::nonce(luma);
}

// Runs the event loop until the screen shows `expected`; what was last seen otherwise.
std::optional<std::uint32_t> awaitNumberOnScreen(QWidget& window, std::uint32_t expected) {
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<std::uint32_t> seen;
    while (elapsed.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        seen = numberOnScreen(window);
        if (seen == expected) break;
    }
    return seen;
}

TEST(QualificationFixtureOnX11Test, AnInjectedClickAndF13RaiseTheDrawnCountAndEscapeCloses) {
    auto display = testing::inputTestDisplay();
    if (!display) GTEST_SKIP() << "no X display (scripts/test starts Xvfb)";
    auto app = xcbApplication(*display);
    if (!app) GTEST_SKIP() << "another Qt application runs in this process; run this test on its own";

    HostQualificationFixture fixture;
    fixture.show(fixtureGeometry, std::chrono::milliseconds(0));
    auto window = fixture.window();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(awaitNumberOnScreen(*window, 0), 0u) << "the fixture never appeared on the screen";

    auto poster = std::make_shared<XTestEventPoster>(*display);
    ASSERT_TRUE(poster->isAvailable()) << "the X server has no XTest";
    InputInjector input(fixtureMonitor, AuthorizationTier::full, poster);
    input.inject(intoFixture);
    input.inject(InputEvent::PointerButton{MouseButton::left, true, intoFixture.x, intoFixture.y});
    input.inject(InputEvent::PointerButton{MouseButton::left, false, intoFixture.x, intoFixture.y});
    EXPECT_EQ(awaitNumberOnScreen(*window, 1), 1u);

    constexpr std::uint16_t f13 = FixtureView::f13KeyCode, escape = FixtureView::escapeKeyCode;
    input.inject(InputEvent::Key{f13, true, {}});
    input.inject(InputEvent::Key{f13, false, {}});
    EXPECT_EQ(awaitNumberOnScreen(*window, 2), 2u);
    // Another key changes nothing.
    input.inject(InputEvent::Key{0x00, true, {}});
    input.inject(InputEvent::Key{0x00, false, {}});
    input.inject(InputEvent::Key{f13, true, {}});
    input.inject(InputEvent::Key{f13, false, {}});
    EXPECT_EQ(awaitNumberOnScreen(*window, 3), 3u);
    EXPECT_EQ(fixture.view()->controls, 3);

    QPointer<FixtureWindow> closing = window;
    input.inject(InputEvent::Key{escape, true, {}});
    input.inject(InputEvent::Key{escape, false, {}});
    QElapsedTimer elapsed;
    elapsed.start();
    while (closing && elapsed.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(closing.isNull()) << "Escape did not close the fixture";
    EXPECT_EQ(fixture.window(), nullptr);
}

}  // namespace
}  // namespace velto::host
