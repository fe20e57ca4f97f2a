/*
 * Feeds solid-colour frames to a desktop canvas compositor and reads the composed I420 canvas back
 * pixel by pixel. A test builds a layout from display descriptions, puts one frame per display id
 * into the compositor's latest map and calls compose(), which yields a canvas or nothing. The
 * canvas buffers come from a small set that the compositor counts, so how long a test keeps a
 * returned frame decides whether the next compose() can succeed.
 */
#include "VeltoHost/Capture/DesktopCanvasCompositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "VeltoHost/Capture/DesktopLayoutBuilder.h"
#include "VeltoHost/SessionError.h"

namespace velto::host {
namespace {

using transport::PixelBuffer;

const UUID session = UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();

// One video pixel. The defaulted comparison lets an assertion check luma and both chroma values at
// once.
struct Colour {
    int y, u, v;
    friend bool operator==(const Colour&, const Colour&) = default;
};
// Black in video range: luma 16, with chroma at its neutral value 128.
constexpr Colour black{16, 128, 128};

// Fills the I420 planes with one value each. The fill covers the whole stride, padding included,
// so it needs no loop over rows.
PixelBuffer solid(Colour colour, int width, int height) {
    auto buffer = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    const int values[3] = {colour.y, colour.u, colour.v};
    for (std::size_t p = 0; p < 3; ++p) {
        // Chroma planes have half the rows, rounded up so that an odd last row still gets its
        // chroma: height 5 gives 3 rows.
        const int rows = p == 0 ? height : (height + 1) / 2;
        std::memset(buffer.plane(p).data, values[p], static_cast<std::size_t>(buffer.plane(p).stride) * rows);
    }
    return buffer;
}

int sampleAt(const PixelBuffer& buffer, std::size_t plane, int x, int y) {
    // The row offset is widened before the multiplication, and the stride is used instead of the
    // width because rows may be padded.
    return buffer.plane(plane).data[static_cast<std::ptrdiff_t>(y) * buffer.plane(plane).stride + x];
}

// The colour of every canvas pixel, luma at full resolution, chroma of the 2x2 block.
Colour colourAt(const PixelBuffer& canvas, int x, int y) {
    // Four luma pixels share one chroma sample: pixel (63, 47) reads luma at (63, 47) but chroma
    // at (31, 23).
    return Colour{sampleAt(canvas, 0, x, y), sampleAt(canvas, 1, x / 2, y / 2), sampleAt(canvas, 2, x / 2, y / 2)};
}

// The pixel size equals the size in points, so the display has density 1 and a canvas within the
// budget needs no scaling.
CaptureDisplay plain(std::uint32_t id, bool isMain, double x, double y, double width, double height) {
    return CaptureDisplay{id, static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), isMain,
                          DesktopRect{x, y, width, height}};
}

// Only the pixel budget varies between tests. The longest side stays limited to 4096 and the rate
// to 30 frames per second.
DesktopLayout layoutOf(const std::vector<CaptureDisplay>& displays, std::int64_t maxPixels) {
    return buildDesktopLayout(
        session, displays,
        ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::bounded(maxPixels, 4096), 30,
                                 ScreenDegradationPreference::balanced));
}

