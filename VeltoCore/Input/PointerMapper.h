#pragma once

#include <optional>

#include "VeltoCore/Input/DisplayPointMapper.h"

namespace velto {

// The client's side: the frame drawn aspect-fit and centred in the video view, and a view
// position turned into the normalized frame position to send.
struct PointerMapper {
    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    using Point = DisplayPointMapper::Point;
    using Rect = DisplayPointMapper::Rect;

    Size viewSize;
    Size frameSize;

    // All zeros unless every side of both sizes is finite and positive.
    Rect contentRect() const;
    // Nothing for a point in the bars around the content; the far edges give exactly 1.
    std::optional<Point> normalized(Point point) const;

    friend bool operator==(const PointerMapper&, const PointerMapper&) = default;
};

}  // namespace velto
