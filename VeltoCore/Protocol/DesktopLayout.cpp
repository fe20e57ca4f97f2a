/*
 * Checks a canvas layout, maps positions on it back to desktop coordinates, and converts it to and
 * from JSON. validationProblem is the hub: toJSON and fromJSON refuse a layout it objects to,
 * isAllowed answers false and point returns nothing. Its checks run in a fixed order, because
 * later ones divide by sizes and read the front of a list that earlier ones have established.
 * Points, rectangles and displays are read without geometry checks of their own, which are left to
 * the layout as a whole.
 */
#include "VeltoCore/Protocol/DesktopLayout.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace velto {

namespace {

constexpr double maxCoordinate = 1'000'000;

// NaN and infinities fail the first test, and the bound keeps the sums and products formed later
// finite.
bool usable(double value) { return std::isfinite(value) && std::fabs(value) <= maxCoordinate; }

// Strict comparisons let displays share an edge: one spanning 0 to 1000 and another starting at
// 1000 do not overlap.
bool overlap(const DesktopRect& a, const DesktopRect& b) {
    return a.maxX() > b.x && b.maxX() > a.x && a.maxY() > b.y && b.maxY() > a.y;
}

}  // namespace

JSON DesktopPoint::toJSON() const { return JSON{{"x", json::number(x, {"x"})}, {"y", json::number(y, {"y"})}}; }

DesktopPoint DesktopPoint::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    return DesktopPoint{r.number("x"), r.number("y")};
}

// The far edges are tested too, since parts in range can add up to an edge that is not: x 900000
// with width 200000 ends at 1100000 and is rejected.
bool DesktopRect::isValid() const {
    return usable(x) && usable(y) && usable(width) && usable(height) && usable(maxX()) && usable(maxY()) &&
           width > 0 && height > 0;
}

bool DesktopRect::contains(double px, double py) const { return px >= x && py >= y && px < maxX() && py < maxY(); }

JSON DesktopRect::toJSON() const {
    return JSON{{"x", json::number(x, {"x"})},
                {"y", json::number(y, {"y"})},
                {"width", json::number(width, {"width"})},
                {"height", json::number(height, {"height"})}};
}

DesktopRect DesktopRect::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    return DesktopRect{r.number("x"), r.number("y"), r.number("width"), r.number("height")};
}

JSON DesktopDisplay::toJSON() const {
    return JSON{{"displayID", displayID},
                {"globalBounds", globalBounds.toJSON()},
                {"streamRect", streamRect.toJSON()},
                {"nativePixelWidth", nativePixelWidth},
                {"nativePixelHeight", nativePixelHeight},
                {"isMain", isMain}};
}

DesktopDisplay DesktopDisplay::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    return DesktopDisplay{
        .displayID = r.uint32("displayID"),
        .globalBounds = DesktopRect::fromJSON(r.value("globalBounds"), r.pathTo("globalBounds")),
        .streamRect = DesktopRect::fromJSON(r.value("streamRect"), r.pathTo("streamRect")),
        .nativePixelWidth = r.int64("nativePixelWidth"),
        .nativePixelHeight = r.int64("nativePixelHeight"),
        .isMain = r.boolean("isMain"),
    };
}

