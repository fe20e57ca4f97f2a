#include "VeltoCore/Input/DisplayPointMapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto {

double DisplayPointMapper::Rect::minX() const { return std::min(x, x + width); }
double DisplayPointMapper::Rect::maxX() const { return std::max(x, x + width); }
double DisplayPointMapper::Rect::minY() const { return std::min(y, y + height); }
double DisplayPointMapper::Rect::maxY() const { return std::max(y, y + height); }

namespace {

double below(double value) { return std::nextafter(value, -std::numeric_limits<double>::infinity()); }

// Written so that a NaN (an infinite rectangle times 0) lands on the lower edge.
double clamp(double value, double lower, double upper) {
    if (!(value >= lower)) value = lower;
    if (value > upper) value = upper;
    return value;
}

}  // namespace

DisplayPointMapper::Point DisplayPointMapper::point(Point normalized, const Rect& in) {
    double minX = in.minX(), maxX = in.maxX(), minY = in.minY(), maxY = in.maxY();
    double width = std::abs(in.width), height = std::abs(in.height);
    bool empty = width == 0 || height == 0;
    bool finite = std::isfinite(minX) && std::isfinite(minY) && std::isfinite(maxX) && std::isfinite(maxY);
    // The far edges belong to the next display, so a position keeps strictly inside them.
    double limitX = empty || !finite ? maxX : below(maxX);
    double limitY = empty || !finite ? maxY : below(maxY);
    return {clamp(minX + width * normalized.x, minX, limitX), clamp(minY + height * normalized.y, minY, limitY)};
}

}  // namespace velto
