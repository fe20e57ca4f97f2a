// One monitor's picture stream on an X server of the test's own: after the first picture only
// the rows that changed are grabbed and only the blocks that changed are converted, so every
// frame must still be exactly what converting the whole monitor would give, cursor included
// where it is and nowhere else.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeltoHost/Capture/CanvasGrabClock.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoTransport/Media/ScreenColour.h"
#include "doubles/PrivateXServer.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using transport::PixelBuffer;

// A monitor with odd sides away from the screen's origin, so that grabs, blocks and edges
// are all off the even grid.
constexpr int monitorX = 17, monitorY = 9, monitorWidth = 301, monitorHeight = 201;
// Colours are 0xRRGGBB: draw hands the number to the server as a pixel value and fill splits it
// into bytes, so the screen and the expected picture come from one constant.
constexpr unsigned long background = 0x305090;
constexpr unsigned long paint = 0xe0c020;
// Around the pointer's hot spot, where the cursor may cover the picture.
constexpr int cursorReach = 40;

// Each test changes the private screen and `expected` together through draw, then lets expectShown
// wait until the stream's newest frame equals `expected` converted. The screen and `expected` must
// start equal and change only in step, or every later comparison fails.
class X11ScreenStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        server = velto::testing::PrivateXServer::start(&whyNot, "400x300x24");
        if (!server) GTEST_SKIP() << "no X server of the test's own: " << whyNot;
        // Gives "301/80x201/53+17+9": pixels and millimetres for each side, then the offset. The
        // monitor must exist before start runs, which looks it up by exactly these bounds; `none`
        // ties it to no output.
        const std::string monitor = std::to_string(monitorWidth) + "/80x" + std::to_string(monitorHeight) + "/53+" +
                                    std::to_string(monitorX) + "+" + std::to_string(monitorY);
        ASSERT_EQ(std::system(("xrandr -display " + server->display() + " --setmonitor ODD " + monitor +
                               " none >/dev/null 2>&1")
                                  .c_str()),
                  0);
        x = XOpenDisplay(server->display().c_str());
        ASSERT_NE(x, nullptr);
        root = DefaultRootWindow(x);
        gc = XCreateGC(x, root, 0, nullptr);
        // Setting the background does not repaint a window, so the clear puts the colour on the
        // screen. The sync makes sure it is there before a stream can grab.
        XSetWindowBackground(x, root, background);
        XClearWindow(x, root);
        XSync(x, False);
        expected = PixelBuffer::allocate(PixelBuffer::Format::bgra, monitorWidth, monitorHeight);
        fill(0, 0, monitorWidth, monitorHeight, background);
    }

    // Runs after a skipped SetUp too, when `stream` and `x` are still null. The stream is stopped
    // here because its handler uses `lock`, `latest` and `grabTimes`, which are declared after
    // `stream` and so are destroyed before it.
    void TearDown() override {
        if (stream) stream->stop();
        if (x) {
            XFreeGC(x, gc);
            XCloseDisplay(x);
        }
    }

    // Starts a stream at the monitor's own size, so that its frames can be compared pixel for
    // pixel without scaling. The backend is local and gone when this returns; only the stream is
    // kept. Without a clock the configuration carries a null one.
    void start(std::shared_ptr<CanvasGrabClock> grabClock = nullptr) {
        X11ScreenCaptureBackend backend(server->display());
        auto displays = backend.shareableDisplays();
        ASSERT_TRUE(displays);
        auto found = std::find_if(displays->begin(), displays->end(), [](const CaptureDisplay& d) {
            return d.bounds == DesktopRect{monitorX, monitorY, monitorWidth, monitorHeight};
        });
        ASSERT_NE(found, displays->end());
        ScreenStreamConfiguration configuration{monitorWidth, monitorHeight, 60, true, std::move(grabClock), 0};
        stream = backend.makeStream(
            *found, configuration,
            [this](CaptureSample sample) {
                // The test thread reads these members while the stream delivers, so both sides
                // take `lock`. A sample without an image leaves `latest` alone but still records
                // its time.
                std::lock_guard guard(lock);
                if (sample.imageBuffer) latest = *sample.imageBuffer;
                grabTimes.push_back(std::chrono::nanoseconds(sample.presentationTimeNs));
            },
            [](std::int64_t) {});
        stream->start();
    }

    // Draws on the screen (root coordinates) and into the expected picture (the monitor's).
    void draw(int rootX, int rootY, int width, int height, unsigned long colour) {
        // The sync returns once the server has handled the drawing, so a wait that follows looks
        // for something already on the screen. Root coordinates lose the monitor's offset for the
        // expected picture: root 68,42 becomes 51,33.
        XSetForeground(x, gc, colour);
        XFillRectangle(x, root, gc, rootX, rootY, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(x, False);
        fill(rootX - monitorX, rootY - monitorY, width, height, colour);
    }

    void pointAt(int rootX, int rootY) {
        XWarpPointer(x, None, root, 0, 0, 0, 0, rootX, rootY);
        XSync(x, False);
        // Kept in the monitor's coordinates, as showsExpected measures from here which samples the
        // cursor may cover. Warping the pointer by another way would leave the comparison skipping
        // the wrong place.
        pointer = {rootX - monitorX, rootY - monitorY};
    }

    // Whether the newest frame is the expected picture converted whole, except near the
    // pointer; with the cursor drawn there when `cursorShown`.
    bool showsExpected(bool cursorShown, std::string* difference) {
        // Takes the newest frame under the lock and compares outside it, so that the handler need
        // not wait for a whole comparison.
        std::optional<PixelBuffer> frame;
        {
            std::lock_guard guard(lock);
            frame = latest;
        }
        if (!frame) return false;
        auto want = PixelBuffer::allocate(PixelBuffer::Format::i420, monitorWidth, monitorHeight);
        if (!transport::convertBGRAToBT709Portable(expected, want)) return false;
        // A chroma sample stands for two pixels each way, so its position is doubled before
        // measuring. With the pointer at x 240, chroma column 100 (pixel 200, 40 away) is near and
        // column 99 (pixel 198, 42 away) is compared. Both axes must be near for a sample to be
        // skipped.
        const auto nearPointer = [&](int px, int py, int scale) {
            return std::abs(px * scale - pointer.first) < cursorReach + 2 &&
                   std::abs(py * scale - pointer.second) < cursorReach + 2;
        };
        // The luma range seen near the pointer. It starts inverted, so if no sample were near, the
        // difference would be -255 and count as no cursor.
        int low = 255, high = 0;
        for (std::size_t plane = 0; plane < 3; ++plane) {
            const int scale = plane == 0 ? 1 : 2;
            // Rounds up, so the half-filled last chroma row and column of the odd sides are
            // compared too: 301 by 201 pixels give 151 by 101 chroma samples.
            for (int py = 0; py < (monitorHeight + scale - 1) / scale; ++py) {
                for (int px = 0; px < (monitorWidth + scale - 1) / scale; ++px) {
                    const int got = frame->plane(plane).data[py * frame->plane(plane).stride + px];
                    if (nearPointer(px, py, scale)) {
                        if (plane == 0) low = std::min(low, got), high = std::max(high, got);
                        continue;
                    }
                    const int wanted = want.plane(plane).data[py * want.plane(plane).stride + px];
                    if (got != wanted) {
                        *difference = "plane " + std::to_string(plane) + " at " + std::to_string(px) + "," +
                                      std::to_string(py) + ": " + std::to_string(got) + " instead of " +
                                      std::to_string(wanted);
                        return false;
                    }
                }
            }
        }
        // The cursor's black and white against the flat colours.
        if (cursorShown && high - low < 60) {
            *difference = "no cursor at the pointer";
            return false;
        }
        return true;
    }

    // Frames arrive on their own time, and one may still show the state before the change, so a
    // mismatch counts only once 20 seconds have passed. The check after the loop reads the newest
    // frame again and fills in `difference` for the message.
    void expectShown(const std::string& step) {
        SCOPED_TRACE(step);
        std::string difference;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!showsExpected(true, &difference) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(showsExpected(true, &difference)) << difference;
    }

    // Declared first and so destroyed last, after the stream that is connected to it.
    std::unique_ptr<velto::testing::PrivateXServer> server;
    Display* x = nullptr;
    Window root = 0;
    GC gc = nullptr;
    std::unique_ptr<ScreenStream> stream;
    std::mutex lock;
    std::optional<PixelBuffer> latest;
    std::vector<std::chrono::nanoseconds> grabTimes;
    PixelBuffer expected;
    std::pair<int, int> pointer;

private:
    // Clips to the monitor as the server clips to the screen. The 30 by 30 rectangle at 294,196
    // fills only columns 294 to 300 and rows 196 to 200, and one wholly outside changes nothing.
    // Bytes go in as blue, green, red, alpha: 0x305090 becomes 0x90, 0x50, 0x30, 255.
    void fill(int left, int top, int width, int height, unsigned long colour) {
        for (int py = std::max(0, top); py < std::min(monitorHeight, top + height); ++py) {
            for (int px = std::max(0, left); px < std::min(monitorWidth, left + width); ++px) {
                auto* p = expected.plane(0).data + py * expected.plane(0).stride + 4 * px;
                p[0] = static_cast<std::uint8_t>(colour), p[1] = static_cast<std::uint8_t>(colour >> 8);
                p[2] = static_cast<std::uint8_t>(colour >> 16), p[3] = 255;
            }
        }
    }
};