TEST(DesktopCanvasCompositorTest, PlacesEachDisplayInItsRectangleOnBlack) {
    // The second monitor is shorter: below it the canvas shows no display.
    const auto layout = layoutOf({plain(1, true, 0, 0, 64, 48), plain(2, false, 64, 0, 32, 24)}, 4194304);
    // 64 + 32 columns at scale 1: 96 x 48 is 4608 pixels, far below the budget.
    ASSERT_EQ(layout.frameWidth, 96);
    DesktopCanvasCompositor compositor(layout);
    // The second round reuses the first round's buffer.
    const std::pair<Colour, Colour> rounds[] = {{{82, 90, 240}, {41, 240, 110}}, {{41, 240, 110}, {145, 54, 34}}};
    // Both colours change between the rounds, so a pixel left over from the first round would show
    // up in the second.
    for (const auto& [left, right] : rounds) {
        compositor.latest[1] = solid(left, 64, 48);
        compositor.latest[2] = solid(right, 32, 24);
        auto canvas = compositor.compose();
        ASSERT_TRUE(canvas);
        ASSERT_EQ(canvas->format(), PixelBuffer::Format::i420);
        ASSERT_EQ(canvas->width(), 96);
        ASSERT_EQ(canvas->height(), 48);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 96; ++x) {
                // The right display covers columns 64 to 95 and rows 0 to 23. These edges are
                // even, so no 2x2 chroma block is shared by two areas and exact colours can be
                // expected.
                const Colour expected = x < 64 ? left : (y < 24 ? right : black);
                ASSERT_EQ(colourAt(*canvas, x, y), expected) << "at " << x << "," << y;
            }
        }
    }
    // Each round's canvas goes out of scope at the end of the loop body, which gives its buffer
    // back.
    EXPECT_EQ(compositor.buffersInUse(), 0u);
}

TEST(DesktopCanvasCompositorTest, NeighboursAtFractionalEdgesMeetWithoutSeamOrOverlap) {
    // Three monitors whose shared edges fall between canvas pixels, each frame delivered at its
    // stream's even size and scaled onto its whole-pixel rectangle.
    const auto layout = layoutOf(
        {plain(1, true, 0, 0, 1280, 1024), plain(2, false, 1280, 0, 1280, 1024), plain(3, false, 2560, 0, 1280, 1024)},
        1000000);
    DesktopCanvasCompositor compositor(layout);
    const std::vector<Colour> colours{{200, 60, 60}, {120, 180, 80}, {60, 100, 200}};
    for (std::size_t i = 0; i < layout.displays.size(); ++i) {
        const auto& rect = layout.displays[i].streamRect;
        // Clearing the lowest bit rounds down to an even size. The first rectangle is 645 pixels
        // wide, so its frame is 644 wide and has to be stretched by one column to leave no gap.
        const int width = static_cast<int>(rect.width) & ~1, height = static_cast<int>(rect.height) & ~1;
        compositor.latest[layout.displays[i].displayID] = solid(colours[i], width, height);
    }
    auto canvas = compositor.compose();
    ASSERT_TRUE(canvas);
    // One middle row is enough, because the three displays have the same height and fill the
    // canvas from top to bottom.
    const int y = static_cast<int>(layout.frameHeight / 2);
    std::size_t current = 0;
    for (int x = 0; x < canvas->width(); ++x) {
        // Moves on when x reaches the next display's left edge, here at 645 and 1291. This relies
        // on the displays being listed from left to right, and the size check keeps the index
        // within the list at the last one.
        if (current + 1 < layout.displays.size() && x >= layout.displays[current + 1].streamRect.x) ++current;
        ASSERT_EQ(sampleAt(*canvas, 0, x, y), colours[current].y) << "column " << x;
    }
    // Each display's chroma ends exactly where the next one's begins.
    for (int cx = 0; cx < canvas->width() / 2; ++cx) {
        // Chroma column 322 covers pixels 644 and 645, which belong to different displays. It must
        // carry one display's value, not a blend, and not the 128 of uncovered black, which none
        // of the three colours uses.
        const int u = sampleAt(*canvas, 1, cx, y / 2);
        ASSERT_TRUE(u == colours[0].u || u == colours[1].u || u == colours[2].u) << "chroma column " << cx;
    }
    // Shows that the loop crossed both shared edges and did not check just the first display.
    EXPECT_EQ(current, 2u);
}

