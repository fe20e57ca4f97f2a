/*
 * Checks how a list of displays becomes a desktop layout: a canvas size, one whole-pixel rectangle
 * per kept display and the bounds of the whole desktop. One table runs buildDesktopLayout() over
 * complete desktops and expects either a layout or the reason of a SessionError. Further tests
 * look at the desktop bounds with the mapping back to desktop points, and at the two steps
 * canvasSize() and canvasPixelRect() by themselves. Display bounds are in points, while stream
 * rectangles are in canvas pixels.
 */
#include "VeltoHost/Capture/DesktopLayoutBuilder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "VeltoHost/SessionError.h"

namespace velto::host {
namespace {

const UUID layoutSession = UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();

// The canvas is limited by its pixel count and its longest side. The default of 30 frames per
// second is accepted for a canvas, whereas 60 is refused.
ScreenVideoQualityPolicy policy(std::int64_t pixels, std::int64_t side, std::int64_t fps = 30) {
    return ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::bounded(pixels, side), fps,
                                    ScreenDegradationPreference::balanced);
}

// Takes bounds in points and size in pixels separately, so a Retina display can have 1440 points
// across 2880 pixels.
CaptureDisplay display(std::uint32_t id, bool isMain, DesktopRect bounds, std::int64_t pixelWidth,
                       std::int64_t pixelHeight) {
    return CaptureDisplay{id, pixelWidth, pixelHeight, isMain, bounds};
}

// A display whose pixels equal its points.
CaptureDisplay plainDisplay(std::uint32_t id, bool isMain, double x, double y, double width, double height) {
    return display(id, isMain, DesktopRect{x, y, width, height}, static_cast<std::int64_t>(width),
                   static_cast<std::int64_t>(height));
}

// Where a display must land, in canvas pixels. The id is needed because the builder may reorder or
// drop displays.
struct Placed {
    std::uint32_t id;
    DesktopRect streamRect;
};
// The outcome of a case that builds: the even canvas size and the rectangles on it.
struct Expected {
    std::int64_t frameWidth, frameHeight;
    std::vector<Placed> displays;  // in canvas order
};

TEST(DesktopLayoutBuilderTest, ArrangesDisplaysOrRefusesThem) {
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<CaptureDisplay> displays;
        ScreenVideoQualityPolicy policy;
        // Either the expected layout or, as a string, the reason the thrown SessionError must
        // carry.
        std::variant<Expected, std::string> outcome;
    };
    // Sizes stay within the budget and the display's density. Two Retina displays give 3660 x 1144
    // = 4,187,040 of 4,194,304 pixels. For 1920 x 1080 within 1,048,576 pixels, 768 rows would
    // want 1365.3 columns, but 1366 x 768 is 1,049,088 and too large, so 1362 x 766 results. Three
    // equal displays on 1936 columns have edges at 645.33 and 1290.67, rounded to 645 and 1291,
    // hence widths 645, 646 and 645. Five displays of 800 x 600 would fit in size, so their number
    // alone refuses them; a mirror is dropped before that count.
    const std::vector<Case> cases{
        {"two Retina displays side by side: the pixel budget over the whole desktop sets the scale",
         {display(1, true, {0, 0, 1440, 900}, 2880, 1800),
          display(2, false, {1440, 0, 1440, 900}, 2880, 1800)},
         policy(4194304, 4096),
         Expected{3660, 1144, {{1, {0, 0, 1830, 1144}}, {2, {1830, 0, 1830, 1144}}}}},
        {"one Retina display within the budget",
         {display(7, true, {0, 0, 1512, 982}, 3024, 1964)},
         policy(4194304, 4096),
         Expected{2540, 1650, {{7, {0, 0, 2540, 1650}}}}},
        {"one Retina display capped at its own density",
         {display(7, true, {0, 0, 1512, 982}, 3024, 1964)},
         policy(8388608, 4096, 15),
         Expected{3024, 1964, {{7, {0, 0, 3024, 1964}}}}},
        {"the first candidate exceeds the budget and the search steps down",
         {plainDisplay(3, true, 0, 0, 1920, 1080)},
         policy(1048576, 2048),
         Expected{1362, 766, {{3, {0, 0, 1362, 766}}}}},
        {"two 1080p monitors keep their own pixels",
         {plainDisplay(1, true, 0, 0, 1920, 1080), plainDisplay(2, false, 1920, 0, 1920, 1080)},
         policy(4194304, 4096),
         Expected{3840, 1080, {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1920, 1080}}}}},
        {"the main display comes first and mirrors of it are dropped",
         {plainDisplay(4, false, 1920, 0, 1280, 1024), plainDisplay(5, false, 0, 0, 1920, 1080),
          plainDisplay(6, true, 0, 0, 1920, 1080)},
         policy(4194304, 4096),
         Expected{3200, 1080, {{6, {0, 0, 1920, 1080}}, {4, {1920, 0, 1280, 1024}}}}},
        {"a portrait desktop gives the long side to the height",
         {plainDisplay(9, true, 0, 0, 1080, 1920)},
         policy(1048576, 4096),
         Expected{766, 1362, {{9, {0, 0, 766, 1362}}}}},
        {"displays left of and above the main display",
         {plainDisplay(1, true, 0, 0, 1920, 1080), plainDisplay(2, false, -1280, -200, 1280, 1024)},
         policy(4194304, 4096),
         Expected{3200, 1280, {{1, {1280, 200, 1920, 1080}}, {2, {0, 0, 1280, 1024}}}}},
        {"fractional edges become whole pixels that neighbours share",
         {plainDisplay(1, true, 0, 0, 1280, 1024), plainDisplay(2, false, 1280, 0, 1280, 1024),
          plainDisplay(3, false, 2560, 0, 1280, 1024)},
         policy(1000000, 4096),
         Expected{1936, 516, {{1, {0, 0, 645, 516}}, {2, {645, 0, 646, 516}}, {3, {1291, 0, 645, 516}}}}},
        {"five displays",
         {plainDisplay(1, true, 0, 0, 800, 600), plainDisplay(2, false, 800, 0, 800, 600),
          plainDisplay(3, false, 1600, 0, 800, 600), plainDisplay(4, false, 2400, 0, 800, 600),
          plainDisplay(5, false, 3200, 0, 800, 600)},
         policy(4194304, 4096),
         std::string("desktop_geometry")},
        {"four displays and a mirror are four",
         {plainDisplay(1, true, 0, 0, 800, 600), plainDisplay(2, false, 800, 0, 800, 600),
          plainDisplay(3, false, 1600, 0, 800, 600), plainDisplay(4, false, 2400, 0, 800, 600),
          plainDisplay(5, false, 2400, 0, 800, 600)},
         policy(4194304, 4096),
         Expected{3200,
                  600,
                  {{1, {0, 0, 800, 600}},
                   {2, {800, 0, 800, 600}},
                   {3, {1600, 0, 800, 600}},
                   {4, {2400, 0, 800, 600}}}}},
        {"no display", {}, policy(4194304, 4096), std::string("desktop_geometry")},
        {"a display without width",
         {plainDisplay(1, true, 0, 0, 0, 1080)},
         policy(4194304, 4096),
         std::string("desktop_geometry")},
        {"a display of infinite size",
         {display(1, true, {0, 0, infinity, 1080}, 1920, 1080)},
         policy(4194304, 4096),
         std::string("desktop_geometry")},
        {"a desktop wider than a million points",
         {plainDisplay(1, true, 0, 0, 1920, 1080), plainDisplay(2, false, 1'000'000, 0, 1920, 1080)},
         policy(4194304, 4096),
         std::string("desktop_geometry")},
        {"a canvas faster than 30 frames per second",
         {plainDisplay(1, true, 0, 0, 1920, 1080)},
         policy(1048576, 4096, 60),
         std::string("video_quality")},
        {"a canvas at native resolution",
         {plainDisplay(1, true, 0, 0, 1920, 1080)},
         ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), 30,
                                  ScreenDegradationPreference::balanced),
         std::string("video_quality")},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since the cases share the same assertions.
        SCOPED_TRACE(c.name);
        if (const auto* error = std::get_if<std::string>(&c.outcome)) {
            try {
                buildDesktopLayout(layoutSession, c.displays, c.policy);
                // Reached only if no exception came, which would otherwise pass unnoticed.
                ADD_FAILURE() << "built a layout";
            } catch (const SessionError& e) {
                EXPECT_EQ(e.reason(), *error);
            }
            // The rest of the loop reads an Expected, and std::get would throw for a case that
            // holds a reason.
            continue;
        }
        const auto& expected = std::get<Expected>(c.outcome);
        const auto layout = buildDesktopLayout(layoutSession, c.displays, c.policy);
        // Whatever the builder returns must also pass the layout's own check.
        EXPECT_EQ(layout.validationProblem(), std::nullopt);
        EXPECT_EQ(layout.sessionID, layoutSession);
        EXPECT_EQ(layout.frameWidth, expected.frameWidth);
        EXPECT_EQ(layout.frameHeight, expected.frameHeight);
        // Stops the test on a wrong count, because the loop below indexes both lists.
        ASSERT_EQ(layout.displays.size(), expected.displays.size());
        for (std::size_t i = 0; i < expected.displays.size(); ++i) {
            EXPECT_EQ(layout.displays[i].displayID, expected.displays[i].id) << "at " << i;
            EXPECT_EQ(layout.displays[i].streamRect, expected.displays[i].streamRect) << "at " << i;
            // Looks the input up by id, as positions differ: with the mirror case, display 6 is
            // third in the input and first in the layout. The result is dereferenced unchecked, so
            // each expected id must occur in the case's displays.
            const auto source = std::find_if(c.displays.begin(), c.displays.end(), [&](const CaptureDisplay& d) {
                return d.id == expected.displays[i].id;
            });
            // The bounds stay in desktop points as given, although the stream rectangle next to
            // them is scaled and shifted.
            EXPECT_EQ(layout.displays[i].globalBounds, source->bounds);
            EXPECT_EQ(layout.displays[i].nativePixelWidth, source->pixelWidth);
            EXPECT_EQ(layout.displays[i].isMain, source->isMain);
        }
    }
}