// The pointer is parked at 240,150, far enough from every rectangle of the first loop that all
// their pixels are compared, none skipped as near the cursor.
TEST_F(X11ScreenStreamTest, EachFrameIsTheWholeMonitorConvertedAfterChangesAndCursorMoves) {
    pointAt(monitorX + 240, monitorY + 150);
    start();
    expectShown("the first picture");

    struct Change {
        std::string name;
        int rootX, rootY, width, height;
        unsigned long colour;
    };
    // The changes add up: `expected` keeps the earlier ones, so each step also checks that older
    // content survived in the blocks that were not converted again.
    const Change changes[] = {
        {"a rectangle at odd coordinates", monitorX + 51, monitorY + 33, 37, 23, paint},
        {"two rectangles far apart in one frame", monitorX + 3, monitorY + 1, 5, 3, 0x10e040},
        {"across the right and bottom edges", monitorX + monitorWidth - 7, monitorY + monitorHeight - 5, 30, 30, paint},
        {"a single pixel in the last column", monitorX + monitorWidth - 1, monitorY + 100, 1, 1, 0xffffff},
        {"outside the monitor", monitorX + monitorWidth + 20, monitorY + 10, 40, 40, 0x000000},
        {"over the rectangle again", monitorX + 60, monitorY + 40, 11, 9, 0x802080},
    };
    for (const auto& change : changes) {
        draw(change.rootX, change.rootY, change.width, change.height, change.colour);
        // Follows the first rectangle without waiting for a frame, so that one grab can meet both
        // changes. Should they fall into two frames, expectShown simply waits for the second.
        if (change.name == "two rectangles far apart in one frame") draw(monitorX + 150, monitorY + 180, 9, 7, 0x2020f0);
        expectShown(change.name);
    }

    // The cursor leaves no trace where it was, including over a change.
    const std::pair<int, int> moves[] = {{monitorX + 60, monitorY + 150}, {monitorX + 70, monitorY + 44},
                                         {monitorX + monitorWidth - 2, monitorY + monitorHeight - 2}};
    // Each move brings the previous place back into the comparison, where a leftover cursor would
    // be a mismatch. The second stop, 70,44, lies inside rectangles drawn above, and the last is
    // one pixel short of the bottom right corner.
    for (const auto& [toX, toY] : moves) {
        pointAt(toX, toY);
        expectShown("the pointer at " + std::to_string(toX) + "," + std::to_string(toY));
    }
    // The pointer is now in the corner, so this whole rectangle is compared; its left columns
    // reach into the area skipped at the previous stop.
    draw(monitorX + 100, monitorY + 60, 50, 50, 0x40a0a0);
    expectShown("a change after the cursor moved");
}

