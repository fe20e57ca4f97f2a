/*
 * Turns a list of displays and a quality policy into a fixed canvas layout. buildDesktopLayout()
 * drops mirrors, finds the box around the remaining displays, picks one scale from the limits and
 * lets canvasSize() settle an even frame size. It then maps each display's edges into that frame
 * with canvasPixelEdge(), the rule the compositor applies as well. Input that cannot be arranged
 * ends in a SessionError, not in a partial layout.
 */
#include "VeltoHost/Capture/DesktopLayoutBuilder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeltoHost/SessionError.h"

namespace velto::host {

namespace {

constexpr double maxDesktopSide = 1'000'000;

// Later steps divide by these sizes, so zero, negative, infinite and NaN values must be refused
// first.
bool isUsable(const DesktopRect& bounds) {
    return std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
           std::isfinite(bounds.height) && bounds.width > 0 && bounds.height > 0;
}

}  // namespace

// Halves go up for negative values too, unlike std::round: 2.5 gives 3 and -2.5 gives -2.
double canvasPixelEdge(double coordinate) { return std::floor(coordinate + 0.5); }

DesktopRect canvasPixelRect(const DesktopRect& rect) {
    const double x = canvasPixelEdge(rect.x);
    const double y = canvasPixelEdge(rect.y);
    return DesktopRect{x, y, canvasPixelEdge(rect.maxX()) - x, canvasPixelEdge(rect.maxY()) - y};
}

// Walks the even short side downwards until the matching long side meets both limits. For a 1920 x
// 1080 desktop at scale 1, with a side limit of 1280 and a million pixels, 722 still gives 1284,
// while 720 gives 1280 and 921,600 pixels, which fits.
CanvasSize canvasSize(std::int64_t maxPixels, std::int64_t maxDimension, const DesktopRect& desktopBounds,
                      double scale) {
    const bool landscape = desktopBounds.width >= desktopBounds.height;
    const double shortSide = landscape ? desktopBounds.height : desktopBounds.width;
    const double longSide = landscape ? desktopBounds.width : desktopBounds.height;
    const double first = scale * shortSide;
    // Below 2 there is no even short side to try. The negated comparison also catches NaN.
    if (!(shortSide > 0) || !std::isfinite(first) || first < 2) throw SessionError("desktop_geometry");
    // Below 2^53 every candidate and product is exact in a double.
    auto n = static_cast<std::int64_t>(std::min(first, 9.0e15));
    n &= ~std::int64_t{1};
    for (; n > 1; n -= 2) {
        const double candidate = static_cast<double>(n);
        // Rounding half the length and doubling it keeps the long side even: 600 on a 1366 x 768
        // desktop gives 533.6, then 534, then 1068.
        const double l = 2 * std::round(candidate * longSide / shortSide * 0.5);  // halves away from zero
        if (l > 0 && l <= static_cast<double>(maxDimension) && candidate * l <= static_cast<double>(maxPixels)) {
            const auto longPixels = static_cast<std::int64_t>(l);
            return landscape ? CanvasSize{longPixels, n} : CanvasSize{n, longPixels};
        }
    }
    throw SessionError("desktop_geometry");
}

DesktopLayout buildDesktopLayout(UUID sessionID, const std::vector<CaptureDisplay>& displays,
                                 const ScreenVideoQualityPolicy& qualityPolicy) {
    if (!qualityPolicy.isValidForCanvas()) throw SessionError("video_quality");
    const auto limits = *qualityPolicy.resolution.asBounded();

    std::vector<CaptureDisplay> ordered = displays;
    // The sort is stable, so apart from the main display moving to the front the given order
    // stays, and with it the order of the layout.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CaptureDisplay& a, const CaptureDisplay& b) { return a.isMain && !b.isMain; });
    // Mirrored displays show the same desktop area: the first of them (a mirrored main) stays.
    std::vector<CaptureDisplay> kept;
    for (const auto& display : ordered) {
        bool mirrored = std::any_of(kept.begin(), kept.end(),
                                    [&](const CaptureDisplay& k) { return k.bounds == display.bounds; });
        if (!mirrored) kept.push_back(display);
    }
    // The limit counts displays after mirrors are dropped, so five displays of which two share the
    // same bounds still pass as four.
    if (kept.empty() || kept.size() > DesktopLayout::maxDisplays) throw SessionError("desktop_geometry");
    for (const auto& display : kept) {
        if (!isUsable(display.bounds)) throw SessionError("desktop_geometry");
    }

    double minX = kept.front().bounds.x, minY = kept.front().bounds.y;
    double maxX = kept.front().bounds.maxX(), maxY = kept.front().bounds.maxY();
    for (const auto& display : kept) {
        minX = std::min(minX, display.bounds.x);
        minY = std::min(minY, display.bounds.y);
        maxX = std::max(maxX, display.bounds.maxX());
        maxY = std::max(maxY, display.bounds.maxY());
    }
    // Finite bounds can still lie so far apart that their difference overflows, hence the second
    // finite check.
    const double W = maxX - minX;
    const double H = maxY - minY;
    if (!std::isfinite(W) || !std::isfinite(H) || W > maxDesktopSide || H > maxDesktopSide) {
        throw SessionError("desktop_geometry");
    }

    double maxScale = 0;
    for (const auto& display : kept) {
        maxScale = std::max(maxScale, static_cast<double>(display.pixelWidth) / display.bounds.width);
    }
    // The pixel budget spread over the whole desktop area: sqrt(maxPixels / (W x H)).
    const double scale = std::min({std::sqrt(static_cast<double>(limits.maxPixels) / (W * H)),
                                   static_cast<double>(limits.maxDimension) / H,
                                   static_cast<double>(limits.maxDimension) / W, maxScale});
    if (!(scale > 0) || !std::isfinite(scale)) throw SessionError("desktop_geometry");

    const DesktopRect desktopBounds{minX, minY, W, H};
    // Two 1920 x 1080 displays side by side, limited to 1920 per side and 2,073,600 pixels, get
    // scale 0.5 from the width and a canvas of 1920 x 540. Their rectangles then span 0 to 960 and
    // 960 to 1920.
    const auto size = canvasSize(limits.maxPixels, limits.maxDimension, desktopBounds, scale);

    DesktopLayout layout;
    layout.sessionID = sessionID;
    layout.frameWidth = size.width;
    layout.frameHeight = size.height;
    layout.desktopBounds = desktopBounds;
    // The even sizes can shift the proportions slightly, so each axis has its own factor; the far
    // edge of the desktop then lands on the edge of the frame.
    const double sx = static_cast<double>(size.width) / W;
    const double sy = static_cast<double>(size.height) / H;
    for (const auto& display : kept) {
        // Edges from the same desktop coordinates: the far edge of a display that ends where
        // its neighbour begins is computed from the same value as the neighbour's near edge.
        const double x0 = canvasPixelEdge((display.bounds.x - minX) * sx);
        // Subtracting the minimum moves displays left of or above the origin into the frame: one
        // at y = -200, when that is the minimum, starts at row 0.
        const double y0 = canvasPixelEdge((display.bounds.y - minY) * sy);
        const double x1 = canvasPixelEdge((display.bounds.maxX() - minX) * sx);
        const double y1 = canvasPixelEdge((display.bounds.maxY() - minY) * sy);
        layout.displays.push_back(DesktopDisplay{
            .displayID = display.id,
            .globalBounds = display.bounds,
            .streamRect = DesktopRect{x0, y0, x1 - x0, y1 - y0},
            .nativePixelWidth = display.pixelWidth,
            .nativePixelHeight = display.pixelHeight,
            .isMain = display.isMain,
        });
    }
    if (layout.validationProblem()) throw SessionError("desktop_geometry");
    return layout;
}

}  // namespace velto::host