std::optional<std::string> DesktopLayout::validationProblem() const {
    // Each side is bounded before the product is formed, so it cannot overflow.
    if (frameWidth < 1 || frameWidth > maxDimension || frameHeight < 1 || frameHeight > maxDimension ||
        frameWidth % 2 != 0 || frameHeight % 2 != 0 || frameWidth * frameHeight > maxPixels) {
        // Odd sides end up here, and so do too many pixels: 4096 by 2048 is exactly 8388608 and
        // passes, while 4096 by 4096 meets both side limits but fails on the product.
        return "invalid encoded canvas size";
    }

    // The set drops repeated IDs, so fewer identifiers than displays means a duplicate.
    std::set<std::uint32_t> identifiers;
    for (const auto& display : displays) identifiers.insert(display.displayID);
    if (!desktopBounds.isValid() || displays.empty() || displays.size() > maxDisplays ||
        identifiers.size() != displays.size()) {
        return "invalid desktop or display list";
    }

    // isValid has just required a positive width and height, so neither division can be by zero.
    const double sx = double(frameWidth) / desktopBounds.width;
    const double sy = double(frameHeight) / desktopBounds.height;
    // The scales may differ only slightly: over the longer desktop side the gap may come to at
    // most 2 pixels. A 3000 by 1000 desktop on a 1500 by 500 frame scales by 0.5 both ways and
    // passes; on 1500 by 502 the scales are 0.5 and 0.502, and 3000 * 0.002 = 6 fails.
    if (std::max(desktopBounds.width, desktopBounds.height) * std::fabs(sx - sy) > 2) {
        return "canvas does not preserve desktop aspect ratio";
    }

    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& display = displays[i];
        const auto& global = display.globalBounds;
        const auto& stream = display.streamRect;
        // Rectangles may touch the edges of the desktop or frame but not cross them. The native
        // size is only range-checked, not compared with either rectangle.
        if (!global.isValid() || !stream.isValid() || display.nativePixelWidth < 1 ||
            display.nativePixelWidth > 32768 || display.nativePixelHeight < 1 || display.nativePixelHeight > 32768 ||
            global.x < desktopBounds.x || global.y < desktopBounds.y || global.maxX() > desktopBounds.maxX() ||
            global.maxY() > desktopBounds.maxY() || stream.x < 0 || stream.y < 0 ||
            stream.maxX() > double(frameWidth) || stream.maxY() > double(frameHeight)) {
            return "display geometry outside desktop or stream";
        }

        // Where the display should land in the frame. With desktop bounds starting at -1000 and a
        // scale of 0.5, a display at 0 that is 2000 wide belongs at 500 to 1500. Each stream edge
        // may be off by at most 1 pixel, which leaves room for rounding.
        const double ex = (global.x - desktopBounds.x) * sx;
        const double ey = (global.y - desktopBounds.y) * sy;
        if (std::fabs(stream.x - ex) > 1 || std::fabs(stream.y - ey) > 1 ||
            std::fabs(stream.maxX() - (ex + global.width * sx)) > 1 ||
            std::fabs(stream.maxY() - (ey + global.height * sy)) > 1) {
            return "display stream rectangle does not preserve arrangement";
        }

        // Looking only at earlier displays covers each pair once. Both spaces are tested because
        // the 1 pixel tolerance could let stream rectangles intersect when the global ones do not.
        for (std::size_t j = 0; j < i; ++j) {
            if (overlap(global, displays[j].globalBounds) || overlap(stream, displays[j].streamRect)) {
                return "overlapping displays must be deduplicated before composition";
            }
        }
    }

    // The list is known to be non-empty by now, so front is valid.
    double minX = displays.front().globalBounds.x;
    double minY = displays.front().globalBounds.y;
    double maxX = displays.front().globalBounds.maxX();
    double maxY = displays.front().globalBounds.maxY();
    for (const auto& display : displays) {
        minX = std::min(minX, display.globalBounds.x);
        minY = std::min(minY, display.globalBounds.y);
        maxX = std::max(maxX, display.globalBounds.maxX());
        maxY = std::max(maxY, display.globalBounds.maxY());
    }
    // The comparison is exact, so a sender must derive the bounds by this same min and max; even a
    // rounding difference is refused.
    if (desktopBounds.x != minX || desktopBounds.y != minY || desktopBounds.maxX() != maxX ||
        desktopBounds.maxY() != maxY) {
        return "desktop bounds must equal display union";
    }
    return std::nullopt;
}