TEST_F(X11ScreenStreamTest, ADisplayOfACanvasGrabsOnlyOnTheCanvasClock) {
    // Display 0 of a canvas of two at 2 frames per second; the test plays the other display and
    // the canvas.
    auto clock = std::make_shared<CanvasGrabClock>(2, 500ms);
    // Time since the steady clock's epoch, the base that the canvas clock's ticks and the recorded
    // grab times are compared in.
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    pointAt(monitorX + 240, monitorY + 150);
    start(clock);
    expectShown("the first picture");
    // The canvas composed that tick: it takes no more grabs, and a change waits for the next.
    ASSERT_TRUE(clock->tryCompose(now()));
    // Read after composing and before drawing, so it names the earliest tick at which the change
    // may be grabbed.
    const auto nextTick = clock->nextTick();
    draw(monitorX + 51, monitorY + 33, 37, 23, paint);
    expectShown("a change after the tick was composed");
    {
        // The stream is still running and may be adding times. At least two are needed, the first
        // picture's and the change's, or the last entry would say nothing about a grab after the
        // composed tick.
        std::lock_guard guard(lock);
        ASSERT_GE(grabTimes.size(), 2u);
        EXPECT_GE(grabTimes.back(), nextTick) << "grabbed before the canvas's next tick";
    }
}

}  // namespace
}  // namespace velto::host
