#pragma once

#include <cstdint>

#include "VeltoCore/Protocol/DesktopLayout.h"

namespace velto {

// A display that capture can record: its identifier, the pixel size of its current mode,
// whether it is the main display, and its bounds in global desktop points.
struct CaptureDisplay {
    std::uint32_t id = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    bool isMain = false;
    DesktopRect bounds;

    friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

// The size of delivered frames, in pixels; (0, 0) when nothing is delivered.
struct CaptureSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

}  // namespace velto
