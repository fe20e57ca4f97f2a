#include "VeltoCore/Input/PointerMapper.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

bool usableSide(double side) {
    return std::isfinite(side) && side > 0;
}

}  // namespace

PointerMapper::Rect PointerMapper::contentRect() const {
    if (!usableSide(viewSize.width) || !usableSide(viewSize.height) || !usableSide(frameSize.width) ||
        !usableSide(frameSize.height)) {
        return {};
    }
    // The fitting side takes the view's side exactly and the other is multiplied before it is
    // divided, so a frame that fills the view edge to edge maps its far edge to exactly 1.
    double width = viewSize.width, height = viewSize.height;
    if (viewSize.width / frameSize.width <= viewSize.height / frameSize.height) {
        height = frameSize.height * viewSize.width / frameSize.width;
    } else {
        width = frameSize.width * viewSize.height / frameSize.height;
    }
    return {(viewSize.width - width) * 0.5, (viewSize.height - height) * 0.5, width, height};
}

std::optional<PointerMapper::Point> PointerMapper::normalized(Point point) const {
    Rect content = contentRect();
    double width = std::abs(content.width), height = std::abs(content.height);
    if (!(width > 0) || !(height > 0)) return std::nullopt;
    if (!(point.x >= content.minX() && point.x <= content.maxX() && point.y >= content.minY() &&
          point.y <= content.maxY())) {
        return std::nullopt;
    }
    return Point{(point.x - content.minX()) / width, (point.y - content.minY()) / height};
}

}  // namespace velto
