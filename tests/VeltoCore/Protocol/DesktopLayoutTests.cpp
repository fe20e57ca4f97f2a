/*
 * Checks the rules a DesktopLayout must meet and the operations that depend on them. Small
 * builders return valid layouts, and the tests spoil a copy in one respect to see which problem is
 * reported. The same validation then guards point(), isAllowed(), toJSON() and fromJSON(), which
 * answer an invalid layout with no point, a refusal or an exception. Desktop bounds and stream
 * rectangles are separate coordinate systems, so a test that changes one often has to adjust the
 * other.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VeltoCore/Protocol/DesktopLayout.h"

namespace velto {
namespace {

const UUID layoutSession = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Two displays side by side, the canvas at full scale.
DesktopLayout sideBySide() {
    // The desktop is the union of both displays: 1920 + 1280 = 3200 wide and 1080 high. The second
    // display is 1024 high, which leaves a strip of 56 units below it that belongs to no display.
    // The mapping test relies on that gap.
    DesktopLayout layout;
    layout.sessionID = layoutSession;
    layout.frameWidth = 3200;
    layout.frameHeight = 1080;
    layout.desktopBounds = {0, 0, 3200, 1080};
    layout.displays = {
        {1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 3840, 2160, true},
        {2, {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1280, 1024, false},
    };
    return layout;
}

DesktopLayout halfScale() {
    // The frame and the stream rectangles are halved while the desktop and the global bounds stay
    // as they were. The second display starts at 1920 / 2 = 960 in the stream and measures 640 by
    // 512 there.
    auto layout = sideBySide();
    layout.frameWidth = 1600;
    layout.frameHeight = 540;
    layout.displays[0].streamRect = {0, 0, 960, 540};
    layout.displays[1].streamRect = {960, 0, 640, 512};
    return layout;
}

// One display covers the desktop and the frame at scale 1. The native size stays at 100 by 100 for
// any width and height, as validation does not tie it to the bounds.
DesktopLayout single(std::int64_t width, std::int64_t height) {
    DesktopLayout layout;
    layout.sessionID = layoutSession;
    layout.frameWidth = width;
    layout.frameHeight = height;
    layout.desktopBounds = {0, 0, double(width), double(height)};
    layout.displays = {{7, {0, 0, double(width), double(height)}, {0, 0, double(width), double(height)}, 100, 100, true}};
    return layout;
}

TEST(DesktopLayout, ValidationFindsTheFirstProblem) {
    struct Case {
        const char* name;
        // Applied to a fresh side-by-side layout, so the cases do not affect one another.
        std::function<void(DesktopLayout&)> change;
        std::optional<std::string> problem;
    };
    // The texts are compared word for word, and the JSON test expects the same strings from the
    // exceptions.
    const std::string size = "invalid encoded canvas size";
    const std::string list = "invalid desktop or display list";
    const std::string geometry = "display geometry outside desktop or stream";
    const std::string arrangement = "display stream rectangle does not preserve arrangement";
    const std::string overlapping = "overlapping displays must be deduplicated before composition";
    // A change can break several rules, and the expected text names the one that is checked first.
    // A desktop height of 1000 also cuts into the first display, yet the aspect ratio is reported.
    // The aspect check leaves some tolerance: a desktop 3201 wide against a frame of 3200 passes
    // it and is caught later by the union rule. A native width of 32768 is the last accepted
    // value.
    std::vector<Case> cases = {
        {"sound", [](DesktopLayout&) {}, std::nullopt},
        {"odd width", [](DesktopLayout& l) { l.frameWidth = 3201; }, size},
        {"zero width", [](DesktopLayout& l) { l.frameWidth = 0; }, size},
        {"4098 wide", [](DesktopLayout& l) { l.frameWidth = 4098; l.frameHeight = 2048; }, size},
        {"4096 square", [](DesktopLayout& l) { l.frameWidth = 4096; l.frameHeight = 4096; }, size},
        {"no display", [](DesktopLayout& l) { l.displays.clear(); }, list},
        {"five displays", [](DesktopLayout& l) { l.displays.resize(5, l.displays[1]); }, list},
        {"same identifier", [](DesktopLayout& l) { l.displays[1].displayID = 1; }, list},
        {"invalid desktop", [](DesktopLayout& l) { l.desktopBounds.width = NAN; }, list},
        {"desktop too far", [](DesktopLayout& l) { l.desktopBounds.x = 999'000; }, list},
        {"aspect", [](DesktopLayout& l) { l.desktopBounds.height = 1000; }, "canvas does not preserve desktop aspect ratio"},
        {"native width 0", [](DesktopLayout& l) { l.displays[0].nativePixelWidth = 0; }, geometry},
        {"native width 32769", [](DesktopLayout& l) { l.displays[0].nativePixelWidth = 32769; }, geometry},
        {"native width 32768", [](DesktopLayout& l) { l.displays[0].nativePixelWidth = 32768; }, std::nullopt},
        {"stream past frame", [](DesktopLayout& l) { l.displays[1].streamRect.width = 1281; }, geometry},
        {"global outside desktop", [](DesktopLayout& l) { l.displays[1].globalBounds.y = -1; }, geometry},
        {"desktop not the union",
         [](DesktopLayout& l) { l.desktopBounds.width = 3201; },
         "desktop bounds must equal display union"},
        {"mirrored displays",
         [](DesktopLayout& l) {
             // The second display becomes a copy with its own identifier, and the desktop and
             // frame shrink to 1920 by 1080 to match. Everything checked earlier is then in order,
             // which leaves the overlap as the problem to report.
             l.displays[1] = l.displays[0];
             l.displays[1].displayID = 2;
             l.desktopBounds = {0, 0, 1920, 1080};
             l.frameWidth = 1920;
         },
         overlapping},
    };
    for (const auto& c : cases) {
        auto layout = sideBySide();
        c.change(layout);
        EXPECT_EQ(layout.validationProblem(), c.problem) << c.name;
    }

    EXPECT_EQ(halfScale().validationProblem(), std::nullopt);
    // Moving the rectangle from 960 to 958 keeps it inside the 1600-wide frame, since 958 + 640 =
    // 1598. The geometry check therefore passes and the arrangement check gets its turn.
    auto moved = halfScale();
    moved.displays[1].streamRect.x -= 2;  // also overlaps A, but arrangement is checked first
    EXPECT_EQ(moved.validationProblem(), arrangement);
    EXPECT_EQ(single(4096, 2048).validationProblem(), std::nullopt);

    // Four displays in a row is the most a layout holds.
    DesktopLayout row = single(400, 100);
    row.displays.clear();
    // Four squares of 100 fill the 400 by 100 desktop without gaps, so the union rule holds.
    // Identifiers start at 1 and the first display is the main one.
    for (std::uint32_t i = 0; i < 4; ++i) {
        DesktopRect place{100.0 * i, 0, 100, 100};
        row.displays.push_back({i + 1, place, place, 100, 100, i == 0});
    }
    EXPECT_EQ(row.validationProblem(), std::nullopt);
    // 0.9 * 400 = 360 falls in the fourth display, which spans 300 to 400, so the search has to
    // reach the last entry.
    EXPECT_EQ(row.point(0.9, 0.5), (DesktopPoint{360, 50}));
}

TEST(DesktopLayout, TouchingDisplaysDoNotOverlap) {
    DesktopRect a{0, 0, 10, 10};
    // Rectangles include their left and top edges and exclude the right and bottom ones. A point
    // on a shared edge thus belongs to one display, and neighbours that touch have no point in
    // common.
    EXPECT_TRUE(a.contains(0, 0));
    EXPECT_FALSE(a.contains(10, 5));
    EXPECT_FALSE(a.contains(5, 10));
    EXPECT_EQ(sideBySide().validationProblem(), std::nullopt);  // A and B share the edge x = 1920
}

TEST(DesktopLayout, MapsNormalizedPositionsToTheDesktop) {
    auto layout = sideBySide();
    // 0.7 * 3200 = 2240, which is 320 units into the second display, and 0.5 * 1080 = 540.
    EXPECT_EQ(layout.point(0.7, 0.5), (DesktopPoint{2240, 540}));
    // 0.99 * 1080 = 1069.2 is past the second display's height of 1024, so the position lands in
    // the uncovered strip.
    EXPECT_EQ(layout.point(0.7, 0.99), std::nullopt);  // below B, no display there
    EXPECT_EQ(layout.point(0.6, 0), (DesktopPoint{1920, 0}));  // the shared edge belongs to B

    auto half = halfScale();
    // In the half-size canvas this is the position 400, 270. The result is given in desktop units,
    // so the scale is undone and 800, 540 comes back.
    EXPECT_EQ(half.point(0.25, 0.5), (DesktopPoint{800, 540}));

    auto one = single(1920, 1080);
    // A position of exactly 1 is legal, but the far edge lies outside the display. The result is
    // therefore pulled just inside, above 1919.99 and below 1920, so that the corner still hits
    // the display.
    auto corner = one.point(1, 1);
    ASSERT_TRUE(corner);
    EXPECT_LT(corner->x, 1920);
    EXPECT_GT(corner->x, 1919.99);
    EXPECT_LT(corner->y, 1080);
    // Values outside 0 to 1 are refused and not clamped, even when they miss by 0.0000001. NaN and
    // infinity give no point either.
    for (auto [x, y] : std::vector<std::pair<double, double>>{
             {1.0000001, 0.5}, {-0.0000001, 0.5}, {0.5, NAN}, {INFINITY, 0.5}}) {
        EXPECT_EQ(one.point(x, y), std::nullopt) << x << "," << y;
    }
    auto broken = one;
    // The centre would be a good position, but an odd frame width makes the layout invalid, and
    // point() then returns nothing.
    broken.frameWidth = 1921;
    EXPECT_EQ(broken.point(0.5, 0.5), std::nullopt);
}

TEST(DesktopLayout, IsAllowedByTheNegotiatedCapabilities) {
    SessionCapabilities canvas;
    canvas.desktopCanvasVersion = 1;
    SessionCapabilities highResolution = canvas;
    highResolution.highResolutionCanvas = true;
    SessionCapabilities noCanvas;
    SessionCapabilities otherVersion;
    otherVersion.desktopCanvasVersion = 2;
    SessionCapabilities inconsistent = canvas;
    inconsistent.maxClipboardBytes = 5;  // clipboard off with a size is itself invalid

    auto large = single(4096, 2048);  // 8,388,608 pixels
    auto legacyEdge = single(2048, 2048);  // 4,194,304 pixels
    // Widths must be even, so 2050 is the next possible width after 2048. It gives 4,198,400
    // pixels, just over the bound that applies without highResolutionCanvas.
    auto legacyOver = single(2050, 2048);
    struct Case {
        const char* name;
        DesktopLayout layout;
        SessionCapabilities capabilities;
        bool allowed;
    };
    // Permission needs a valid layout, valid capabilities and canvas version 1 together. The last
    // row grants high resolution and still fails, because the layout itself is invalid.
    std::vector<Case> cases = {
        {"side by side", sideBySide(), canvas, true},
        {"large, high resolution", large, highResolution, true},
        {"large, legacy client", large, canvas, false},
        {"legacy pixel bound", legacyEdge, canvas, true},
        {"one past the legacy bound", legacyOver, canvas, false},
        {"no canvas version", sideBySide(), noCanvas, false},
        {"canvas version 2", sideBySide(), otherVersion, false},
        {"invalid capabilities", sideBySide(), inconsistent, false},
        {"invalid layout", single(1921, 1080), highResolution, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.layout.isAllowed(c.capabilities), c.allowed) << c.name;
}

TEST(DesktopLayout, JSONIsSortedAndValidatedBothWays) {
    auto layout = single(1920, 1080);
    // The desktop and the display move together, otherwise the desktop would no longer equal the
    // display union. The stream rectangle stays at 0 because it is relative to the frame. The
    // expected text shows 0.5 as a fraction and whole numbers without a decimal point.
    layout.desktopBounds.x = 0.5;
    layout.displays[0].globalBounds.x = 0.5;
    EXPECT_EQ(writeJSON(layout.toJSON(), JSONStyle::sortedKeysEscapedSlash),
              R"({"desktopBounds":{"height":1080,"width":1920,"x":0.5,"y":0},"displays":[{"displayID":7,)"
              R"("globalBounds":{"height":1080,"width":1920,"x":0.5,"y":0},"isMain":true,"nativePixelHeight":100,)"
              R"("nativePixelWidth":100,"streamRect":{"height":1080,"width":1920,"x":0,"y":0}}],)"
              R"("frameHeight":1080,"frameWidth":1920,"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    EXPECT_EQ(DesktopLayout::fromJSON(layout.toJSON()), layout);

    auto invalid = layout;
    invalid.frameWidth = 1921;
    try {
        invalid.toJSON();
        ADD_FAILURE() << "an invalid layout was written";
    } catch (const EncodingError& e) {
        EXPECT_STREQ(e.what(), "invalid encoded canvas size");
    }

    JSON json = layout.toJSON();
    // The number is changed in finished JSON, since toJSON refuses to write such a layout.
    json["frameWidth"] = 1921;
    try {
        DesktopLayout::fromJSON(json, {"body"});
        ADD_FAILURE() << "an invalid layout was read";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        // The given path is extended with "displays" for any failed validation here, even though
        // frameWidth is the wrong field. The text of the exception, not its path, tells which rule
        // was broken.
        EXPECT_EQ(e.codingPath(), (std::vector<std::string>{"body", "displays"}));
        EXPECT_STREQ(e.what(), "invalid encoded canvas size");
    }
    json = layout.toJSON();
    json.erase("displays");
    EXPECT_THROW(DesktopLayout::fromJSON(json), DecodingError);
    json = layout.toJSON();
    // A lowercase identifier and an unknown key are both accepted, and the result equals the
    // original layout.
    json["sessionID"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    json["unknown"] = 1;
    EXPECT_EQ(DesktopLayout::fromJSON(json), layout);
}

}  // namespace
}  // namespace velto