TEST(DesktopCanvasCompositorTest, NothingUntilEveryDisplayHasAFrame) {
    const auto layout = layoutOf({plain(1, true, 0, 0, 64, 48), plain(2, false, 64, 0, 64, 48),
                                  plain(3, false, 0, 48, 64, 48), plain(4, false, 64, 48, 64, 48)},
                                 4194304);
    DesktopCanvasCompositor compositor(layout);
    compositor.latest[1] = solid(black, 64, 48);
    compositor.latest[2] = solid(black, 64, 48);
    compositor.latest[4] = solid(black, 64, 48);
    // Asking again must not change the answer while display 3 has no frame.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(compositor.compose());
    // A frame of a display outside the layout does not stand in for the missing one.
    compositor.latest[9] = solid(black, 64, 48);
    // The map now holds four frames for four displays, so comparing counts would wrongly succeed.
    // The ids have to match.
    EXPECT_FALSE(compositor.compose());
    compositor.latest.erase(9);
    compositor.latest[3] = solid(black, 64, 48);
    EXPECT_TRUE(compositor.compose());
}

TEST(DesktopCanvasCompositorTest, AtMostThreeFramesInFlightAndFreedFramesAreReused) {
    DesktopCanvasCompositor compositor(layoutOf({plain(1, true, 0, 0, 64, 48)}, 4194304));
    compositor.latest[1] = solid(Colour{100, 100, 100}, 64, 48);
    std::vector<PixelBuffer> held;
    for (int i = 0; i < 3; ++i) {
        auto frame = compositor.compose();
        ASSERT_TRUE(frame) << "frame " << i;
        // The copy in the list keeps the canvas buffer in use after the local frame is gone, which
        // is why the count below reaches 3.
        held.push_back(*frame);
    }
    EXPECT_EQ(compositor.buffersInUse(), 3u);
    // With three frames held, compose() gives nothing instead of allocating a fourth buffer.
    EXPECT_FALSE(compositor.compose());
    // Taken before the frame is released. The address is only compared later, never read through.
    const auto* reused = held[1].plane(0).data;
    held.erase(held.begin() + 1);
    EXPECT_EQ(compositor.buffersInUse(), 2u);
    auto again = compositor.compose();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->plane(0).data, reused);
    // The two frames still held and the new one make three again, so the limit applies once more.
    EXPECT_FALSE(compositor.compose());
}

TEST(DesktopCanvasCompositorTest, AFrameOutlivesItsCompositor) {
    // Declared outside the inner block so that it outlives the compositor, whose destruction must
    // leave the pixels readable.
    std::optional<PixelBuffer> frame;
    {
        DesktopCanvasCompositor compositor(layoutOf({plain(1, true, 0, 0, 64, 48)}, 4194304));
        compositor.latest[1] = solid(Colour{100, 110, 120}, 64, 48);
        frame = compositor.compose();
    }
    ASSERT_TRUE(frame);
    // The last pixel of the 64 x 48 canvas, at the far end of the planes.
    EXPECT_EQ(colourAt(*frame, 63, 47), (Colour{100, 110, 120}));
}

TEST(DesktopCanvasCompositorTest, ConvertsFramesOfOtherFormats) {
    DesktopCanvasCompositor compositor(layoutOf({plain(1, true, 0, 0, 16, 16)}, 4194304));
    auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, 16, 16);
    // With every byte at 255 the picture is white whatever the order of the channels.
    std::memset(bgra.plane(0).data, 255, static_cast<std::size_t>(bgra.plane(0).stride) * 16);  // white
    compositor.latest[1] = bgra;
    auto canvas = compositor.compose();
    ASSERT_TRUE(canvas);
    // White in video range has luma 235 and neutral chroma 128, so the conversion must not keep
    // the full-range 255.
    EXPECT_EQ(colourAt(*canvas, 5, 5), (Colour{235, 128, 128}));
}

TEST(DesktopCanvasCompositorTest, RefusesALayoutThatIsNotSound) {
    auto layout = layoutOf({plain(1, true, 0, 0, 64, 48)}, 4194304);
    // The canvas becomes 65 wide while its only display still ends at 64, so the width is odd and
    // no longer fits the rectangles.
    layout.frameWidth += 1;
    try {
        DesktopCanvasCompositor compositor(layout);
        // This records a failure without throwing, so the catch below sees only what the
        // constructor throws.
        ADD_FAILURE() << "made a compositor";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.reason(), "desktop_compositor");
    }
}

}  // namespace
}  // namespace velto::host
