#pragma once

namespace velto {

// Maps a normalized frame position into the streamed display when a session streams one
// display rather than a desktop canvas. Positions outside the frame are clamped, not dropped.
class DisplayPointMapper {
public:
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    // Origin and size; either side may be negative, the edges are read with the sides ordered.
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;

        double minX() const;
        double maxX() const;
        double minY() const;
        double maxY() const;
        friend bool operator==(const Rect&, const Rect&) = default;
    };

    // `normalized` must be finite; the result always lies inside `in` and, unless the
    // rectangle is empty or not finite, strictly before its far edges.
    static Point point(Point normalized, const Rect& in);

    DisplayPointMapper() = delete;
};

}  // namespace velto