// Without highResolutionCanvas the pixel limit is halved: 2048 by 2048 is 4194304 and passes,
// while 3840 by 2160 is 8294400 and needs the flag.
bool DesktopLayout::isAllowed(const SessionCapabilities& by) const {
    if (by.validationProblem() || by.desktopCanvasVersion != 1 || validationProblem()) return false;
    if (by.highResolutionCanvas) return true;
    return frameWidth <= legacyMaxDimension && frameHeight <= legacyMaxDimension &&
           frameWidth * frameHeight <= legacyMaxPixels;
}

std::optional<DesktopPoint> DesktopLayout::point(double normalizedX, double normalizedY) const {
    // Validating on each call guarantees positive stream sizes for the divisions below.
    if (validationProblem()) return std::nullopt;
    if (!std::isfinite(normalizedX) || !std::isfinite(normalizedY) || normalizedX < 0 || normalizedX > 1 ||
        normalizedY < 0 || normalizedY > 1) {
        return std::nullopt;
    }
    // A position of exactly 1 lands just inside the far edge, not on it.
    const double width = double(frameWidth);
    const double height = double(frameHeight);
    // contains excludes far edges, so without this clamp a position of 1 would match no display.
    const double px = std::min(normalizedX * width, std::nextafter(width, 0.0));
    const double py = std::min(normalizedY * height, std::nextafter(height, 0.0));
    // Stream rectangles of a valid layout do not overlap, so at most one display matches. A
    // position in a gap between displays falls through to the empty result.
    for (const auto& display : displays) {
        const auto& stream = display.streamRect;
        if (!stream.contains(px, py)) continue;
        const auto& global = display.globalBounds;
        // The fraction across the stream rectangle is carried over to the global one: px 750 in a
        // rectangle at 500 that is 1000 wide is 0.25, which gives 500 on a display at 0 that is
        // 2000 wide.
        return DesktopPoint{global.x + (px - stream.x) / stream.width * global.width,
                            global.y + (py - stream.y) / stream.height * global.height};
    }
    return std::nullopt;
}

JSON DesktopLayout::toJSON() const {
    if (auto problem = validationProblem()) throw EncodingError(*problem);
    JSON list = JSON::array();
    for (const auto& display : displays) list.push_back(display.toJSON());
    return JSON{{"sessionID", sessionID.uuidString()},
                {"frameWidth", frameWidth},
                {"frameHeight", frameHeight},
                {"desktopBounds", desktopBounds.toJSON()},
                {"displays", std::move(list)}};
}

const JSONMemberNames& DesktopLayout::memberNames() {
    // One flat list serves the layout, its displays and their rectangles. ControlMessage::decode
    // takes its address, which the static storage keeps valid.
    static const JSONMemberNames names{"sessionID",
                                       "frameWidth",
                                       "frameHeight",
                                       "desktopBounds",
                                       "displays",
                                       "displayID",
                                       "globalBounds",
                                       "streamRect",
                                       "nativePixelWidth",
                                       "nativePixelHeight",
                                       "isMain",
                                       "x",
                                       "y",
                                       "width",
                                       "height"};
    return names;
}

DesktopLayout DesktopLayout::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    DesktopLayout layout;
    layout.sessionID = r.uuid("sessionID");
    layout.frameWidth = r.int64("frameWidth");
    layout.frameHeight = r.int64("frameHeight");
    layout.desktopBounds = DesktopRect::fromJSON(r.value("desktopBounds"), r.pathTo("desktopBounds"));
    const auto& list = r.array("displays");
    // Room for five holds one display too many, which is already enough to be refused, so the
    // reservation does not grow with the input.
    layout.displays.reserve(std::min(list.size(), maxDisplays + 1));
    for (std::size_t i = 0; i < list.size(); ++i) {
        layout.displays.push_back(DesktopDisplay::fromJSON(list[i], json::indexPath(r.pathTo("displays"), i)));
    }
    // The path is "displays" whatever the problem, even a bad frame size; the text tells which
    // check failed.
    if (auto problem = layout.validationProblem()) r.fail("displays", *problem);
    return layout;
}

}  // namespace velto
