#pragma once

#include <cstdint>
#include <vector>

#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"

namespace velto::host {

struct CanvasSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const CanvasSize&, const CanvasSize&) = default;
};

// The canvas for the capturable displays: main display first, mirrors once, at most four,
// scaled by one factor to fit the policy's pixel and side limits without ever exceeding the
// densest display's pixels per point. Stream rectangles are whole pixels (see
// canvasPixelEdge). Throws SessionError "video_quality" for a policy a canvas cannot use and
// "desktop_geometry" for displays it cannot arrange.
DesktopLayout buildDesktopLayout(UUID sessionID, const std::vector<CaptureDisplay>& displays,
                                 const ScreenVideoQualityPolicy& qualityPolicy);

// The largest even canvas at or below `scale` pixels per point that keeps the desktop's
// proportions within the limits. Throws SessionError "desktop_geometry" when none fits.
CanvasSize canvasSize(std::int64_t maxPixels, std::int64_t maxDimension, const DesktopRect& desktopBounds,
                      double scale);

// The one rounding rule from a fractional canvas coordinate to a pixel edge (halves up).
// Applied to edges, never to sizes: two displays that share an edge on the desktop share it
// on the canvas too, so they neither overlap nor leave a seam between them.
double canvasPixelEdge(double coordinate);

// A rectangle of whole pixels whose edges are the rounded edges of `rect`.
DesktopRect canvasPixelRect(const DesktopRect& rect);

}  // namespace velto::host
