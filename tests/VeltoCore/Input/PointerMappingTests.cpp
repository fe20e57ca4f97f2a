/*
 * Checks the two halves of pointer mapping. PointerMapper turns a view position into fractions of
 * the frame fitted inside the view, and DisplayPointMapper turns such fractions into a point on a
 * display. The first gives no result outside the picture, while the second clamps into the
 * display.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltoCore/Input/DisplayPointMapper.h"
#include "VeltoCore/Input/PointerMapper.h"

namespace velto {
namespace {

using Point = DisplayPointMapper::Point;
using Rect = DisplayPointMapper::Rect;

// The largest double less than the value, which is where a clamped coordinate lands when the far
// edge itself is excluded.
double below(double value) { return std::nextafter(value, -std::numeric_limits<double>::infinity()); }

TEST(DisplayPointMapperPoint, MapsAndClampsIntoTheDisplay) {
    struct Case {
        Rect display;
        Point normalized;
        Point expected;
    };
    // Half of 1512 by 982 is 756, 491. With negative sides the rectangle is read as spanning 0 to
    // 1920 and 0 to 1080, so 0.25 and 0.5 give 480 and 540.
    const Case cases[] = {
        {{0, 0, 1512, 982}, {0.5, 0.5}, {756, 491}},
        {{0, 0, 1512, 982}, {0, 0}, {0, 0}},
        {{0, 0, 1512, 982}, {1, 1}, {below(1512), below(982)}},
        {{0, 0, 1512, 982}, {-0.5, 2}, {0, below(982)}},
        // A display left of the main one: its far edge is the main display's origin.
        {{-1920, 0, 1920, 1080}, {0, 0}, {-1920, 0}},
        {{-1920, 0, 1920, 1080}, {1, 0}, {below(0), 0}},
        // Negative sides are read with the edges ordered.
        {{1920, 1080, -1920, -1080}, {0.25, 0.5}, {480, 540}},
        // Empty rectangles pin every position to their origin.
        {{100, 50, 0, 0}, {0.3, 7}, {100, 50}},
        {{100, 50, 0, 20}, {0.3, 2}, {100, 70}},
        // A rectangle that is not finite keeps its far edges as limits.
        {{0, 0, std::numeric_limits<double>::infinity(), 10}, {0, 1}, {0, 10}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Point p = DisplayPointMapper::point(cases[i].normalized, cases[i].display);
        EXPECT_EQ(p, cases[i].expected) << "case " << i << ": got " << p.x << ", " << p.y;
    }
    // Reaching 0 would already put the pointer on the neighbouring display.
    EXPECT_LT(DisplayPointMapper::point({1, 0}, {-1920, 0, 1920, 1080}).x, 0.0);
}

TEST(PointerMapperContent, FitsTheFrameCentredInTheView) {
    // The width limits the scale: 1000 / 1920 makes the height 562.5, and half of the remaining
    // 437.5 is the 218.75 bar above.
    PointerMapper mapper{{1000, 1000}, {1920, 1080}};
    EXPECT_EQ(mapper.contentRect(), (Rect{0, 218.75, 1000, 562.5}));

    struct Case {
        Point view;
        std::optional<Point> normalized;
    };
    // Both edges of the picture belong to it: 781.25 is 218.75 + 562.5 and maps to 1, while 781.3
    // falls in the lower bar.
    const Case cases[] = {
        {{500, 500}, Point{0.5, 0.5}},
        {{1000, 781.25}, Point{1, 1}},
        {{0, 218.75}, Point{0, 0}},
        {{500, 100}, std::nullopt},
        {{500, 781.3}, std::nullopt},
        {{-0.1, 500}, std::nullopt},
        {{std::nan(""), 500}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapper.normalized(c.view), c.normalized) << c.view.x << ", " << c.view.y;
    }
}

TEST(PointerMapperContent, PutsBarsBesideATallFrame) {
    // Here the height limits: the frame becomes 500 by 500 with bars of 250 on either side.
    PointerMapper mapper{{1000, 500}, {600, 600}};
    EXPECT_EQ(mapper.contentRect(), (Rect{250, 0, 500, 500}));
    EXPECT_EQ(mapper.normalized({750, 500}), (Point{1, 1}));
    EXPECT_FALSE(mapper.normalized({249, 250}));
}

TEST(PointerMapperContent, IsEmptyForUnusableSizes) {
    const double inf = std::numeric_limits<double>::infinity();
    const PointerMapper mappers[] = {
        {{0, 1000}, {1920, 1080}},   {{1000, 1000}, {0, 1080}},  {{1000, 1000}, {-1920, 1080}},
        {{1000, 1000}, {1920, inf}}, {{inf, 1000}, {1920, 1080}}, {{1000, 1000}, {1920, std::nan("")}},
    };
    for (const auto& mapper : mappers) {
        EXPECT_EQ(mapper.contentRect(), Rect{});
        // The origin is tried as well because it lies on the corner of the empty rectangle, where
        // an inclusive edge test alone would accept it.
        for (Point p : {Point{0, 0}, Point{500, 500}}) EXPECT_FALSE(mapper.normalized(p));
    }
}

}  // namespace
}  // namespace velto