TEST(DesktopLayoutBuilderTest, TheDesktopBoundsAreTheUnionOfTheKeptDisplays) {
    const auto layout = buildDesktopLayout(
        layoutSession,
        {plainDisplay(1, true, 0, 0, 1920, 1080), plainDisplay(2, false, -1280, -200, 1280, 1024)},
        policy(4194304, 4096));
    // The left edge is -1280 and the right edge 1920, giving width 3200. The top is -200 and the
    // lowest edge is the main display's 1080, giving height 1280, since the left monitor already
    // ends at 824.
    EXPECT_EQ(layout.desktopBounds, (DesktopRect{-1280, -200, 3200, 1280}));
    // The client maps a position on the left monitor to its own desktop point.
    auto point = layout.point(640.0 / 3200, 512.0 / 1280);
    ASSERT_TRUE(point);
    // The fractions 0.2 and 0.4 of a 3200 x 1280 desktop are 640 and 512 points. Added to the
    // origin (-1280, -200) they give (-640, 312), so negative origins must be carried through.
    EXPECT_EQ(*point, (DesktopPoint{-640, 312}));
}

TEST(CanvasSizeTest, RefusesWhenNoEvenSizeFits) {
    // At scale 1.2720 the 900 points of height become 1144.8, taken down to the even 1144. The
    // proportion 3.2 then asks for 3660.8 columns, for which 3660 is the nearest even number.
    EXPECT_EQ(canvasSize(4194304, 4096, DesktopRect{0, 0, 2880, 900}, 1.2720), (CanvasSize{3660, 1144}));
    // A desktop 5000 times wider than high cannot keep its proportions within 4096 pixels.
    EXPECT_THROW(canvasSize(4194304, 4096, DesktopRect{0, 0, 500000, 100}, 1), SessionError);
    // The scale leaves 1.92 x 1.08 pixels, less than the smallest even size of 2 x 2.
    EXPECT_THROW(canvasSize(4194304, 4096, DesktopRect{0, 0, 1920, 1080}, 0.001), SessionError);
}

TEST(CanvasPixelRectTest, NeighboursShareTheirRoundedEdge) {
    const DesktopRect left{0, 0, 645.3333333333333, 516};
    const DesktopRect right{645.3333333333333, 0, 645.3333333333333, 516};
    // Edges are rounded, not widths. Both rectangles round the same edge 645.33 to 645, so neither
    // a gap nor an overlap can appear between them.
    EXPECT_EQ(canvasPixelRect(left).maxX(), canvasPixelRect(right).x);
    // Halves round up: the edges 0.5 and 2.5 become 1 and 3, and 1.5 and 3.5 become 2 and 4, which
    // keeps the size 2 x 2. Rounding halves to even would move the left edge to 0.
    EXPECT_EQ(canvasPixelRect(DesktopRect{0.5, 1.5, 2, 2}), (DesktopRect{1, 2, 2, 2}));
}

}  // namespace
}  // namespace velto::host
